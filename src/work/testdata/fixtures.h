#pragma once
// Helpers the work store's tests share: files built to an older version by
// the listed steps alone, and dumps of a file's schema and rows to compare.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/rows.h"
#include "store/pool.h"
#include "store/schema.h"
#include "work/core/internal.h"
#include "work/core/schema_sql.h"

namespace kesh::work::testdata {

inline Time FixedTime() { return FromCivil(2026, 3, 1, 9, 5, 7); }

// A file brought to `version` (at most 16) by the steps themselves, without
// the additive tables, the journal or the attempts top-up.
inline void BuildAtVersion(const std::string& path, int version) {
  auto pool = store::Pool::Open(path, store::StoreOptions(), 4);
  ASSERT_TRUE(pool) << pool.error().text();
  {
    auto db = (*pool)->Acquire();
    ASSERT_TRUE(db);
    ASSERT_TRUE(store::EnsureSchemaTable(**db));
    for (const internal::MigrationStep& m : internal::Migrations()) {
      if (m.n > version || m.n > 13) break;
      auto st = internal::applyMigration(**db, m, FixedTime());
      ASSERT_TRUE(st) << st.error().text();
    }
  }
  if (version >= 14) {
    auto st = internal::rebuildTasks(**pool, path, 14, internal::TasksV14(), "tasks_v14", false, FixedTime());
    ASSERT_TRUE(st) << st.error().text();
  }
  if (version >= 15) {
    auto st = internal::rebuild15(**pool, FixedTime());
    ASSERT_TRUE(st) << st.error().text();
  }
  if (version >= 16) {
    auto st = internal::rebuildTasks(**pool, path, 16, internal::TasksV16(), "tasks_v16", false, FixedTime());
    ASSERT_TRUE(st) << st.error().text();
  }
  ASSERT_TRUE((*pool)->Close());
}

// A connection with reference checks off, for rows a test plants as they
// are, dangling references included.
inline std::unique_ptr<store::Db> RawConn(const std::string& path) {
  auto db = store::Db::Open(path, store::StoreOptions());
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return nullptr;
  EXPECT_TRUE((*db)->Exec("PRAGMA foreign_keys=OFF"));
  return std::move(*db);
}

inline std::vector<std::string> Column(store::Db& db, const std::string& sql) {
  std::vector<std::string> out;
  Status read = store::EachRow(db, {sql, {}, false}, [&](const store::Stmt& st) {
    std::string line;
    for (int i = 0; i < st.ColumnCount(); ++i) {
      if (i) line += "|";
      line += st.IsNull(i) ? "NULL" : st.Text(i);
    }
    out.push_back(line);
  });
  EXPECT_TRUE(read) << sql << ": " << (read ? "" : read.error().text());
  return out;
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& l : v) s += l + "\n";
  return s;
}

// Every table with its columns in file order, then every named index with
// its text.
inline std::string SchemaDump(store::Db& db) {
  std::string out;
  for (const std::string& t : Column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                         "'sqlite_%' ORDER BY name")) {
    out += "table " + t + "\n";
    for (const std::string& c :
         Column(db, "SELECT name, type, \"notnull\", COALESCE(dflt_value, ''), pk FROM pragma_table_info('" + t +
                        "') ORDER BY cid"))
      out += "  " + c + "\n";
  }
  for (const std::string& i :
       Column(db, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                  "ORDER BY name"))
    out += "index " + i + "\n";
  return out;
}

// Every row of every table, sorted, table by table.
inline std::string RowsDump(store::Db& db) {
  std::string out;
  for (const std::string& t : Column(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
    std::vector<std::string> rows = Column(db, "SELECT * FROM \"" + t + "\"");
    std::sort(rows.begin(), rows.end());
    out += "== " + t + "\n" + Joined(rows);
  }
  return out;
}

// The golden's column lines per table, sorted: a file grown from an older
// version may hold the added columns in another order.
inline std::vector<std::string> ColumnSets(const std::string& dump) {
  std::vector<std::string> out;
  std::string table;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    std::string line = dump.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("table ", 0) == 0) table = line.substr(6);
    else if (line.rfind("  ", 0) == 0) out.push_back(table + ":" + line.substr(2));
    else out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kesh::work::testdata
