#pragma once
// Hiding teammates' plan rows: where a row is on a board, and the pieces
// the runner's hide operations share (team/runner.h holds HidePlan,
// SetPlansMine and the reconcile). A hide lives in team.json until it is
// shown again, its plan has been on no board for a day, or it came back
// waiting on this person and stopped waiting.
//
// Pure functions of the board given; safe for concurrent use.

#include <optional>
#include <string_view>

#include "base/duration.h"
#include "team/board.h"
#include "team/pulled/gone.h"
#include "team/pulled/plan_reader.h"

namespace kesh::team {

// A hide whose plan stays off every board this long is forgotten.
inline constexpr Duration kHideOffWindow = std::chrono::hours(24);

// The sentences of the hide request's refusals.
inline constexpr std::string_view kNotAPlanRow = "That is not a teammate's plan row (login/machine/P-n).";
inline constexpr std::string_view kNotOnBoardToHide =
    "That plan is not on this team's board, so there is nothing to hide.";

// The plan of the row (login/machine/plan id) on the board, from a machine
// that is not offline, or from any machine with offline_too (a silent
// machine's stale plans standing in for its missing report); the last plan
// of that id wins. Filled: row, login, machine, questions. None without a
// board or a plan id.
std::optional<gonePlan> findPlan(const Board* board, std::string_view row, bool offline_too);

}  // namespace kesh::team
