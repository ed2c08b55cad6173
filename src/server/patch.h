#pragma once
// Record patches: for the six list topics (agents, sessions, outputs, runs,
// flowcharts, plans), a client that speaks protocol 2 or later may receive,
// instead of the whole topic, the records that changed, the ids that left
// and the new order. The publisher keeps the ids and digests of the records
// of the last revision it sent (RecordSet), diffs each new revision against
// them (Diff) and renders the patch once (PatchTailOf, PatchHead) beside the
// full line; each connection's writer picks the patch only when the
// connection holds exactly its base revision.
//
// The records compared come from the topic's change key (its steady form);
// the records sent come from the topic's rendered JSON. Both are JSON this
// program rendered, so they are split without a full parse.
//
// Pure functions, safe for concurrent use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/time.h"

namespace kesh::server {

// The lowest protocol that receives a topic's patches; 0 for a topic
// without patches.
int PatchLevel(std::string_view topic);
// Topics whose change key must hold the record list (plans: a note may
// stand in for it, and then the reading cannot be diffed).
bool PatchListRequired(std::string_view topic);

// The protocol level a connection speaks, from the subscribe request's
// `protocol`: absent or null 0; a number of 2 or more its whole part, at
// most 4; any other value 1. Decoding never fails.
struct Protocol {
  int level = 0;
  bool Patches() const { return level > 1; }
  bool PatchesTopic(std::string_view topic) const {
    int l = PatchLevel(topic);
    return l > 0 && l <= level;
  }
  friend bool operator==(const Protocol&, const Protocol&) = default;
};

inline constexpr Sentinel kErrNoList{"the list is absent (the note stands in for it)",
                                     Code::kNotFound};
inline constexpr Sentinel kErrNoRecords{"not a list of records with distinct ids",
                                        Code::kInvalidArgument};

// The records of one revision of a list topic.
struct RecordSet {
  std::vector<std::string> order;
  std::unordered_map<std::string, Sha256Digest> keys;
};

// The records of the key's member named like the topic. No list (absent,
// empty or null): an empty set, or kErrNoList for a topic whose list is
// required. A record that is not an object gives a decoding error; a missing,
// empty or repeated id gives kErrNoRecords.
[[nodiscard]] Result<RecordSet> RecordsOf(std::string_view topic, std::string_view key);

// What changed between two revisions.
struct PatchPlan {
  std::unordered_set<std::string> upsert;  // new or changed
  std::vector<std::string> remove;          // gone, in the old order
  std::optional<std::vector<std::string>> order;  // the new order, when it changed
  std::vector<std::string> ids;                   // the new revision's ids in order
};
PatchPlan Diff(const RecordSet& prev, const RecordSet& next);

// {"head":{every top-level member but the topic's},"upsert":[changed
// records as rendered],"remove":[...],"order":[...]?}. Errors: "not an
// object", "not an object key", "<topic>: N records rendered, M compared".
[[nodiscard]] Result<std::string> PatchDataOf(std::string_view topic, std::string_view raw,
                                              const PatchPlan& plan);
// The patch data followed by "}" and a line feed; nullopt when the data is
// longer than half the full data (then the full line is cheaper).
[[nodiscard]] Result<std::optional<std::string>> PatchTailOf(std::string_view topic,
                                                             std::string_view raw,
                                                             const PatchPlan& plan);
// A patch line up to and including the colon after "data".
std::string PatchHead(Time at, std::string_view topic, int64_t base, int64_t rev,
                      std::string_view cause);

}  // namespace kesh::server

namespace kesh::json {

template <>
struct Codec<server::Protocol> {
  static constexpr std::string_view kTypeName = "server.Protocol";
  static void Encode(Writer& w, const server::Protocol& p) { w.Int(p.level); }
  static Status Decode(DecodeState&, const Value& v, server::Protocol& out);
  static bool IsEmpty(const server::Protocol& p) { return p.level == 0; }
  static bool IsZero(const server::Protocol& p) { return p.level == 0; }
};

}  // namespace kesh::json
