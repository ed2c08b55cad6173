#pragma once
// The work store's fixed words and patterns, built once at program start:
// the ended task states, the event kinds that are no turn of the asker, the
// placeholder list that binds the ended states, and the id patterns.
// Constant data and pure functions; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::work {

// "completed", "failed", "folded", "declined", in that order.
const std::vector<std::string>& endedStates();
// One "?" per ended state, joined by ",".
const std::string& endedPlaceholders();
// The event kinds that are not a turn of the asker.
const std::vector<std::string>& notATurn();
// notATurn followed by "hold_released" and "lease_expired".
const std::vector<std::string>& askerNotATurn();

// Each word as an SQL literal (in single quotes, a quote inside doubled),
// joined by ",".
std::string quotedList(const std::vector<std::string>& words);

// Whole-text matches of the id patterns (no trimming).
bool MatchesExplorationID(std::string_view s);  // ^E-[1-9][0-9]*$
bool MatchesRoundKey(std::string_view s);       // ^round-([1-9][0-9]*)(-pr)?$
bool MatchesBranchName(std::string_view s);     // ^[A-Za-z0-9][A-Za-z0-9._/-]*$
bool MatchesStepKey(std::string_view s);        // ^[a-z0-9][a-z0-9-]{0,39}$
bool MatchesPlanID(std::string_view s);         // ^P-[1-9][0-9]*$

// "someone", "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& names);

// The kinds a step may be, in the order they are told: task, gate,
// handoff, launch, check, milestone.
const std::vector<std::string>& StepKinds();

}  // namespace kesh::work
