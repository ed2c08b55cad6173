#pragma once
// The plan rows of a teammate's summary as this machine admits them: at
// most eight well-formed rows, each wait checked, and a stale machine's last
// report read as its plans alone; and the record of one plan drawn from one
// machine, with the two tests every plan reader shares.
//
// Pure; safe for concurrent use (the guard's memo has its own lock).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "team/board.h"
#include "team/pulled/gone.h"
#include "team/pulled/plan_reader.h"
#include "team/topic_inputs.h"
#include "team/state.h"
#include "team/summary.h"
#include "wire/team_sections.h"
#include "wire/topics_team.h"

namespace kesh::team {

// A plan that ended, or stopped being sent, longer ago than this is off the section.
inline constexpr Duration kPlanShownWindow = std::chrono::hours(24);
// The plan ended longer than kPlanShownWindow before now.
bool endedLongAgo(const SummaryPlan& p, Time now);

// "Mac mini offline since Tue · 2 plans not shown".
std::string PlansOffline(std::string_view mac, Time since, int64_t n);

using rowsByID = std::map<std::string, wire::TeamPlanRow>;
using foldSentence = std::function<std::string(int64_t, std::string_view, bool)>;
// The first n ids, and each following one while its row is marked "seal";
// the fold of the rest, or none when all are shown.
std::pair<std::vector<std::string>, std::optional<wire::PlanFold>> personFold(
    const std::vector<std::string>& ids, const rowsByID& by_row, int64_t n,
    std::string_view name, bool mine, const foldSentence& sentence);
// The rows of the ids counted by state, as one line.
std::string breakdown(const std::vector<std::string>& ids, const rowsByID& by_row);

// The teammates' plans section of one team (or workspace view) and the
// links from a teammate's task step to the plan that waits on it, by
// login/machine/task.
struct teammatePlansOut {
  wire::TeammatePlans section;
  std::map<std::string, wire::TeamWaitingPlan> links;
};
// board may be null; people are the page's person cards, whose plan fields
// are filled (empty for a workspace view).
teammatePlansOut teammatePlans(const TopicInputs& in, const State& st, const Membership& m,
                               const Board* board, const std::vector<gonePlan>& gone,
                               const MachineSet& this_mac, std::vector<wire::TeamPerson>& people,
                               bool view);

}  // namespace kesh::team
