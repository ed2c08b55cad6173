/*
 * Brings a work store's file from its recorded schema version to kSchemaVersion. migrate leases
 * one connection, tries createAtOnce on a file at version 0, and otherwise runs the early steps,
 * the rebuilds 14, 15 and 16, and the later steps, in that order. The rebuilds take a second
 * connection from the pool while the first is still leased, because they switch reference checks
 * off. The schema_version table is the shared state: each numbered change reads it again under the
 * write lock and adds its row in the same transaction as its work.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/scope_exit.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/files.h"
#include "store/pool.h"
#include "store/schema.h"
#include "work/core/internal.h"
#include "work/core/schema_sql.h"
#include "work/core/stamp.h"

namespace kesh::work::internal {
namespace {

constexpr const char* kRecordVersion =
    "INSERT INTO schema_version (version, applied_at) VALUES (?, ?)";

// Whether the file's highest recorded version is at least `version`, read
// inside the caller's transaction.
Result<bool> appliedInTx(store::Db& tx, int version) {
  // An empty table has no maximum, and COALESCE makes that 0. The highest version stands for all
  // below it, so the order of recording matters: once 16 is in, asking for 15 answers true.
  KESH_ASSIGN_OR_RETURN(int64_t v, tx.QueryInt64("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  return v >= version;
}

// A rebuild's connection: reference checks off on it alone, and on again
// before it goes back to the pool.
struct Dedicated {
  store::Pool::Lease lease;
  // Runs on every way out of a rebuild. SQLite ignores a change of foreign_keys while a
  // transaction is open, so an open one is rolled back first; otherwise the connection would go
  // back to the pool with its checks still off.
  ~Dedicated() {
    if (!lease.get()) return;
    if (lease->InTransaction()) (void)lease->Exec("ROLLBACK");
    (void)lease->Exec("PRAGMA foreign_keys = ON");
  }
};

Result<std::unique_ptr<Dedicated>> TakeDedicated(store::Pool& pool, const std::string& label,
                                                 std::string_view what) {
  auto lease = pool.Acquire();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), fmt::format("work: {} ({})", label, what)));
  auto d = std::make_unique<Dedicated>();
  d->lease = std::move(*lease);
  if (auto st = d->lease->Exec("PRAGMA foreign_keys = OFF"); !st)
    return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: {}: turning reference checks off", label)));
  return d;
}

Result<std::vector<std::string>> ColumnsInOrder(store::Db& tx, const std::string& table) {
  KESH_ASSIGN_OR_RETURN(store::Stmt st, tx.Prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid"));
  st.Bind(1, table);
  std::vector<std::string> out;
  KESH_TRY(store::EachRow(st, [&](const store::Stmt& row) { out.push_back(row.Text(0)); }));
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

Error NewerFileRefusal(int64_t found) {
  Error e = MakeRefusal(fmt::format(
      "this work database is at schema version {} and this Kesh understands version {} — it was "
      "written by a newer Kesh, so upgrade before opening it.",
      found, kSchemaVersion));
  e.WithCause(Error(store::kErrNewerSchema));
  return e;
}

Status applyMigration(store::Db& db, const MigrationStep& m, Time at) {
  const std::string label = fmt::format("work: migration {:03d} ({})", m.n, m.name);
  // The write lock is taken before the version is read. Under a plain BEGIN two processes could
  // both read the old version and both set out to run the same statements.
  auto tx = db.BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), label));
  auto applied = appliedInTx(db, m.n);
  if (!applied) return ::kesh::Fail(Wrap(Wrap(std::move(applied).error(), "reading schema_version"), label));
  // Nothing was written; the commit just ends the transaction and gives up the lock.
  if (*applied) return tx->Commit();
  for (const std::string& sql : m.stmts) {
    if (auto st = db.Exec(sql); !st) return ::kesh::Fail(Wrap(std::move(st).error(), label));
  }
  // Written in the transaction of the statements, so the version is seen only together with the
  // changes it stands for.
  auto rec = db.Run(kRecordVersion, static_cast<int64_t>(m.n), stamp(at));
  if (!rec) return ::kesh::Fail(Wrap(Wrap(std::move(rec).error(), "recording the version"), label));
  return tx->Commit();
}

Result<RefCounts> refsIntoTasks(store::Db& db, const std::string& label) {
  auto fail = [&](Error e) {
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: {}: checking references into tasks", label)));
  };
  // foreign_key_check reports broken references whether or not checks are switched on, which the
  // rebuilds rely on. The rowid is NULL for a WITHOUT ROWID table; -1 gathers all such rows of a
  // table under one key, so there only the totals can be compared.
  auto st = db.Prepare(
      "SELECT \"table\", COALESCE(rowid, -1) FROM pragma_foreign_key_check WHERE parent = 'tasks'");
  if (!st) return fail(std::move(st).error());
  RefCounts out;
  if (Status read = store::EachRow(*st,
                                   [&](const store::Stmt& row) {
                                     // One row can hold several references into tasks, hence a
                                     // count and not a flag: a row that goes from one broken
                                     // reference to two must be noticed.
                                     ++out[{row.Text(0), row.Int64(1)}];
                                   });
      !read)
    return fail(std::move(read).error());
  return out;
}

Status refsBrokenByRebuild(const std::string& label, const RefCounts& before,
                           const RefCounts& after) {
  std::vector<std::pair<std::string, int64_t>> broken;
  for (const auto& [key, n] : after) {
    auto b = before.find(key);
    // Only growth counts, so references that were broken before do not stop the upgrade. With
    // before {(a, 7): 1} and after {(a, 7): 1, (b, 3): 1}, only b row 3 is named.
    if (n > (b == before.end() ? 0 : b->second)) broken.push_back(key);
  }
  if (broken.empty()) return Ok();
  std::sort(broken.begin(), broken.end());  // by table name, then row id
  return ::kesh::Fail(Code::kFailedPrecondition,
              fmt::format("work: {}: the rebuild broke a reference — {} row {} no longer points at a "
                          "task ({} rows in all); nothing was changed",
                          label, broken.front().first, broken.front().second, broken.size()));
}

// For path work.db and version 14 the copy is work.db.pre-14. rebuildTasks builds the same name
// again for its messages, so the two must stay alike.
Status backupBeforeRebuild(store::Db& db, const std::string& path, int version) {
  // CopyOnce keeps a copy already there, writes under a name of its own and
  // publishes by hard link (renaming where links fail), so two processes
  // never overwrite each other's copy.
  auto made = store::CopyOnce(db, path + ".pre-" + std::to_string(version));
  if (!made)
    return ::kesh::Fail(Wrap(std::move(made).error(),
                     fmt::format("work: migration {:03d}: backing up {} before the tasks rebuild",
                                 version, path)));
  return Ok();
}

// Gives the column list for both sides of the INSERT in rebuildTasks. An old (id, title) against a
// new (id, title, state) gives "id,title", and state takes its default. An old (id, title, note)
// against a new (id, title) is refused, and the error spells out the DROP COLUMN for note.
Result<std::string> rebuildColumns(store::Db& tx, const std::string& table,
                                   const std::string& backup) {
  auto old_cols = ColumnsInOrder(tx, "tasks");
  if (!old_cols) return ::kesh::Fail(Wrap(std::move(old_cols).error(), "reading the columns of tasks"));
  auto new_cols = ColumnsInOrder(tx, table);
  if (!new_cols)
    return ::kesh::Fail(Wrap(std::move(new_cols).error(), fmt::format("reading the columns of {}", table)));
  std::vector<std::string> missing;
  for (const std::string& c : *old_cols)
    if (std::find(new_cols->begin(), new_cols->end(), c) == new_cols->end()) missing.push_back(c);
  if (missing.empty()) return Join(*old_cols, ",");
  std::vector<std::string> drops;
  for (const std::string& c : missing) drops.push_back("ALTER TABLE tasks DROP COLUMN " + c);
  std::string way_out = fmt::format(". To open it with this build, drop {} from the file (`{}`)",
                                    missing.size() == 1 ? "that column" : "those columns",
                                    Join(drops, "; "));
  if (!backup.empty()) way_out += "; " + backup + " is the copy taken before this rebuild, with its values";
  return ::kesh::Fail(Code::kFailedPrecondition,
              fmt::format("the new tasks table does not declare {}, which the file's tasks table has — "
                          "the rebuild would drop its values, so nothing was changed{}",
                          Join(missing, ", "), way_out));
}

// Builds the new table beside the old one, copies, drops and renames, since SQLite cannot change
// most constraints in place. `create` must make a table called `table`, and the caller decides
// through `backup` whether a copy of the file is wanted.
Status rebuildTasks(store::Pool& pool, const std::string& path, int version,
                    const std::string& create, const std::string& table, bool backup, Time at) {
  const std::string label = fmt::format("migration {:03d}", version);
  const std::string what = fmt::format("work: {} (the tasks rebuild)", label);
  KESH_ASSIGN_OR_RETURN(auto ded, TakeDedicated(pool, label, "the tasks rebuild"));
  store::Db& db = *ded->lease;
  auto tx = db.BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: " + label));
  auto applied = appliedInTx(db, version);
  if (!applied) return ::kesh::Fail(Wrap(std::move(applied).error(), "work: " + label));
  if (*applied) return tx->Commit();
  // Decided here, under the write lock, so only the process that rebuilds
  // copies; and only a file with tasks to lose: one that other processes
  // are creating at this moment holds none.
  std::string backup_name;
  if (backup) {
    auto rows = db.QueryInt64("SELECT EXISTS (SELECT 1 FROM tasks)");
    if (!rows) return ::kesh::Fail(Wrap(std::move(rows).error(), what));
    if (*rows != 0) {
      // A connection of its own reads the file as committed, untouched by
      // this transaction; VACUUM INTO cannot run inside one.
      auto reader = store::Db::Open(path, store::StoreOptions(true));
      if (!reader) return ::kesh::Fail(Wrap(std::move(reader).error(), what));
      KESH_TRY(backupBeforeRebuild(**reader, path, version));
      (void)(*reader)->Close();
      // Set only once the copy has succeeded, so the refusal of rebuildColumns never points to a
      // copy that was not made.
      backup_name = path + ".pre-" + std::to_string(version);
    }
  }
  KESH_ASSIGN_OR_RETURN(RefCounts before, refsIntoTasks(db, label));
  if (auto st = db.Exec(create); !st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  auto cols = rebuildColumns(db, table, backup_name);
  if (!cols) return ::kesh::Fail(Wrap(std::move(cols).error(), what));
  // The old table must be gone before the new one can take its name. Other tables refer to tasks
  // by name and so meet the new table after the rename. Copying rowid keeps the numbers of the
  // rows, and with them the keys under which refsIntoTasks counts any references held by tasks
  // itself.
  std::vector<std::string> stmts = {
      "INSERT INTO " + table + " (rowid," + *cols + ") SELECT rowid," + *cols + " FROM tasks",
      "DROP TABLE tasks",
      "ALTER TABLE " + table + " RENAME TO tasks",
  };
  // Dropping the table dropped its indexes as well, so they are made again under the restored
  // name.
  for (const std::string& s : TaskIndexes()) stmts.push_back(s);
  for (const std::string& s : stmts) {
    if (auto st = db.Exec(s); !st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  KESH_ASSIGN_OR_RETURN(RefCounts after, refsIntoTasks(db, label));
  // With checks off, this comparison is what notices a lost reference. It stands before the
  // version row and the commit, so a failure returns with neither done.
  KESH_TRY(refsBrokenByRebuild(label, before, after));
  auto rec = db.Run(kRecordVersion, static_cast<int64_t>(version), stamp(at));
  if (!rec) return ::kesh::Fail(Wrap(std::move(rec).error(), fmt::format("work: {}: recording the version", label)));
  return tx->Commit();
}

// Has the same frame as rebuildTasks around a fixed list of statements, but takes no copy of the
// file. The comparison covers references whose parent is tasks.
Status rebuild15(store::Pool& pool, Time at) {
  const std::string label = "migration 015";
  const std::string what = "work: " + label + " (the blockers and questions rebuild)";
  KESH_ASSIGN_OR_RETURN(auto ded, TakeDedicated(pool, label, "the blockers and questions rebuild"));
  store::Db& db = *ded->lease;
  auto tx = db.BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: " + label));
  auto applied = appliedInTx(db, 15);
  if (!applied) return ::kesh::Fail(Wrap(std::move(applied).error(), "work: " + label));
  if (*applied) return tx->Commit();
  KESH_ASSIGN_OR_RETURN(RefCounts before, refsIntoTasks(db, label));
  for (const std::string& s : Rebuild15()) {
    if (auto st = db.Exec(s); !st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  KESH_ASSIGN_OR_RETURN(RefCounts after, refsIntoTasks(db, label));
  KESH_TRY(refsBrokenByRebuild(label, before, after));
  auto rec = db.Run("INSERT INTO schema_version (version, applied_at) VALUES (15, ?)", stamp(at));
  if (!rec) return ::kesh::Fail(Wrap(std::move(rec).error(), fmt::format("work: {}: recording the version", label)));
  return tx->Commit();
}

Result<std::set<std::string>> tableColumnSet(store::Db& db, const std::string& table) {
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> names, ColumnsInOrder(db, table));
  return std::set<std::string>(names.begin(), names.end());
}

// Needs no version row: a column that is present is skipped, so running it again changes nothing.
Status ensureColumns(store::Db& db, const std::string& table,
                     const std::vector<std::pair<std::string, std::string>>& columns) {
  auto have = tableColumnSet(db, table);
  if (!have) return ::kesh::Fail(Wrap(std::move(have).error(), fmt::format("work: reading the {} table", table)));
  for (const auto& [column, alter] : columns) {
    if (have->count(column)) continue;
    auto st = db.Exec(alter);
    if (st) continue;
    // Another process may have added it meanwhile.
    auto again = tableColumnSet(db, table);
    if (again && again->count(column)) {
      *have = std::move(*again);
      continue;
    }
    // Reports the error of the ALTER, even when it was the second read of the columns that failed.
    return ::kesh::Fail(Wrap(std::move(st).error(), fmt::format("work: adding {}.{}", table, column)));
  }
  return Ok();
}

// Makes a new file's tables and indexes at the newest schema and records
// every version, in one immediate transaction (one sync). Taking the steps
// one by one costs far more: SQLite reads the whole schema again after each
// of their ALTER TABLEs. Answers nothing when it made the file; else the
// version found under the write lock (another process may have begun), for
// the steps to go on from. A file at 0 holding any table but the journal's
// and schema_version is left to the steps, as before.
Result<std::optional<int64_t>> createAtOnce(store::Db& db, Time at) {
  static_assert(kNewFileVersion == kSchemaVersion, "NewFileSchema must be the newest schema");
  const std::string label = "work: creating the schema";
  auto tx = db.BeginImmediate();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), label));
  auto found = db.QueryInt64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!found) return ::kesh::Fail(Wrap(Wrap(std::move(found).error(), "reading schema_version"), label));
  // Names beginning with sqlite_ belong to SQLite itself, such as its automatic indexes. The count
  // takes in indexes, views and triggers as well as tables.
  auto others = db.QueryInt64(
      "SELECT count(*) FROM sqlite_schema WHERE name NOT IN ('schema_version', 'journal', "
      "'receipts') AND substr(name, 1, 7) != 'sqlite_'");
  if (!others) return ::kesh::Fail(Wrap(std::move(others).error(), label));
  if (*found != 0 || *others != 0) {
    // The steps begin transactions of their own on this connection, so this one must be closed
    // first.
    KESH_TRY(tx->Commit());
    return std::optional<int64_t>(*found);
  }
  for (const std::string& sql : NewFileSchema()) {
    if (auto st = db.Exec(sql); !st) return ::kesh::Fail(Wrap(std::move(st).error(), label));
  }
  const std::string stamped = stamp(at);
  for (int n = 1; n <= kSchemaVersion; ++n) {
    auto rec = db.Run(kRecordVersion, static_cast<int64_t>(n), stamped);
    if (!rec) return ::kesh::Fail(Wrap(Wrap(std::move(rec).error(), "recording the version"), label));
  }
  KESH_TRY(tx->Commit());
  return std::optional<int64_t>();
}

Status migrate(store::Pool& pool, const std::string& path, const std::function<Time()>& now,
               bool steps_only) {
  auto lease = pool.Acquire();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: creating schema_version"));
  store::Db& db = **lease;
  if (auto st = store::EnsureSchemaTable(db); !st)
    return ::kesh::Fail(Wrap(std::move(st).error(), "work: creating schema_version"));
  auto read = db.QueryInt64("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!read) return ::kesh::Fail(Wrap(std::move(read).error(), "work: reading schema_version"));
  int64_t version = *read;
  if (version == 0 && !steps_only) {
    KESH_ASSIGN_OR_RETURN(const std::optional<int64_t> left, createAtOnce(db, now()));
    // An empty answer means the newest schema is in place. An answer of 0 is different: the file
    // held other tables, and all the steps still have to run.
    version = left ? *left : kSchemaVersion;
  }
  // Stands after createAtOnce, because the version found under the lock may be higher than the one
  // read before it.
  if (version > kSchemaVersion) return ::kesh::Fail(NewerFileRefusal(version));

  // A new file holds nothing yet: its migrations on this connection commit
  // without a sync each, and the last one, with full syncing back, makes
  // the whole log durable at once. With no checkpoint from this connection
  // meanwhile, the database file is never written ahead of that sync.
  const MigrationStep* last = Migrations().empty() ? nullptr : &Migrations().back();
  // The commit that syncs must be made on this connection and after the rebuilds, which use
  // another; a last step above 16 ensures both.
  bool quick = version == 0 && last != nullptr && last->n > 16;
  // Checkpoints go off before syncing does, and durable brings syncing back before checkpoints. In
  // any other order a checkpoint could run while syncing is off.
  if (quick && !db.Exec("PRAGMA wal_autocheckpoint = 0")) quick = false;
  if (quick && !db.Exec("PRAGMA synchronous = OFF")) {
    (void)db.Exec("PRAGMA wal_autocheckpoint = 1000");
    quick = false;
  }
  // Clears quick first, so of the calls before the last step, after the loop and at scope exit
  // only one does the work.
  auto durable = [&]() -> Status {
    if (!quick) return Ok();
    quick = false;
    KESH_TRY(db.Exec("PRAGMA synchronous = FULL"));
    return db.Exec("PRAGMA wal_autocheckpoint = 1000");
  };
  // Declared after the lease and so destroyed before it: on an early return the settings are put
  // back while the connection is still held.
  ScopeExit settle([&] { (void)durable(); });
  // `version` keeps the value found at the start. A step that another process has applied since
  // then is caught inside applyMigration.
  for (const MigrationStep& m : Migrations()) {
    if (m.n > version && m.n <= 14) KESH_TRY(applyMigration(db, m, now()));
  }
  if (version < 14) KESH_TRY(rebuildTasks(pool, path, 14, TasksV14(), "tasks_v14", version > 0, now()));
  if (version < 15) KESH_TRY(rebuild15(pool, now()));
  // One run asks for at most one copy: a start at 9 asks for .pre-14, a start at 15 for .pre-16,
  // and a start at 0 for none.
  if (version < 16)
    KESH_TRY(rebuildTasks(pool, path, 16, TasksV16(), "tasks_v16", version == 14 || version == 15, now()));
  for (const MigrationStep& m : Migrations()) {
    if (m.n <= version || m.n <= 16) continue;
    if (&m == last) KESH_TRY(durable());
    KESH_TRY(applyMigration(db, m, now()));
  }
  KESH_TRY(durable());
  // Reached by a file already at the newest version too, as these columns are tied to no version.
  return ensureColumns(db, "attempts",
                       {{"kept", "ALTER TABLE attempts ADD COLUMN kept INTEGER NOT NULL DEFAULT 0"},
                        {"kept_at", "ALTER TABLE attempts ADD COLUMN kept_at TEXT NOT NULL DEFAULT ''"},
                        {"ended_by", "ALTER TABLE attempts ADD COLUMN ended_by TEXT NOT NULL DEFAULT ''"}});
}

}  // namespace kesh::work::internal
