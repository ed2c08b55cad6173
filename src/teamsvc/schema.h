#pragma once
// The team database's tables and their numbered migrations: one text of
// each statement for both SQLite and PostgreSQL (TEXT and INTEGER columns,
// times as stamp text, no foreign keys), brought up to SchemaVersion every
// time a database is opened. Each migration and the row recording it are
// one transaction; a database from a newer build is refused and never
// written.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "sqldb/db.h"

namespace kesh::teamsvc {

// The newest schema version this build understands.
inline constexpr int64_t kSchemaVersion = 4;

struct Migration {
  int64_t n;
  std::string_view name;
  std::span<const sqldb::Sql> stmts;
};
// The migrations, in order.
std::span<const Migration> Migrations();

// Creates schema_version when missing, refuses a version above
// kSchemaVersion ("this team database is at schema version %d and this
// Kesh understands version %d — …"), then applies each missing migration
// with the clock's time. Errors: "teamsvc: creating schema_version: %w",
// "teamsvc: reading schema_version: %w", "teamsvc: migration %03d (%s): %w".
[[nodiscard]] Status Migrate(sqldb::Db& db, const std::function<Time()>& now);
// One migration and its version row, in one transaction.
[[nodiscard]] Status ApplyMigration(sqldb::Db& db, const Migration& m, Time at);

}  // namespace kesh::teamsvc
