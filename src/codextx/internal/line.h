#pragma once
// One rollout line as the scanner sees it: the fixed marker bytes it holds,
// found in one pass before anything is decoded, and the record it decodes
// to, decoded at most once and only when a step asks. The meta step reads a
// smaller shape than the other steps, so a member of the wrong kind that only
// they read leaves the meta readable.
//
// A Line borrows the raw bytes and this thread's jsonl decoder: it lives for
// the handling of one line, and nothing it hands out outlives the next Line
// made on the same thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "codextx/limits.h"
#include "txindex/state.h"
#include "txread/jsonl.h"
#include "txread/marked_line.h"

namespace kesh::codextx::internal {

// Fixed byte strings looked for in a raw line, quotes included.
enum Marker : uint32_t {
  kSessionMeta = 1u << 0,     // "session_meta"
  kTokenCount = 1u << 1,      // "token_count"
  kTurnContext = 1u << 2,     // "turn_context"
  kThreadSettings = 1u << 3,  // "thread_settings_applied"
};
inline constexpr uint32_t kModelMarkers = kTurnContext | kThreadSettings;
inline constexpr uint32_t kScanMarkers = kTokenCount | kTurnContext | kThreadSettings;

uint32_t FindMarkers(std::string_view line);

enum Shape : uint32_t {
  kRecord = 1,  // the whole rollout record
  kMeta = 2,    // what the meta step reads
};

struct TokenUsage {
  bool present = false;
  int64_t input = 0, cached = 0, cache_write = 0, output = 0, total = 0;
};

struct Rec {
  std::string_view timestamp, type;
  bool has_payload = false;
  std::string_view p_type, model, session_id, id, cwd, source;
  int64_t start_ordinal = 0;
  bool has_settings = false;
  std::string_view settings_model;
  bool has_info = false;
  TokenUsage total, last;
  bool has_limits = false;
  std::string_view limit_id, plan_type;
  bool has_primary = false, has_secondary = false;
  Limit primary, secondary;
};

class Line : public txread::MarkedLine {
 public:
  // Resets this thread's decoder: views from an earlier Line end here.
  explicit Line(std::string_view raw);

  // The record of `shape`, or null when the line does not decode to it.
  const Rec* Decode(Shape shape);

 private:
  Rec rec_;
};

// The session meta of a line folded into st; a line that does not decode,
// or whose payload is typed but whose record is not "session_meta", is
// passed over.
void MetaStep(txindex::FileState& st, Line& line);

// The record's model: payload.model, else the model of its thread settings.
std::string_view RecordModel(const Rec& r);

// The rate-limit block a record carries.
RateLimits LimitsOf(const Rec& r);

}  // namespace kesh::codextx::internal
