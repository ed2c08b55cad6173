#pragma once
// The change journal kept inside every store: one `journal` row for each
// write transaction that changed rows, appended in that same transaction, so
// the row exists exactly when the change does. Journal tails (src/tail) read
// these rows from other processes and turn them into topic marks.
//
// The functions keep no state of their own beyond the process's writer name;
// they run on the caller's connection, inside the caller's transaction where
// one is named. The writer name is safe to set and read from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::store {
class Db;
}

namespace kesh::journal {

struct Pending;  // journal/receipts.h

// One journal row as read back.
struct Row {
  int64_t seq = 0;
  Time at;
  std::string kind;
  std::string entity;      // empty when the change names no one entity
  int64_t entity_rev = 0;  // 0 when not used
  std::string by;
  json::Raw detail;        // a JSON object as stored, or empty
};

KESH_JSON_RECORD(Row,
    KESH_F(seq, "seq"),
    KESH_F(at, "at", json::kTimeNano),
    KESH_F(kind, "kind"),
    KESH_F(entity, "entity", json::kOmitEmpty),
    KESH_F(entity_rev, "entity_rev", json::kOmitEmpty),
    KESH_F(by, "by"),
    KESH_F(detail, "detail", json::kOmitEmpty));

// A detail value: a number, a text, a list of texts (ids), a switch, or any
// other JSON given already encoded.
using DetailValue =
    std::variant<int64_t, std::string, std::vector<std::string>, bool, double, json::Raw>;
// Sorted by key, as the row's JSON object is.
using Detail = std::map<std::string, DetailValue>;

// What a write reports for its row.
struct Change {
  std::string kind;  // empty: the writer's fallback kind
  std::string entity;
  int64_t rev = 0;
  Detail detail;
  // A command receipt to keep with this change (borrowed; must outlive the
  // write). See journal/receipts.h.
  Pending* receipt = nullptr;
};

// The ids one write touched, by category. The zero value is ready to use.
class Touched {
 public:
  static constexpr size_t kKept = 20;

  void Add(std::string_view category, std::string_view id);
  bool Empty() const { return counts_.empty(); }
  // Sorted by name.
  std::vector<std::string> Categories() const;
  // kind = prefix + "." + categories joined by "+"; the only id as entity
  // when exactly one was added in all; otherwise a detail with each
  // category's kept ids, and "<category>_count" where more were added than
  // kept.
  Change ToChange(std::string_view prefix) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> ids_;
  std::map<std::string, int64_t, std::less<>> counts_;
};

// The journal's view of one store transaction: the connection (inside a
// transaction) and how to count its changes.
struct Exec {
  // Counts with the connection's total_changes().
  static Exec Prepared(store::Db& db) { return Exec{&db, {}}; }
  // Counts with the store's own function instead.
  static Exec Counted(store::Db& db, std::function<Result<int64_t>()> count) {
    return Exec{&db, std::move(count)};
  }

  store::Db* db = nullptr;
  std::function<Result<int64_t>()> count;
};

// The two statements that create the journal and receipts tables when
// missing, in that order.
const std::vector<std::string>& Tables();
// Runs Tables() in order: "journal: creating a table: %w".
[[nodiscard]] Status Ensure(store::Db& db);

// The process-wide writer name every appended row carries in `by` ("cli",
// "mcp", "daemon"); "test" until set.
void SetWriter(std::string_view name);
std::string Writer();

using WriteFn = std::function<Result<Change>()>;

// Counts changes, runs fn, counts again; when the count moved, appends one
// row (the change's kind, else fallback_kind) at `at` and returns true. An
// error of fn is returned as it is and nothing is appended: the caller rolls
// back. When `out` is given it receives the change fn returned. Must run
// inside the caller's transaction.
[[nodiscard]] Result<bool> InTx(Exec& ex, Time at, std::string_view fallback_kind,
                                const WriteFn& fn, Change* out = nullptr);

// Appends one row inside the caller's transaction; returns its seq.
[[nodiscard]] Result<int64_t> Append(Exec& ex, Time at, const Change& change);

// The rows after `after`, in seq order, at most `limit` (none for a limit of
// 0 or less, without touching the file). A missing table reads as empty.
[[nodiscard]] Result<std::vector<Row>> Read(store::Db& db, int64_t after, int limit);
// The newest seq; 0 for an empty or missing journal.
[[nodiscard]] Result<int64_t> Last(store::Db& db);

// Ages the journal in a transaction of its own: the rows before the first
// one inside the last 30 days go (all but the newest when none is), and one
// row of `kind` with {"pruned": n} records it. Returns n.
[[nodiscard]] Result<int64_t> Prune(store::Db& db, Time now, std::string_view kind);
inline constexpr Duration kJournalKept = 30 * 24 * kHour;

// Before a store's first journal, under the write lock: when the database
// has tables but none named journal, copies it once to path +
// ".before-journal.bak" (never replacing a file there); a database without
// tables gets its journal tables at once, so nobody later copies it.
[[nodiscard]] Status BackupBeforeFirst(store::Db& db, const std::string& path);

// One journalled write as a store runs it: BEGIN IMMEDIATE; InTx; when a row
// was written, the change's pending receipt in the same transaction; commit;
// then the receipt is marked held by `store` ("registry", "outputs",
// "work"). Any failure rolls everything back. Returns whether rows changed.
struct WriteOptions {
  std::string_view store;
  std::string_view fallback_kind;
  Time at;
  // Replaces total_changes() as the change count, when given.
  std::function<Result<int64_t>()> count;
};
[[nodiscard]] Result<bool> Write(store::Db& db, const WriteOptions& opts, const WriteFn& fn);

}  // namespace kesh::journal
