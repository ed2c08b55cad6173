#pragma once
// One empty database of either dialect for a test: an SQLite file in a temp
// folder, or a database of its own on the run's PostgreSQL cluster. Tests
// that must hold on both run once per dialect (a value-parameterised suite
// over kBothDialects).

#include <memory>
#include <optional>
#include <string>

#include "sqldb/db.h"
#include "sqldb/testing/postgres_cluster.h"
#include "testing/temp_dir.h"

namespace kesh::sqldb::testing {

inline constexpr Dialect kBothDialects[] = {Dialect::kSqlite, Dialect::kPostgres};

class TestDatabase {
 public:
  // Fails when the PostgreSQL cluster cannot be had.
  [[nodiscard]] static Result<std::unique_ptr<TestDatabase>> Make(Dialect d);

  Dialect dialect() const { return dialect_; }
  // The SQLite file's path or the PostgreSQL URL.
  const std::string& address() const { return address_; }
  // A handle on it through the SQL layer.
  [[nodiscard]] Result<std::unique_ptr<Db>> Open() const;
  // A temp folder beside it, for the test's other files.
  const kesh::testing::TempDir& dir() const { return dir_; }

 private:
  TestDatabase() = default;
  Dialect dialect_ = Dialect::kSqlite;
  std::string address_;
  kesh::testing::TempDir dir_;
  std::optional<PostgresCluster::Database> pg_;
};

// The parameter's name for test names: "sqlite" or "postgres".
std::string DialectName(Dialect d);

}  // namespace kesh::sqldb::testing
