/*
 * Brings a database up to the newest version in a list of migrations and can speed up the filling
 * of a new file. Migrate reads the highest recorded version, checks the list and applies the later
 * steps, first in one transaction and, if that fails, one by one through ApplyMigration. Both ways
 * use ApplyStepInTx, which writes the version row in the same transaction as the step, so the two
 * commit together. QuickCreation stands apart: it relaxes syncing on an empty database until
 * Settle restores the settings.
 */
#include "store/schema.h"

#include <fmt/format.h>

#include "base/time.h"
#include "store/db.h"

namespace kesh::store {
namespace {

// MAX over an empty table is NULL, which COALESCE turns into 0: no step applied yet.
constexpr const char* kVersionQuery = "SELECT COALESCE(MAX(version), 0) FROM schema_version";

}  // namespace

Status EnsureSchemaTable(Db& db) {
  return db.Exec(
      "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY, "
      "applied_at TEXT NOT NULL)");
}

Result<int64_t> SchemaVersion(Db& db) {
  auto v = db.QueryInt64(kVersionQuery);
  // A file without the table also counts as version 0; other errors go to the caller.
  if (!v && IsMissingTable(v.error())) return 0;
  return v;
}

Error NewerSchemaRefusal(const std::string& path, int64_t found, int64_t understood) {
  Error e = MakeRefusal(fmt::format(
      "{} is at schema version {} and this Kesh understands version {} — it was written by a "
      "newer Kesh, so upgrade before opening it.",
      path, found, understood));
  e.WithCause(Error(kErrNewerSchema));
  return e;
}

namespace {

// One step's statements, code and version row, inside the caller's
// transaction; false when another connection applied it first.
Result<bool> ApplyStepInTx(Db& db, const Migration& m, Time at, const std::string& label,
                           bool trimmed_at) {
  // Read again inside the transaction, because another connection may have applied this step since
  // Migrate read the version, and its statements should not run twice.
  auto applied = db.QueryInt64(kVersionQuery);
  if (!applied)
    return Fail(Wrap(Wrap(std::move(applied).error(), "reading schema_version"), label));
  if (*applied >= m.version) return false;
  for (const std::string& sql : m.statements) {
    if (auto st = db.Exec(sql); !st) return Fail(Wrap(std::move(st).error(), label));
  }
  if (m.run) {
    if (auto st = m.run(db); !st) return Fail(Wrap(std::move(st).error(), label));
  }
  auto rec = trimmed_at
                 ? db.Run("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                          static_cast<int64_t>(m.version), FormatRFC3339Nano(at))
                 : db.Run("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                          static_cast<int64_t>(m.version), at);
  if (!rec) return Fail(Wrap(Wrap(std::move(rec).error(), "recording the version"), label));
  return true;
}

std::string StepLabel(const std::string& prefix, const Migration& m) {
  return fmt::format("{}: migration {:03d} ({})", prefix, m.version, m.name);
}

}  // namespace

Result<bool> ApplyMigration(Db& db, const Migration& m, Time at, const std::string& prefix,
                            bool trimmed_at) {
  const std::string label = StepLabel(prefix, m);
  auto tx = db.BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), label));
  KESH_ASSIGN_OR_RETURN(bool ran, ApplyStepInTx(db, m, at, label, trimmed_at));
  // When ran is false nothing was written, and the commit just ends the transaction.
  KESH_TRY(tx->Commit());
  return ran;
}

Result<int64_t> Migrate(Db& db, std::span<const Migration> migrations, const MigrateOptions& opts) {
  if (auto st = EnsureSchemaTable(db); !st)
    return Fail(Wrap(std::move(st).error(), opts.prefix + ": creating schema_version"));
  auto version = SchemaVersion(db);
  if (!version) return Fail(Wrap(std::move(version).error(), opts.prefix + ": reading schema_version"));
  // Starting from 0 means versions must be at least 1 and strictly rising: 1, 3 passes, but 1, 1
  // fails. The whole list is checked before any step runs.
  int64_t understood = 0;
  for (const Migration& m : migrations) {
    if (m.version <= understood)
      return Fail(Code::kInternal, fmt::format("{}: migration {:03d} is out of order", opts.prefix,
                                               m.version));
    understood = m.version;
  }
  if (*version > understood) {
    return Fail(opts.too_new ? opts.too_new(*version, understood)
                             : NewerSchemaRefusal(db.path(), *version, understood));
  }
  // The pending steps go in one transaction, so a new file pays one sync
  // for all of them, not one each. When one fails, that transaction is
  // rolled back and the steps run one by one, so the ones before the failure
  // stay applied and the failure is reported as that step's own.
  size_t pending = 0;
  // At version 2 with steps 1 to 5, three are pending. A single pending step gains nothing from
  // batching and goes straight to the last loop.
  for (const Migration& m : migrations) pending += m.version > *version ? 1 : 0;
  if (pending > 1) {
    const Time at = opts.clock->Now();
    auto tx = db.BeginImmediate();
    if (tx) {
      bool ok = true;
      for (const Migration& m : migrations) {
        if (m.version <= *version) continue;
        // Only an error counts as failure here; a Result holding false means the step was already
        // applied.
        if (!ApplyStepInTx(db, m, at, StepLabel(opts.prefix, m), opts.trimmed_applied_at)) {
          ok = false;
          break;
        }
      }
      // The result is the version found at the start, not the one reached. A failed commit goes on
      // to the rollback and the single steps.
      if (ok && tx->Commit()) return *version;
      (void)tx->Rollback();
    }
  }
  for (const Migration& m : migrations) {
    if (m.version <= *version) continue;
    KESH_TRY(ApplyMigration(db, m, opts.clock->Now(), opts.prefix, opts.trimmed_applied_at));
  }
  return *version;
}

QuickCreation::QuickCreation(Db& db) : db_(db) {
  auto tables = db.QueryInt64("SELECT count(*) FROM sqlite_schema");
  auto sync = db.QueryInt64("PRAGMA synchronous");
  auto every = db.QueryInt64("PRAGMA wal_autocheckpoint");
  // Only a database with no schema objects qualifies, and both old settings must be known, or
  // Settle could not restore them.
  if (!tables || *tables != 0 || !sync || !every) return;
  synchronous_ = *sync;
  checkpoint_every_ = *every;
  // Checkpoints are turned off before syncing is, so that none runs unsynced.
  if (!db.Exec("PRAGMA wal_autocheckpoint = 0")) return;
  quick_ = true;
  if (!db.Exec("PRAGMA synchronous = OFF")) (void)Settle();
}

QuickCreation::~QuickCreation() { (void)Settle(); }

Status QuickCreation::Settle() {
  if (!quick_) return Ok();
  // Cleared first, so a later call, such as the destructor's after an explicit Settle, does
  // nothing.
  quick_ = false;
  // The checkpoints come back last: none may run before syncing does.
  KESH_TRY(db_.Exec(fmt::format("PRAGMA synchronous = {}", synchronous_)));
  return db_.Exec(fmt::format("PRAGMA wal_autocheckpoint = {}", checkpoint_every_));
}

}  // namespace kesh::store
