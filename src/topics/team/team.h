#pragma once
// The team family: the team topic (the owner's team and its plans), the
// team pass every 5 s that checks this machine's summary in through the
// team runner, and the runner's teams, teammates and overview status handed
// to the workspaces, outputs and health families. The page's builder is not
// part of this program yet: the unit's builders ask for it and get none.

#include <string>
#include <string_view>

#include "engine/feature.h"

namespace kesh::topics::team {

engine::Feature Declare();

// The moved field of the team topic when the plan steps waiting on the
// owner changed.
inline constexpr std::string_view kPlansWaitingField = "#team_plans_waiting";

// A text naming the plan steps of a team key that wait on the owner: "" for
// "null", "!" for a key that does not decode. The team unit's key digest.
std::string KeyPlansWaiting(std::string_view key);

}  // namespace kesh::topics::team
