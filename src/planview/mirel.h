#pragma once
// The project manager's lane: which of mirel's sessions draft, amend or
// wait on which plan, one summary fold per repository where it worked, the
// plans it amends or waits on for the plans topic, and one workspace's
// mirel line.
//
// Pure functions of borrowed inputs, run inside the build under the
// engine's main lock; every pointer given must outlive the call. The
// callbacks an input carries are called on the caller's thread.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "planview/waiting.h"
#include "registry/model.h"
#include "wire/plans/plan_rows.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_sessions.h"
#include "wire/topics_workspaces.h"
#include "work/core/plan_derive.h"

namespace kesh::planview {

// The project manager's icon: path data, view box and where it came from.
struct mirelMark {
  std::string D;
  std::string ViewBox;
  std::string Source;  // "icon", "bundled" or "placeholder"; "" for none
  friend bool operator==(const mirelMark&, const mirelMark&) = default;
};

// Repository key to its own icon, and the mark of every other repository.
struct mirelMarks {
  std::map<std::string, mirelMark> ByRepository;
  mirelMark Fallback;
  friend bool operator==(const mirelMarks&, const mirelMarks&) = default;
};

// The owner's grade of a session (0 none … 3 asking the owner, 4 working).
using MirelGradeFn = std::function<int(const wire::Session& s)>;

struct mirelInputs {
  const std::vector<work::PlanView>* views = nullptr;  // null: none
  bool plansRead = false;  // read, and without a note
  const std::vector<wire::Session>* sessions = nullptr;  // null: none
  std::function<bool(const std::string& session)> live;  // empty: no end time
  Time now{};
  const TimeZone* loc = nullptr;  // null: UTC
  const mirelMarks* marks = nullptr;  // null: no marks
  const registry::State* reg = nullptr;  // null: no registry
  // Sessions with an open board question, neither answered nor lost.
  const std::set<std::string, std::less<>>* asked = nullptr;
  MirelGradeFn grade;  // empty: every session grades 1
};

struct mirelBuild {
  wire::Mirel topic;
  std::map<std::string, std::vector<wire::PlanWorking>, std::less<>> working;  // plan id
  std::set<std::string, std::less<>> waits;  // plan ids
  Time next{};  // zero: the clock alone changes nothing
};

struct mirelTie {
  wire::MirelTie pub;
  Time at{};
  int rank = 0;  // 0 drafted or drafting, 1 amending, 2 asked
  std::string repository;
  bool inMotion = false;
  bool done = false;  // in motion with every step done
  std::string question;  // the trimmed gate question, for "asked"
};

// One thing the project manager did, for the folds.
struct mirelAct {
  std::string session;
  std::string repository;
  Time at{};
  std::string words;
};

struct mirelTies {
  std::map<std::string, mirelTie, std::less<>> bySession;
  std::set<std::string, std::less<>> writers;  // drafted or amended a plan
  std::vector<mirelAct> acts;
  gateAsks asks;
};

struct mirelRow {
  wire::MirelSession pub;
  mirelTie tie;
  Time at{};  // the row's time
  bool working = false;
  bool unread = false;  // the plans were not read
  std::string blockedWords;  // the question the session's own status carries
};

// The topic, the amending sessions as workers of their plans, the plans an
// amending session waits on the owner for, and the next clock flip.
mirelBuild mirelOf(const mirelInputs& in);

// Each session's latest event over the views, at equal times asked before
// amending before drafting; the writers; the acts; the gate asks.
mirelTies mirelTiesOf(const std::vector<work::PlanView>& views);
// One session's row; gate is its first gate question (may be empty).
mirelRow mirelRowOf(const wire::Session& s, const mirelTie& tie, std::string_view gate,
                    const std::function<bool(const std::string&)>& live, bool plansRead, const MirelGradeFn& grade);
std::string mirelTieWords(const mirelRow& row);
// What the tied session did: "drafted P-2", "asked on P-3", "nothing filed".
std::string mirelDid(const mirelTie& tie);
std::string mirelLine(const mirelRow& row);
// The fold of the rows that are live or waiting (others are skipped), over
// their tier, line and start; none without such a row.
std::optional<wire::WorkspaceMirel> mirelLiveFold(const std::vector<const wire::MirelSession*>& rows);
// One repository's fold over its kept rows and counted acts; next becomes
// the coming local midnight when the fold shows a row of today.
wire::MirelFold mirelFoldOf(std::string_view repository, const std::vector<const mirelRow*>& rows,
                            const std::vector<const mirelAct*>& acts, bool plansRead, Time now,
                            const TimeZone& loc, Time& next);
// t lies within the local calendar day of now.
bool sameMirelDay(Time t, Time now, const TimeZone& loc);
// The start of the local day after now's.
Time mirelNextDay(Time now, const TimeZone& loc);
// A workspace's line over its member repositories; none without a topic.
std::optional<wire::WorkspaceMirel> mirelWorkspaceLine(const wire::Mirel* topic,
                                                       const std::vector<std::string>& members);

}  // namespace kesh::planview
