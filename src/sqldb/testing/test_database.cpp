/*
 * Sets up a database in the asked dialect and opens handles on it by address_; the object also
 * holds the temp folder or the PostgreSQL handle that the address depends on.
 */
#include "sqldb/testing/test_database.h"

namespace kesh::sqldb::testing {

Result<std::unique_ptr<TestDatabase>> TestDatabase::Make(Dialect d) {
  std::unique_ptr<TestDatabase> t(new TestDatabase());
  t->dialect_ = d;
  if (d == Dialect::kSqlite) {
    t->address_ = t->dir_.Sub("team.db");
    return t;
  }
  KESH_ASSIGN_OR_RETURN(PostgresCluster * cluster, PostgresCluster::Shared());
  KESH_ASSIGN_OR_RETURN(PostgresCluster::Database db, cluster->NewDatabase());
  // Read the address before the move, which nulls the cluster pointer that dsn() follows.
  t->address_ = db.dsn();
  t->pg_.emplace(std::move(db));
  return t;
}

Result<std::unique_ptr<Db>> TestDatabase::Open() const {
  if (dialect_ == Dialect::kSqlite) return OpenSqlite(address_);
  return OpenPostgres(address_);
}

std::string DialectName(Dialect d) { return std::string(DialectWord(d)); }

}  // namespace kesh::sqldb::testing
