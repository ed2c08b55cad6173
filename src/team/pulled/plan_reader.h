#pragma once
// One plan of one teammate's machine read as a display row: whom its waits
// wait on, the row with its progress and state lines, and the clause that
// names what a plan waits on. Shared by the team page's plans section and
// the plan detail.
//
// Pure; safe for concurrent use.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time.h"
#include "team/pulled/gone.h"
#include "team/summary.h"
#include "wire/team_sections.h"
#include "wire/topics_team.h"

namespace kesh::team {

// A live row whose machine last reported longer ago than this says how old it is.
inline constexpr Duration kAsOfAfter = std::chrono::minutes(2);

// Whom a plan's wait waits on: for a task wait the addressee of the first
// of the machine's questions on that task (empty when none), for any other
// the plan's owner. Borrowed from its arguments.
std::string_view waitWho(const SummaryPlanWait& w, std::string_view owner,
                         const std::vector<SummaryQuestion>& questions);

// A plan still sent or taken from the gone list.
struct sourcedPlan {
  gonePlan plan;
  bool gone = false;
  // A row still sent borrows its plan and its machine's questions from the
  // board for the page build instead of a copy of each per row; null: the
  // ones in plan (a gone row's own).
  const SummaryPlan* sent = nullptr;
  const std::vector<SummaryQuestion>* asked = nullptr;
  // The addressee of the first of those questions on each task, when the
  // build indexed them; null: the questions are read in order.
  const std::unordered_map<std::string_view, std::string_view>* addressees = nullptr;
  const SummaryPlan& row() const { return sent != nullptr ? *sent : plan.row; }
  const std::vector<SummaryQuestion>& questions() const {
    return asked != nullptr ? *asked : plan.questions;
  }
};

// Turns one plan of one teammate's machine into a display row.
struct planReader {
  std::string login;  // this person
  Time now;
  std::map<std::string, std::string> names;  // login to first name
  // The first name of a login, else the login itself.
  std::string nameOf(std::string_view who) const;
  // The row, and the plan's waits that wait on this person.
  std::pair<wire::TeamPlanRow, std::vector<SummaryPlanWait>> row(const sourcedPlan& sp) const;
};

// "3 of 5 steps done".
std::string PlanProgress(const wire::PlanCounts& c);
// "in motion", "done 3 h ago", or the state itself.
std::string PlanRowStateLine(std::string_view state, const std::optional<Time>& ended, Time now);
// "a step", "a gate", "2 gates", "3 things".
std::string kindsClause(const std::vector<std::string>& kinds);

}  // namespace kesh::team
