#pragma once
// What in a plan waits on the owner right now, who works on its steps, the
// walk over its open gate questions, the questions to the owner that came
// from plan gates or exploration rounds, and where a live run stands in the
// plan it declared.
//
// Pure functions of their arguments; safe from any thread.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/plans/plan_rows.h"
#include "wire/questions.h"
#include "wire/run_records.h"
#include "wire/plans/topics_explorations.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"
#include "work/core/plan_derive.h"
#include "work/core/standing.h"

namespace kesh::planview {

// The first part marked now and not yet done or stated of a live run's
// readable, unfinished plan: its key, or "part <n> of <total>" for a
// numbered key; empty otherwise.
std::string runPosition(const wire::Run& run);

using GateFn = std::function<void(const work::HumanRequest& question, const work::StepView& step)>;
using StepFn = std::function<void(const work::StepView& step)>;

// own: the plan's set-in-motion gate first (a synthetic one for a draft
// gate); then every live step, ended ones only for a launch whose question
// is still open. other may be empty.
void planGateWalk(bool own, const GateFn& gate, const StepFn& other, const work::PlanView& view);
// None unless the plan is in motion.
std::vector<wire::PlanWaiting> planWaiting(bool coordinated, const work::PlanView& view);
wire::PlanWaiting questionRow(const work::HumanRequest& question, std::string_view kind,
                              const work::StepView& step);
std::optional<wire::Question> stepQuestion(const work::StepView& step);
// "an unbound session" becomes empty.
std::string askingSession(std::string_view session);

struct gateAsk {
  std::string words;
  bool bySession = false;  // every question of the session counts
};
struct gateAsks {
  std::map<std::string, std::vector<gateAsk>> bySession;
  // Whether the session's asks account for a question of these words.
  bool accounts(const std::string& session, std::string_view words) const;
};

// None when both topics are absent.
std::optional<gateAsks> planAskers(const wire::Plans* plans, const wire::Explorations* explorations);
gateAsks countedGateAsks(const std::vector<work::PlanView>& views);
// Equal once white-space runs are one space, without regard to case.
bool sameAskWords(std::string_view a, std::string_view b);

struct workingTask {
  std::string agent;
  const wire::WorkTask* task = nullptr;  // into the work record given
};
struct workingIndex {
  std::map<std::string, workingTask> tasks;
  std::map<std::string, work::WorkingRun> byTask;
  std::map<std::string, Time> asked;  // earliest open question per task
  // The working entries of the view's steps in hand.
  std::vector<wire::PlanWorking> working(const work::PlanView& view) const;
};
// work may be null; it must outlive the index. With only, the tasks indexed
// are those it names.
workingIndex newWorkingIndex(const wire::Work* work, std::map<std::string, work::WorkingRun> by_task,
                             const std::set<std::string_view>* only = nullptr);
std::string laneOrAgent(std::string_view agent, std::string_view lane);
std::string workingLine(const std::vector<wire::PlanWorking>& entries);

}  // namespace kesh::planview
