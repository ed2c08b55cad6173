#pragma once
// The receipts request, by which a client asks what became of commands it
// sent (after a reconnect, say), and its reply. Plain data.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::wire {

// At most this many ids are looked up per request.
inline constexpr size_t kMaxReceiptIDs = 100;

struct Receipts {
  std::string type = "receipts";
  std::vector<std::string> ids;
  Correlated correlated;
};
KESH_JSON_RECORD(Receipts,
    KESH_F(type, "type"),
    KESH_F(ids, "ids"),
    KESH_INLINE(correlated));

// The operation a command started, as the operations log keeps it.
struct ReceiptOperation {
  std::string state;
  std::string error;
  Time at;
  friend bool operator==(const ReceiptOperation&, const ReceiptOperation&) = default;
};
KESH_JSON_RECORD(ReceiptOperation,
    KESH_F(state, "state"),
    KESH_F(error, "error", json::kOmitEmpty),
    KESH_F(at, "at", kTime));

// What became of one command. outcome: the kept outcome, "running" or
// "settled".
struct ReceiptEntry {
  std::string verb;
  std::string outcome;
  Time at;
  json::Raw result;  // the reply line as kept
  bool expired = false;
  std::optional<ReceiptOperation> operation;
};
KESH_JSON_RECORD(ReceiptEntry,
    KESH_F(verb, "verb"),
    KESH_F(outcome, "outcome"),
    KESH_F(at, "at", kTime),
    KESH_F(result, "result", json::kOmitEmpty),
    KESH_F(expired, "expired", json::kOmitEmpty),
    KESH_F(operation, "operation", json::kOmitEmpty));

struct ReceiptsResult {
  std::string type = "receipts_result";
  Time at;
  std::map<std::string, ReceiptEntry> receipts;  // {} when none
  Correlated correlated;
};
KESH_JSON_RECORD(ReceiptsResult,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_F(receipts, "receipts", json::kAlwaysArray),
    KESH_INLINE(correlated));

}  // namespace kesh::wire
