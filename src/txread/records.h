#pragma once
// One transcript line turned into events, in the two strengths the reader
// needs: Describe, the cheap reading made while a file is indexed (kinds,
// tool markers, ids; no texts), and Parse, the full reading of one event made
// only when it is shown or fetched. The runtime word picks the dialect:
// "codex" reads Codex rollout records, anything else Claude Code records.
// Both are pure functions of the line and never fail: a line that does not
// decode is one "system" event. Safe for concurrent use (each thread decodes
// with its own jsonl::Decoder).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/records.h"

namespace kesh::txread {

// The six event kinds, carried on the wire as their names.
enum class EventKind : uint8_t { kUser, kAssistant, kSystem, kThinking, kToolCall, kToolResult };
// "user", "assistant", "system", "thinking", "tool_call", "tool_result".
std::string_view KindName(EventKind k);

// Markers Describe puts in BlockDesc::Tool for events that are not tool
// calls, so that the tool spine keeps them.
inline constexpr std::string_view kMarkTaskNotification = "task_notification";
inline constexpr std::string_view kMarkRepositoryContext = "repository_context";
inline constexpr std::string_view kMarkPatchApply = "patch_apply";

// The runtime word that selects the Codex dialect.
inline constexpr std::string_view kRuntimeCodex = "codex";
inline constexpr std::string_view kRuntimeClaude = "claude_code";

// One event of a line, as the index keeps it.
struct BlockDesc {
  EventKind Kind = EventKind::kSystem;
  std::string Tool;       // tool name of a call, or one of the markers
  std::string ToolUseID;  // pairs a call with its result
  std::string Thread;     // Codex only
  std::string MsgID;      // Claude Code only
  friend bool operator==(const BlockDesc&, const BlockDesc&) = default;
};

// What Describe found: at least one event, the line's time and thread.
struct Described {
  std::vector<BlockDesc> Blocks;
  Time At{};
  std::string Thread;
};

// Where Claude Code noted a pull request its own git operation made. Never
// written to the wire; PersistedRoot is filled by the views (the folder a
// persisted path must lie in to be trusted).
struct RuntimePR {
  int64_t Number = 0;
  std::string URL;
  std::string Action;
  std::string PersistedPath;
  int64_t PersistedSize = 0;
  std::string PersistedRoot;
  friend bool operator==(const RuntimePR&, const RuntimePR&) = default;
};

struct ToolCall {
  std::string Name;
  std::string ID;
  std::string Input;  // raw JSON text
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
  std::string ID;
  std::string Output;
  bool OK = false;
  bool ErrorStated = false;
  int64_t DurationMS = 0;
  std::optional<txread::RuntimePR> RuntimePR;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One event read in full.
struct Parsed {
  std::string WorkingDirectory;
  EventKind Kind = EventKind::kSystem;
  std::string Role;
  std::string Model;
  std::string Text;
  std::optional<ToolCall> Tool;
  std::optional<ToolResult> Result;
  std::optional<wire::Tokens> Usage;
};

// The events of one line (Claude Code: one per content block).
Described Describe(std::string_view runtime, std::string_view line);
// Event `block` of the line, as Describe numbered them (Codex lines hold
// one event; the index is not used).
Parsed Parse(std::string_view runtime, std::string_view line, int block);

// A record timestamp: RFC 3339 with or without a fraction, in UTC; the zero
// time for an empty or unreadable text.
Time Ts(std::string_view text);

// The text as one JSON string, as the stored JSON writes it (HTML characters and U+2028/9
// escaped, invalid UTF-8 as U+FFFD).
std::string JSONString(std::string_view text);

// The folder where Claude Code keeps the whole outputs of a session's large
// tool results: beside the session's main file, a folder named after it
// holding "tool-results"; a sub-agent file (in the session's "subagents"
// folder) gives the same. Empty for a path not ending in ".jsonl".
std::string ClaudeToolResultsDir(std::string_view transcript_path);

}  // namespace kesh::txread
