#pragma once
// What the core's own files share and the store's tests reach: the
// declared-capacity read, the store's settings of the one store opener, and
// the migration and additive steps.
//
// Not for other components.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "store/open.h"
#include "work/core/schema_sql.h"
#include "work/core/core.h"

namespace kesh::store {
class Db;
class Pool;
}  // namespace kesh::store

namespace kesh::work::internal {

// The declared-capacity read: each session id of a JSON array with its
// newest event of either kind.
constexpr const char* kDeclaredRead =
    "SELECT j.value, e.data, e.at FROM json_each(?1) AS j "
    "JOIN events AS e ON e.id = (SELECT MAX(id) FROM events WHERE actor = j.value AND kind IN (?2, ?3))";

// ---- migrations ----

// The refusal of a file at a version above kSchemaVersion.
Error NewerFileRefusal(int64_t found);

// The work store's settings of the one store opener (store/open.h): its
// readers follow the file without changing it and say "read-only" when the
// open fails.
store::StoreSpec WorkStoreSpec();

// Brings the file to the newest version (see schema_sql.h). A new file is
// made at the newest schema in one transaction unless steps_only, which
// takes it there step by step as an old file goes.
[[nodiscard]] Status migrate(store::Pool& pool, const std::string& path,
                             const std::function<Time()>& now, bool steps_only = false);
// One listed step in its own immediate transaction; already applied: nothing.
[[nodiscard]] Status applyMigration(store::Db& db, const MigrationStep& m, Time at);
// The tasks rebuilds of 14 and 16.
[[nodiscard]] Status rebuildTasks(store::Pool& pool, const std::string& path, int version,
                                  const std::string& create, const std::string& table, bool backup,
                                  Time at);
// The blockers and questions rebuild of 15.
[[nodiscard]] Status rebuild15(store::Pool& pool, Time at);
// The columns to copy into the new tasks table; refuses a file whose tasks
// table has a column the new one lacks.
[[nodiscard]] Result<std::string> rebuildColumns(store::Db& tx, const std::string& table,
                                                 const std::string& backup);

// (table, row id; -1 for a table without row ids) -> how many references
// into tasks from that row do not resolve.
using RefCounts = std::map<std::pair<std::string, int64_t>, int64_t>;
[[nodiscard]] Result<RefCounts> refsIntoTasks(store::Db& db, const std::string& label);
// Fails naming the first (table, row) whose count grew.
[[nodiscard]] Status refsBrokenByRebuild(const std::string& label, const RefCounts& before,
                                         const RefCounts& after);
[[nodiscard]] Status backupBeforeRebuild(store::Db& db, const std::string& path, int version);

// The column names of a table (none for a table that does not exist).
[[nodiscard]] Result<std::set<std::string>> tableColumnSet(store::Db& db, const std::string& table);
// Adds each (column, ALTER statement) whose column is missing.
[[nodiscard]] Status ensureColumns(store::Db& db, const std::string& table,
                                   const std::vector<std::pair<std::string, std::string>>& columns);

// ---- additive ----

// Reads the repository a cached issue body's hidden task marker names ("-"
// for a marker naming none, "" for no marker); zero: the one-time
// marker_repo repair waits for a build that can read markers, leaving an
// older issue_cache without the column.
using MarkerReader = std::function<std::string(std::string_view body)>;
[[nodiscard]] Status ensureAdditive(store::Db& db, const MarkerReader& issueMarkerRepository);

}  // namespace kesh::work::internal
