#include "sqldb/sql.h"

#include <gtest/gtest.h>

namespace kesh::sqldb {
namespace {

TEST(SqlText, RebindNumbersPlaceholdersOutsideQuotesForPostgresOnly) {
  struct Case {
    const char* in;
    const char* postgres;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE b = ? AND c = ? OR d = ?", "SELECT a FROM t WHERE b = $1 AND c = $2 OR d = $3"},
      {"SELECT '?' , \"?\" FROM t WHERE x = ?", "SELECT '?' , \"?\" FROM t WHERE x = $1"},
      {"SELECT 1", "SELECT 1"},
      {"VALUES (?,?)", "VALUES ($1,$2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Rebind(Dialect::kPostgres, c.in), c.postgres);
    EXPECT_EQ(Rebind(Dialect::kSqlite, c.in), c.in);
  }
}

TEST(SqlText, InListsJoinLiteralTexts) {
  const Sql q = Sql("SELECT x FROM t WHERE id IN (") + Sql::InList(3) + ")";
  EXPECT_EQ(q.text(), "SELECT x FROM t WHERE id IN (?, ?, ?)");
  EXPECT_EQ(Sql::InList(1).text(), "?");
  const Sql copy = q;
  EXPECT_EQ(copy.text(), q.text());
  EXPECT_EQ(DialectWord(Dialect::kPostgres), "postgres");
  EXPECT_EQ(DialectWord(Dialect::kSqlite), "sqlite");
}

TEST(SqlText, RowsReadTextIntegersAndNulls) {
  const Row r({std::string("12"), std::nullopt, std::string("x")});
  EXPECT_EQ(r.Int64(0), 12);
  EXPECT_TRUE(r.IsNull(1));
  EXPECT_EQ(r.Text(1), "");
  EXPECT_EQ(r.Int64(2), 0);
  EXPECT_EQ(r.Text(2), "x");
}

}  // namespace
}  // namespace kesh::sqldb
