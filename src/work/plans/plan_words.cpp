#include "work/plans/plan_words.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "base/strings.h"
#include "work/plans/plans.h"

namespace kesh::work {
namespace {

constexpr std::string_view kDash = " \u2014 ";

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool agrees(std::string_view word, std::string_view state) {
  if (word == "done") return state == "completed";
  if (word == "paused" || word == "not started" || word == "ready again") return state == "ready";
  if (word == "in hand") return state == "active" || state == "ready";
  if (word == "waiting on you") return state == "waiting_for_human";
  return word == state;
}

bool liveTaskStep(const StepView& s) {
  return s.Step.Kind == "task" && !s.Step.RemovedAt && !s.Ended && s.Task;
}

bool laneLive(const LaneLive& live, std::string_view lane, const PlanView& v) {
  std::string l = trimmed(lane);
  return !l.empty() && live && live(l, v.Plan.Repository);
}

const StepView* openStep(const PlanView& v) {
  for (const auto& s : v.Steps)
    if (!s.Ended && !s.Step.RemovedAt && !s.Next.empty()) return &s;
  return nullptr;
}

bool coordinatedLaunch(const PlanView& v, const StepView& s, const Coordinated& coordinated) {
  return s.Step.Kind == "launch" && !trimmed(s.Step.Lane).empty() && coordinated && coordinated(v.Plan.ID);
}

}  // namespace

std::optional<StepView> PlanStartGate(const PlanView& view) {
  if (view.SetInMotion || !view.DraftGate) return view.SetInMotion;
  // A listing reads a draft's start question alone; its gate reads as the
  // full derivation would have it.
  const HumanRequest& q = *view.DraftGate;
  StepView s;
  s.ID = view.Plan.ID + "/set-in-motion";
  s.Step.Plan = view.Plan.ID;
  s.Step.Key = "set-in-motion";
  s.Step.Kind = "gate";
  s.Step.Question = q.Question;
  s.Step.RequestID = q.ID;
  (void)deriveGateState(s, std::make_shared<const HumanRequest>(q));
  return s;
}

const std::vector<std::string>& StepSizes() {
  static const std::vector<std::string> sizes = {"S", "M", "L", "XL"};
  return sizes;
}

std::string StepKindWord(const StepView& s) {
  if (s.State == "stopped" || s.State == "never started") return "stopped";
  if (s.Ended) return "done";
  const std::string& kind = s.Step.Kind;
  if (kind == "gate") {
    if (!s.Question) return "not_yet";
    return s.Question->AnsweredAt ? "failed" : "waiting_on_you";
  }
  if (kind == "task") {
    if (!s.Task) return "not_yet";
    if (s.Standing) {
      const auto& table = stepKindOfStanding();
      auto it = table.find(s.Standing->word);
      return it == table.end() ? "not_yet" : it->second;
    }
    const std::string& st = s.Task->State;
    if (st == "ready") return "ready";
    if (st == "active") return "in_hand";
    if (st == "failed" || st == "declined") return "failed";
    if (st == "folded") return "waits_mirel";
    if (st == "waiting_for_human") return "waiting_on_you";
    return "not_yet";
  }
  if (kind == "check") return s.Question && !s.Question->AnsweredAt ? "in_hand" : "not_yet";
  if (kind == "launch") return s.Ready ? "ready" : "not_yet";
  if (kind == "handoff") return s.Ready ? "waiting_on_you" : "not_yet";
  return "not_yet";
}

PlanView ApplyStandings(const PlanView& view, const std::map<std::string, Standing, std::less<>>& standings) {
  PlanView out = view;
  if (standings.empty()) return out;
  for (auto& s : out.Steps) {
    if (s.Step.Kind != "task" || s.Step.RemovedAt || !s.Task) continue;
    auto it = standings.find(s.StepTaskIDView());
    if (it == standings.end()) continue;
    const Standing& st = it->second;
    if (!agrees(st.word, s.Task->State)) continue;
    if (!st.basis.empty() && st.basis != s.Task->LastAttempt) continue;
    s.Standing = st;
    const std::string word = StepKindWord(s);
    if (!st.line.empty() && (word == "paused" || (word == "in_hand" && st.waits_on == "run"))) s.State = st.line;
  }
  return out;
}

NextTask NextTaskStep(const PlanView& view, const LaneLive& live) {
  for (const auto& s : view.Steps) {
    if (!liveTaskStep(s) || StepKindWord(s) != "ready") continue;
    if (!trimmed(s.Step.Lane).empty() && !laneLive(live, s.Step.Lane, view)) return {s, false, true};
  }
  for (const auto& s : view.Steps) {
    if (!liveTaskStep(s)) continue;
    const std::string word = StepKindWord(s);
    const bool pausedOnOthers =
        word == "paused" && s.Standing && s.Standing->waits_on != "pr" && s.Standing->waits_on != "you";
    if (word == "ready" || word == "in_hand" || pausedOnOthers) return {s, laneLive(live, s.Step.Lane, view), true};
  }
  return {};
}

std::string stepCommand(const StepView& s) {
  const std::string& kind = s.Step.Kind;
  if (kind == "gate") return "kesh plan answer " + s.ID + " approve";
  if (kind == "launch") {
    std::string lane = trimmed(s.Step.Lane);
    return lane.empty() ? "" : "kesh run " + lane;
  }
  if (kind == "handoff") return "kesh plan supply " + s.ID + " <path-or-link>";
  return "";
}

std::pair<std::string, std::string> planNextTask(const PlanView& view, const LaneLive& live) {
  NextTask n = NextTaskStep(view, live);
  if (n.Found) {
    const StepView& s = n.Step;
    const std::string word = StepKindWord(s);
    if (word == "paused") return {"the coordinator" + std::string(kDash) + s.StepTaskID() +
                                      " (paused, handed off with a checkpoint)", ""};
    const std::string lane = trimmed(s.Step.Lane);
    std::string sentence = (lane.empty() ? std::string("nobody yet") : s.Step.Lane) + std::string(kDash) +
                           s.StepTaskID() + " (" + s.State + ")";
    std::string command = word == "ready" && !n.Live && !lane.empty() ? "kesh run " + lane : "";
    return {std::move(sentence), std::move(command)};
  }
  if (view.Plan.State == "draft") {
    const std::optional<StepView> gate = PlanStartGate(view);
    if (!gate) return {"the project manager" + std::string(kDash) + "ask to start it", ""};
    if (gate->Ended) return {"the project manager" + std::string(kDash) + "start it", ""};
  }
  return {};
}

NextStep PlanNextStep(const PlanView& view, const LaneLive& live, const Coordinated& coordinated) {
  if (view.Plan.State == "stopped" || view.Done) return {};
  if (const std::optional<StepView> gate = PlanStartGate(view); gate && !gate->Next.empty())
    return {"you" + std::string(kDash) + gate->Next, stepCommand(*gate), *gate};
  const StepView* open = openStep(view);
  if (!open) {
    auto [sentence, command] = planNextTask(view, live);
    return {std::move(sentence), std::move(command), std::nullopt};
  }
  if (coordinatedLaunch(view, *open, coordinated)) {
    const std::string pr = PlanMainMerge(view, *open);
    if (!pr.empty())
      return {"you" + std::string(kDash) + "merge " + pr + ", " + view.Branch +
                  "'s pull request to main; the coordinator then starts " + trimmed(open->Step.Lane),
              "", std::nullopt};
    return {"the coordinator" + std::string(kDash) + open->Next, "", std::nullopt};
  }
  return {"you" + std::string(kDash) + open->Next, stepCommand(*open), *open};
}

std::string PlanMainMerge(const PlanView& view, const StepView& step) {
  if (step.Step.Kind == "launch" && trimmed(step.Step.Lane) == "hollin" && !view.Branch.empty() &&
      !view.BranchPR.empty())
    return view.BranchPR;
  return "";
}

std::string PlanOwedMerge(const PlanView& view, const Coordinated& coordinated) {
  if (view.Plan.State == "stopped" || view.Done) return "";
  if (view.SetInMotion && !view.SetInMotion->Next.empty()) return "";
  const StepView* open = openStep(view);
  if (!open || !coordinatedLaunch(view, *open, coordinated)) return "";
  return PlanMainMerge(view, *open);
}

}  // namespace kesh::work
