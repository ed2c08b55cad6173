#pragma once
// Claim notes: small files in <state>/subagent-claims that tie a sub-agent's
// tool call to the kesh tool server or verb process serving it. At the
// PreToolUse hook inside a sub-agent the hook writes a note per door the
// call goes through ("sub-agent T of session S is making this call now");
// the tool server or verb takes the note for its door and credits T; the
// PostToolUse hook clears what the call left.
//
// Notes are never locked. A note is written to "<note>.tmp" and renamed into
// place, so readers see a whole note or none; it is taken by renaming it to
// "<note>.taken-<pid>-<ns>", so of several takers exactly one gets it, and a
// taker trusts only what it read after its own rename. Nothing is kept in
// memory between calls; every operation is safe to run from many processes
// at once. No operation reports an error: every failure reads as no note.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "hooks/event.h"

namespace kesh::hooks {

inline constexpr std::string_view kClaimsDir = "subagent-claims";
// Claim and pin notes count this long after their time.
inline constexpr Duration kFreshClaim = 5 * kSecond;
// Call notes are taken (or peeked at) up to this age; older ones are removed.
inline constexpr Duration kCallNoteMaxAge = 10 * kMinute;

// The content of every claim note.
struct SubagentClaim {
  std::string session_id;   // the parent session (the runtime's own id)
  std::string thread_id;    // the sub-agent (the payload's agent_id)
  std::string thread_type;  // the sub-agent's type; may be empty
  std::string tool;         // the door's name
  Time at;                  // when the hook ran
  std::string tool_use_id;
  bool exact = false;  // a tool call of its own, not a "Bash" command line
  // Never stored: a reader may name the run it credits.
  std::string RunKey;

  // RunKey when set, else thread_id.
  std::string Key() const { return RunKey.empty() ? thread_id : RunKey; }
  // thread_type when set, else thread_id.
  std::string Who() const { return thread_type.empty() ? thread_id : thread_type; }
};
KESH_JSON_RECORD(SubagentClaim, KESH_F(session_id, "session_id"),
                 KESH_F(thread_id, "thread_id"), KESH_F(thread_type, "thread_type"),
                 KESH_F(tool, "tool"), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty),
                 KESH_F(exact, "exact", json::kOmitEmpty));

// Who a note names, or "" for no note.
std::string Who(const std::optional<SubagentClaim>& note);

// An id made safe for a file name: of its first 128 bytes only the ASCII
// letters, digits, '-' and '_', in order. Empty means the id has no notes.
std::string SafeSessionID(std::string_view id);

// At the PreToolUse hook inside a sub-agent (non-empty agent_id and
// session_id): writes the call, claim and pin notes for the doors the call
// passes through. Does nothing for other events or outside sub-agents.
void NoteSubagentClaim(const std::string& state_dir, std::string_view event,
                       const Payload& payload, Time now);
// At the PostToolUse hook inside a sub-agent: removes the call notes of this
// tool use that this sub-agent wrote and nobody took.
void ClearLeftoverNotes(const std::string& state_dir, std::string_view event,
                        const Payload& payload);

// The session's claim (or pin) note when at most 5 s old; an older one is
// removed.
std::optional<SubagentClaim> FreshSubagentClaim(const std::string& state_dir,
                                                std::string_view native_session_id, Time now);
std::optional<SubagentClaim> FreshSubagentPin(const std::string& state_dir,
                                              std::string_view native_session_id, Time now);
// The oldest announce call note at most 10 minutes old, left in place.
std::optional<SubagentClaim> PeekSubagentAnnounce(const std::string& state_dir,
                                                  std::string_view native_session_id, Time now);
// Takes the oldest call note of the door (a tool server call that knows no
// tool use id).
std::optional<SubagentClaim> TakeSubagentNote(const std::string& state_dir,
                                              std::string_view native_session_id,
                                              std::string_view door, Time now);
// Takes the oldest inexact call note of the door (a verb run from a command
// line), after removing the door's unreadable and stale notes.
std::optional<SubagentClaim> TakeSubagentShellNote(const std::string& state_dir,
                                                   std::string_view native_session_id,
                                                   std::string_view door, Time now);
// Takes the door's call note for one tool use id, then removes the door's
// unreadable and stale notes.
std::optional<SubagentClaim> TakeSubagentNoteFor(const std::string& state_dir,
                                                 std::string_view native_session_id,
                                                 std::string_view door,
                                                 std::string_view tool_use_id, Time now);

// Paths, empty when the state folder, the safe session id (or, for call
// notes, the door) is empty.
std::string ClaimNotePath(const std::string& state_dir, std::string_view session_id);
std::string PinNotePath(const std::string& state_dir, std::string_view session_id);
// "<state>/subagent-claims/<S>.<door>.<call>-<NNN>.json": the call is the
// safe tool use id, or "t<unix ns>-<pid>" when that is empty.
std::string CallNotePath(const std::string& state_dir, std::string_view session_id,
                         std::string_view door, std::string_view tool_use_id, int ordinal,
                         Time now);

}  // namespace kesh::hooks
