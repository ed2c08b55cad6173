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
#include "team/page/topic_inputs.h"
#include "team/state.h"
#include "team/summary.h"
#include "wire/team_sections.h"
#include "wire/topics_team.h"

namespace kesh::team {

// One plan as drawn from one machine, still sent or gone.
struct gonePlan {
  SummaryPlan row;
  std::string login;
  std::string name;     // the teammate's name, else the login
  std::string machine;  // the machine id on the board
  std::string mac;      // the machine's label, else its name
  Time at;              // when the board received that machine's summary
  std::vector<SummaryQuestion> questions;
  Time gone_at;  // when the plan stopped being sent; zero while it is sent
  friend bool operator==(const gonePlan&, const gonePlan&) = default;
};

// The person's summary for the freshest machine, else the machine's own
// admitted report; null for none. Borrowed from p.
const Summary* machineSummary(const BoardPerson& p, const BoardMachine& m);
// The machine's presence is "offline", or it is not the freshest and ref
// lies more than a day after its last report.
bool macOffline(const BoardMachine& m, Time ref);

// Whom a plan's wait waits on: for a task wait the addressee of the first
// of the machine's questions on that task (empty when none), for any other
// the plan's owner. Borrowed from its arguments.
std::string_view waitWho(const SummaryPlanWait& w, std::string_view owner,
                         const std::vector<SummaryQuestion>& questions);

// Rows kept, in order; one added to not_shown per row or wait held back.
std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown);
// admitPlans in place: the kept rows stay, in order, trimmed.
void keepAdmittedPlans(std::vector<SummaryPlan>& rows, int64_t& not_shown);
// A summary holding only the admitted plans of the raw report; none when it
// does not read as a summary.
std::optional<Summary> offlinePlans(std::string_view raw);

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
