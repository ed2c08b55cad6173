#pragma once
// One Claude Code transcript line as the scanner and the owner's-words
// reading see it: the fixed marker bytes it holds, found in one pass, and
// the records it decodes to, decoded at most once and only when a step asks.
// The shapes are the records the steps read; a member of the wrong kind makes
// only the shapes it belongs to fail, as decoding each record on its own
// would.
//
// A Line borrows the raw bytes and this thread's jsonl decoder: it lives for
// the handling of one line, and nothing it hands out outlives the next Line
// made on the same thread.

#include <cstdint>
#include <string_view>

#include "txread/marked_line.h"

namespace kesh::claudetx::internal {

// Fixed byte strings looked for in a raw line.
enum Marker : uint32_t {
  kAssistant = 1u << 0,       // "assistant"
  kTypeSummary = 1u << 1,     // "type":"summary"
  kTypeUser = 1u << 2,        // "type":"user"
  kTypeAssistant = 1u << 3,   // "type":"assistant"
  kAwaySummary = 1u << 4,     // "away_summary"
  kAITitle = 1u << 5,         // "ai-title"
  kAgentSetting = 1u << 6,    // "agent-setting"
  kIdentify = 1u << 7,        // "mcp__kesh__identify
  kTimestamp = 1u << 8,       // "timestamp"
  kToolUseResult = 1u << 9,   // "toolUseResult"
  kAnswers = 1u << 10,        // "answers"
  kQuestions = 1u << 11,      // "questions"
  kToolResult = 1u << 12,     // "tool_result"
  kIsMetaTrue = 1u << 13,     // "isMeta":true
  kAgentKey = 1u << 14,       // "agentId" in any letter case
  kUserValue = 1u << 15,      // a quote, us, two bytes and a quote: "user" among others
  kEscapeU = 1u << 16,        // \u
};

// The markers present in a line (each begins with a double quote).
uint32_t FindMarkers(std::string_view line);
// The same search with its widest instructions capped (0: SSE2, 1: AVX2,
// 2: AVX-512), so tests reach each; the processor's own limit still holds.
uint32_t FindMarkersUpTo(std::string_view line, int widest);

// The records read from a line.
enum Shape : uint32_t {
  kTx = 1,     // the transcript record of the scanner
  kRecap = 2,  // the recap and title record
  kConv = 4,   // type and timestamp
  kUser = 8,   // the user record of the owner's words
};

struct Rec {
  std::string_view type, summary, session_id, timestamp, agent_id, cwd, error, subtype, content,
      ai_title, uuid, git_branch, prompt_source, entrypoint, turn_origin, tool_use_result;
  bool is_sidechain = false, is_api_error = false, is_meta = false, is_compact_summary = false;
  bool has_message = false;
  std::string_view msg_id, msg_model, msg_content;
  bool has_usage = false;
  int64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;
  bool has_origin = false;
  std::string_view origin_kind;
};

class Line : public txread::MarkedLine {
 public:
  // Resets this thread's decoder: views from an earlier Line end here.
  explicit Line(std::string_view raw);
  // The same with the line's markers found before (FindMarkers(raw)).
  Line(std::string_view raw, uint32_t markers) : MarkedLine(raw, markers) {}

  // The record of `shape`, or null when the line does not decode to it.
  const Rec* Decode(Shape shape);

 private:
  Rec rec_;
};

}  // namespace kesh::claudetx::internal
