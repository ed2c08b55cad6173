#include "plantool/plan_start.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "selfreport/nudges.h"
#include "work/core/requests.h"
#include "worktool/filing.h"
#include "worktool/texts.h"

namespace kesh::plantool {

namespace {

int64_t liveTaskSteps(const work::PlanView& v) {
  int64_t n = 0;
  for (const work::StepView& s : v.Steps) n += s.Step.Kind == "task" && !s.Step.RemovedAt ? 1 : 0;
  return n;
}

// The close task of the newest "paused" event of the step; none when that
// event names none, or there is no such event.
std::optional<std::string> pausedCloseTask(const work::PlanView& v, std::string_view key) {
  for (auto it = v.Events.rbegin(); it != v.Events.rend(); ++it) {
    if (it->Kind != "paused") continue;
    auto step = it->Data.find("step");
    if (step == it->Data.end()) continue;
    Result<std::string> s = json::Decode<std::string>(step->second.bytes);
    if (!s || *s != key) continue;
    auto close = it->Data.find("close_task");
    if (close == it->Data.end()) return std::nullopt;
    Result<std::string> c = json::Decode<std::string>(close->second.bytes);
    if (!c) return std::nullopt;
    return *c;
  }
  return std::nullopt;
}

}  // namespace

Duration planToolStartBudget(const work::PlanView& view) {
  return (liveTaskSteps(view) + 1) * planToolStepBudget;
}

work::PlanFiler planToolFiler(const config::Config& cfg, work::Store& store, const worktool::WorkCaller& caller) {
  return [cfg, &store, &caller](const Context& ctx, work::Draft d) -> Result<work::Task> {
    auto [fctx, cancel] = WithTimeout(ctx, planToolStepBudget);
    worktool::filedDraft f = worktool::fileDraft(fctx, cfg, store, caller, std::move(d));
    cancel();
    if (!f.failed && f.outcome.Task) return *f.outcome.Task;
    if (f.outcome.Pause) return Fail(work::MakePause(f.outcome.Pause->Sentence, f.outcome.Pause->CloseTask));
    if (f.outcome.Err) return Fail(*f.outcome.Err);
    return Fail(MakeRefusal(f.reply));
  };
}

std::string planToolStepsWithTasks(const work::PlanView& view, const std::vector<std::string>& ids) {
  std::vector<std::string> items;
  items.reserve(ids.size());
  for (const std::string& id : ids) {
    const work::StepID split = work::SplitStepID(id);
    const auto [step, found] = view.Step(split.key);
    const std::string task = found ? step.StepTaskID() : std::string();
    items.push_back(task.empty() ? id : id + " → " + task);
  }
  return Join(items, ", ");
}

std::string planToolStartedText(std::string_view plan, int64_t total, const work::Started& st,
                                const std::optional<Error>& err) {
  std::string out;
  if (!st.Plan.Plan.ID.empty() && st.Plan.Plan.State == "in_motion") out += std::string(plan) + " is in motion. ";
  out += fmt::format("Filed {} of {} task steps", st.Filed.size() + st.Replayed.size(), total);
  if (!st.Filed.empty()) out += "; new: " + planToolStepsWithTasks(st.Plan, st.Filed);
  if (!st.Replayed.empty()) out += "; already filed (replayed, no twin): " + planToolStepsWithTasks(st.Plan, st.Replayed);
  out += ".";
  for (const std::string& id : st.Paused) {
    const work::StepID split = work::SplitStepID(id);
    const std::string key = split.ok ? split.key : std::string();
    const std::optional<std::string> close = pausedCloseTask(st.Plan, key);
    out += "\n" + id + " was NOT filed: the related-work check paused it";
    if (close) out += " as likely the same work as " + *close;
    const std::string task = close ? *close : std::string("T-n");
    out += fmt::format(
        ". The steps after it are filed waiting on it. Ask your owner, then either `amend` with key {}, task {} and "
        "their words to point the step at that task, or `amend` with key {}, separate_from [{}], separate_reason and "
        "their words to file it separately — then `start` again.",
        Quote(key), Quote(task), Quote(key), Quote(task));
  }
  if (!st.Stopped.empty()) {
    out += "\nThe loop stopped: " + st.Stopped;
    if (!st.Stopped.ends_with(".")) out += ".";
    out += " Running `start` again continues from that step.";
  }
  if (err) out += " (" + worktool::workErrorText(*err) + ")";
  if (!st.Paused.empty()) return out;
  const std::string ordering = selfreport::JoinNudges(work::OrderingWords(st.Plan));
  return selfreport::JoinNudges({out, ordering});
}

planToolReply planToolStart(const Context& ctx, const config::Config& cfg, work::Store& store,
                            work::PlanStore& view, const worktool::WorkCaller& caller, const work::PlanView& plan) {
  std::vector<std::string> roster;
  if (caller.repos) roster = caller.repositories().LanesIn(plan.Plan.Repository);
  work::Started st;
  Status done = view.StartPlan(
      ctx, work::StartPlanReq{plan.Plan.ID, caller.Session, caller.Agent, roster, planToolFiler(cfg, store, caller)},
      st);
  const bool wrote = st.Wrote || !st.Filed.empty();
  std::optional<Error> err;
  if (!done) err = done.error();
  if (err && st.Stopped.empty()) return {worktool::workErrorText(*err), true, wrote};
  return {planToolStartedText(plan.Plan.ID, liveTaskSteps(plan), st, err), err.has_value(), wrote};
}

}  // namespace kesh::plantool
