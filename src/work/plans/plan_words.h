#pragma once
// What a plan's steps read as for people and agents: each step's state
// word, the task standings laid on its task steps, what happens next and
// who does it, and the plan branch's merge owed before the coordinator can
// go on.
//
// Pure functions over a view the caller holds: no store, no lock; safe
// for concurrent use.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "work/core/plan_derive.h"
#include "work/core/standing.h"
#include "work/core/words.h"

namespace kesh::work {

// The sizes a step may have: S, M, L, XL.
const std::vector<std::string>& StepSizes();

// Whether a live session of the lane's agent works in the repository.
// Empty counts as not live.
using LaneLive = std::function<bool(std::string_view lane, std::string_view repository)>;
// Whether the coordinator runs the plan. Empty counts as no.
using Coordinated = std::function<bool(std::string_view plan)>;

// "stopped", "done", "failed", "waiting_on_you", "ready", "in_hand",
// "paused", "waits_mirel" or "not_yet".
std::string StepKindWord(const StepView& step);

// A copy of the view with the standings (by task id) laid on its task
// steps; a standing judged on another state or attempt is left off.
PlanView ApplyStandings(const PlanView& view, const std::map<std::string, Standing, std::less<>>& standings);

// The plan's start gate: the derived one, else, for a listed draft, the one
// its start question gives; absent when the plan has none.
std::optional<StepView> PlanStartGate(const PlanView& view);

// The task step to name next.
struct NextTask {
  StepView Step;
  bool Live = false;  // its lane's agent is live in the plan's repository
  bool Found = false;
};
NextTask NextTaskStep(const PlanView& view, const LaneLive& live);

// What happens next on a plan: the sentence, the command to run (may be
// empty) and the step it is about (absent when it is not the owner's).
struct NextStep {
  std::string Sentence;
  std::string Command;
  std::optional<StepView> Step;
};
NextStep PlanNextStep(const PlanView& view, const LaneLive& live, const Coordinated& coordinated);

// The plan branch's pull request to merge before the launch step, or empty.
std::string PlanMainMerge(const PlanView& view, const StepView& step);
// The pull request owed a merge before the coordinator goes on, or empty.
std::string PlanOwedMerge(const PlanView& view, const Coordinated& coordinated);

// The sentence and command from the plan's task steps.
std::pair<std::string, std::string> planNextTask(const PlanView& view, const LaneLive& live);
// The command that moves one step on, or empty.
std::string stepCommand(const StepView& step);

}  // namespace kesh::work
