#pragma once
// The doors of kesh: the tools of its own MCP server and the command lines
// running its verbs through which a session reports to kesh. A hook call
// inside a sub-agent recognises the door its tool call goes through, so the
// tool server or verb can credit that sub-agent rather than the parent
// session (hooks/claims.h), and the reminders (hooks/reminders.h) know which
// calls are a session's own progress reports. Command lines are split by our
// own scanner in one pass; no shell is ever started. Pure functions, safe for
// concurrent use.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::hooks {

// One door. The table order matters: the first matching row wins.
struct DoorRow {
  std::string_view tool;                // our MCP tool; empty for a command line only
  std::vector<std::string_view> shell;  // words after the program; empty for a tool only
  std::string_view Door;                // the name notes carry and readers match
  bool PerCall = false;                 // each call gets its own call note
  bool Claim = false;                   // a call also writes the session's claim note
};

inline constexpr std::string_view kDoorIdentify = "identify";
inline constexpr std::string_view kDoorAnnounce = "announce";
inline constexpr std::string_view kDoorStep = "step";
inline constexpr std::string_view kDoorPin = "pin";
inline constexpr std::string_view kDoorSessionBind = "kesh session bind";
inline constexpr std::string_view kDoorExplore = "explore";

// The ten doors, in match order.
std::span<const DoorRow> SubagentDoorsTable();

// The doors a tool call passes through, from the payload's tool_name and raw
// tool_input. For "Bash" one entry per kesh call found in the command (the
// same row may repeat); for any other tool at most one row.
std::vector<const DoorRow*> SubagentDoors(std::string_view tool, std::string_view input);

// Whether a tool name is our tool `name`: equal to it, or ending with it and
// holding "kesh" anywhere ("mcp__kesh__identify").
bool IsKeshTool(std::string_view tool, std::string_view name);

// A command line split into commands of words, as a POSIX shell would see
// its simple commands: quotes, backslashes, comments, here-document bodies
// (skipped) and the separators ; & | ( ) and newline. Substitutions get no
// treatment of their own.
std::vector<std::vector<std::string>> ShellCommands(std::string_view cmd);

// The argument lists of the kesh calls in a command line: "kesh ...",
// "/path/to/kesh ...", "go run <dir>/cmd/kesh ..." and, at depth 0 only, the
// script of "sh|bash|zsh -c", after leading assignments, env/time and their
// options, and shell keywords. Calls after sudo, exec or in back quotes are
// not found.
std::vector<std::vector<std::string>> KeshCalls(std::string_view command, int depth = 0);

}  // namespace kesh::hooks
