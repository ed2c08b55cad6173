#pragma once
// Teammates' plans that stopped being sent: a plan on the previous board
// that the new board lacks, with nothing on the new board to explain it (its
// machine offline, or its sender saying plans were left out), stays listed
// for a day, or until the day after it ended.
//
// Pure functions; the gone list lives only in memory beside the cached
// board and is replaced at every arrival. Safe for concurrent use.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "team/board.h"
#include "team/page/plans.h"

namespace kesh::team {

// How long a plan is remembered after it went, or after it ended.
inline constexpr Duration kGoneWindow = std::chrono::hours(24);
// A plan that ended this long before it went is not remembered at all.
inline constexpr Duration kGoneEndedWindow = std::chrono::seconds(86340);

// Every plan of the board's online machines by row id (login/machine/plan);
// empty for no board (null).
std::map<std::string, gonePlan> planSources(const Board* b);
// login/machine of every machine whose missing plans are explained.
std::set<std::string> accountedMacs(const Board* b);
// The new gone list, by row id.
std::vector<gonePlan> goneSince(const Board* prev, const std::vector<gonePlan>& remembered,
                                const Board& next, Time arrived);

}  // namespace kesh::team
