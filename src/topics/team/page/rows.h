#pragma once
// The page-level rows of one team page, derived from its people: what waits
// on this person, what was asked of someone else, agents in motion and idle,
// what landed in the last day, queued conflicts, the strip, the lead
// sentence and one filtered view per person.
//
// Pure; fills the page it is given. Cannot fail.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "topics/team/page/overlaps.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {

// A completed row older than this (whole seconds) has left the landed lane.
inline constexpr int64_t kLandedWindowS = 86400;

// out holds its people and not-taken rows; frozen_at is when the page's
// board arrived (zero when none did).
void teamPage(const TopicInputs& in, wire::Team& out, const Summary& mine, const std::vector<Overlap>& overlaps,
              std::string_view me_login, const std::map<std::string, wire::TeamWaitingPlan>& plan_links,
              bool frozen, Time frozen_at);

}  // namespace kesh::team
