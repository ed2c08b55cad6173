#pragma once
// Numbered, append-only schema migrations recorded in
// schema_version(version, applied_at). Each migration runs in its own
// immediate transaction that re-reads the version first, so a crash leaves
// the file at a whole version and two processes opening one old file apply
// each step once. A file at a version above what this build understands is
// refused with one sentence and left unchanged.
//
// Stateless; the caller owns the connection and serialises its use.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kesh::store {

class Db;

// What a refusal of a too-new file unwraps to, whatever sentence the store
// gives it.
inline constexpr Sentinel kErrNewerSchema{"store: the database was written by a newer Kesh",
                                          Code::kFailedPrecondition};

struct Migration {
  int version = 0;
  // Says what the step is for; it appears in error texts.
  std::string name;
  // Run in order inside the step's transaction...
  std::vector<std::string> statements;
  // ...then this, when given (steps that need code).
  std::function<Status(Db&)> run;
};

struct MigrateOptions {
  // Starts every error text: "<prefix>: migration 003 (name): ...".
  std::string prefix = "store";
  // The refusal of a file at version `found` (above `understood`). When
  // empty, a Refusal naming the file: "<path> is at schema version N and
  // this Kesh understands version M — it was written by a newer Kesh, so
  // upgrade before opening it." The error should wrap kErrNewerSchema.
  std::function<Error(int64_t found, int64_t understood)> too_new;
  // The time recorded in applied_at.
  const Clock* clock = &SystemClock();
  // applied_at with the fraction's trailing zeros dropped (RFC 3339 with up
  // to nine digits, FormatRFC3339Nano) instead of nine digits.
  bool trimmed_applied_at = false;
};

// CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY,
// applied_at TEXT NOT NULL).
[[nodiscard]] Status EnsureSchemaTable(Db& db);
// The file's version: the highest recorded, 0 for an empty or missing table.
[[nodiscard]] Result<int64_t> SchemaVersion(Db& db);
// The default refusal sentence (see MigrateOptions::too_new).
Error NewerSchemaRefusal(const std::string& path, int64_t found, int64_t understood);

// One step in its own immediate transaction: re-reads the version; when the
// step is already applied, commits the empty transaction and returns false;
// otherwise runs it, records (version, at) and commits, returning true.
// Errors: "<prefix>: migration %03d (<name>): <inner>", with "reading
// schema_version: " or "recording the version: " before the inner text where
// those fail; a failed commit is returned as it is. Nothing of a failed step
// stays.
[[nodiscard]] Result<bool> ApplyMigration(Db& db, const Migration& m, Time at,
                                          const std::string& prefix, bool trimmed_at = false);

// Brings the file up to the newest version in `migrations` (sorted by
// version, each number once): creates schema_version ("<prefix>: creating
// schema_version: %w"), reads the version ("<prefix>: reading
// schema_version: %w"), refuses a file above the newest known version, then
// applies, in order, each step above the version read, stopping at the first
// error. Returns the version the file was at before.
[[nodiscard]] Result<int64_t> Migrate(Db& db, std::span<const Migration> migrations,
                                      const MigrateOptions& opts = {});

// A brand-new file's preparation (its journal, schema and tables: nothing
// that cannot be made again) committed without a sync each. While it is
// held the connection syncs nothing and runs no checkpoint, so the database
// file is never written ahead of the log; Settle (or the destructor) gives
// the connection back the syncing and checkpointing it had, and the next
// commit made with them, or the checkpoint at close, makes the whole log
// durable at once. A crash before then loses at most the last steps, which
// the next open makes again. On a file that holds a table already it does
// nothing. Borrows db, which must outlive it; one at a time per connection.
class QuickCreation {
 public:
  explicit QuickCreation(Db& db);
  ~QuickCreation();
  QuickCreation(const QuickCreation&) = delete;
  QuickCreation& operator=(const QuickCreation&) = delete;

  // Whether the connection is committing without syncs now.
  bool quick() const { return quick_; }
  // The connection's own settings back; once.
  [[nodiscard]] Status Settle();

 private:
  Db& db_;
  bool quick_ = false;
  int64_t synchronous_ = 2;
  int64_t checkpoint_every_ = 1000;
};

}  // namespace kesh::store
