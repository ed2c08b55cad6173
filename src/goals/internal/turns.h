#pragma once
// The turn readers behind Prose: one transcript line to the conversation
// turn it holds (Claude Code JSONL or a Codex rollout), the text of a
// message's content, and the one line a kept turn becomes. Internal to the
// goals component; pure functions on this thread's transcript decoder.

#include <string>
#include <string_view>

#include "base/time.h"

namespace kesh::goals::internal {

struct Turn {
  std::string role;  // empty: the line gives no turn
  std::string text;
  Time at{};
};

// A Claude Code line: skipped unread unless it holds "user" or "assistant"
// with their quotes; no turn for a line that does not decode, a sidechain
// line, or a type other than user and assistant.
Turn readClaudeTurn(std::string_view line);
// A Codex rollout line: skipped unread unless it holds "message" with its
// quotes; a turn only for a response_item whose payload is a user or
// assistant message.
Turn readCodexTurn(std::string_view line);
// The text of raw JSON content: a string's machinery, or the machinery of
// each text, input_text and output_text block of a list, the non-empty ones
// joined with single spaces; nothing for anything else.
std::string blocks(std::string_view raw);
// The text trimmed; nothing when it is empty or begins with "<" (tool and
// system wrappers).
std::string_view machinery(std::string_view text);
// RFC 3339 with or without a fraction; zero for empty or unreadable text.
Time parseAt(std::string_view text);
// role + ": " + the text with every run of white space made one space and,
// past max bytes, cut back to a character boundary with "…" added. Reads
// no more of a long text than the cut needs.
std::string turnLine(std::string_view role, std::string_view text, size_t max);

}  // namespace kesh::goals::internal
