#pragma once
// Command receipts kept beside the journal in every store: one `receipts` row
// per command id, so a resent request id is answered from the kept reply
// instead of being carried out again. A receipt written with a store change
// travels as a Pending and is inserted in the change's own transaction.
//
// Stateless functions on the caller's connection; a Pending belongs to one
// command and is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::store {
class Db;
}

namespace kesh::journal {

// A result is kept this long; after it the id is known but answered as
// expired.
inline constexpr Duration kReceiptResultKept = 7 * 24 * kHour;
// After this the row goes and the id is unknown again.
inline constexpr Duration kReceiptKept = 90 * 24 * kHour;

inline constexpr std::string_view kOutcomeApplied = "applied";

// One stored receipt.
struct Receipt {
  std::string command_id;
  std::string client_id;
  std::string verb;
  std::string request_hash;
  std::string outcome;
  Time at;
  std::string result;  // the reply line that was sent
  bool expired = false;  // never stored: set by AsOf

  // The receipt as it must be shown at `now`: from 7 days after `at` (a
  // non-zero `at`), the result emptied and `expired` set.
  Receipt AsOf(Time now) const;
};

KESH_JSON_RECORD(Receipt,
    KESH_F(command_id, "command_id"),
    KESH_F(client_id, "client_id"),
    KESH_F(verb, "verb"),
    KESH_F(request_hash, "request_hash"),
    KESH_F(outcome, "outcome"),
    KESH_F(at, "at", json::kTimeNano),
    KESH_F(result, "result", json::kOmitEmpty),
    KESH_F(expired, "expired", json::kOmitEmpty));

// A receipt that travels with a store write.
struct Pending {
  std::string command_id;
  std::string client_id;
  std::string verb;
  std::string request_hash;
  // Composes the reply line; called inside the transaction, after the change.
  std::function<Result<std::string>()> reply;
  // The store that committed the receipt; empty until then.
  std::string in;
  // The reply line, set with `in` after the commit.
  std::string line;

  bool Held() const { return !in.empty(); }
  // After a commit: when not held yet and a line was composed, sets `in`
  // and `line`. Only the first store to commit a command's receipt holds it.
  void Committed(std::string_view store);
  // Forgets a line composed in a transaction that did not commit.
  void Discard() { composed_.reset(); }

 private:
  friend Status WritePending(store::Db& db, Pending* p, Time at);
  std::optional<std::string> composed_;
};

inline bool Held(const Pending* p) { return p && p->Held(); }

// Inside the write's transaction, after InTx wrote a row: nothing for no
// receipt, no reply function or a held receipt; else composes the reply and
// inserts (outcome "applied", `at`), keeping a row already there for the id.
// Errors: "journal: a receipt needs a command id", "journal: composing the
// reply of <verb>: %w", "journal: recording the receipt of <verb>: %w".
[[nodiscard]] Status WritePending(store::Db& db, Pending* p, Time at);

// Inserts r (client id "-" when empty; `at` now when zero); the first receipt
// of a command id stands and a later one is dropped without error.
[[nodiscard]] Status PutReceipt(store::Db& db, const Receipt& r);

// The receipt of a command id; nothing (no error) when there is none or no
// receipts table yet.
[[nodiscard]] Result<std::optional<Receipt>> GetReceipt(store::Db& db, std::string_view command_id);

// The receipts of these ids, in the order the database gives them; an empty
// list makes no query.
[[nodiscard]] Result<std::vector<Receipt>> Receipts(store::Db& db,
                                                    const std::vector<std::string>& command_ids);

struct PruneCounts {
  int64_t blanked = 0;
  int64_t deleted = 0;
};
// Deletes receipts older than 90 days, then blanks the results of those at
// least 7 days old.
[[nodiscard]] Result<PruneCounts> PruneReceipts(store::Db& db, Time now);

}  // namespace kesh::journal
