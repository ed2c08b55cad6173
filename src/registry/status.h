#pragma once
// Session and agent status: the state word, since when, and the evidence
// with a plain sentence wherever the word alone could mislead; when a
// session's status next changes by the passing of time alone; and the usage
// caps of the runtimes topic as the decisions read them.
//
// A session inside a tool call is never called stalled, one whose
// transcripts cannot be read is "disconnected", one found only in its
// transcript is never stalled, and one is "capped" only when its own last
// turn hit the limit or it did nothing since the reading that showed the cap.
// Pure functions (SessionStatus(s, in) also checks liveness through Decide);
// safe for concurrent use on records nobody changes meanwhile.

#include <string>

#include "base/time.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "wire/records.h"
#include "wire/runtimes.h"

namespace kesh::registry {

// An ended session holding its own unanswered question keeps it this long.
inline constexpr Duration kLostQuestionHold = 96 * kHour;

// The status of a session, with its end decided now.
wire::Status SessionStatus(const Session& s, const Inputs& in);
// The status for an end decision already made.
wire::Status SessionStatus(const Session& s, const Inputs& in, const End& e);

// The next moment the session's status or end changes without a new event;
// zero for none.
Time NextFlip(const Session& s, const Inputs& in, const End& e);

// The session ended at most 96 hours before now and one of its own
// questions to the owner is still in flight.
bool HoldsLostQuestion(const Session* s, Time ended_at, Time now);

// An agent's status: its live session's when it has one (nullptr: none).
wire::Status AgentStatus(const Agent& a, const Session* live, const Inputs& in);
// "its declared wake time passed and no session started", or "".
std::string AgentNeedsYou(const Agent& a, const Session* live, const Inputs& in);
// The agent's wake time when it lies after now, else zero.
Time AgentWakeFlip(const Agent& a, Time now);

// The Capped map of Inputs from the runtimes topic (nullptr: none), keyed by
// runtime id with "claude" stored as "claude_code".
std::map<std::string, RuntimeCap> CappedFromRuntimes(const wire::Runtimes* rt, Time now);

// The cap sentence for the session and whether the session counts as capped.
std::pair<std::string, bool> CapEvidence(const Session& s, const RuntimeCap& cap, Time last);

// Whether the model id belongs to the family ("Claude Opus" matches
// claude-opus-4-1): the family's first word other than "claude", lowered,
// equals one of the id's "-" parts.
bool ModelMatches(std::string_view family, std::string_view model);

}  // namespace kesh::registry
