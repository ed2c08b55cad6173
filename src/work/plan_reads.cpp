#include "work/plan_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "store/db.h"
#include "work/ids.h"
#include "base/strings.h"
#include "work/additive.h"
#include "work/repository.h"
#include "work/rows.h"
#include "work/stamp.h"

namespace kesh::work {

namespace {

// The task's state; empty when there is no such task.
Result<std::string> taskState(store::Db& q, std::string_view task, std::string_view what) {
  auto st = q.Prepare("SELECT state FROM tasks WHERE id = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, task);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  std::string state = *row ? st->Text(0) : std::string();
  st->Reset();
  return state;
}

}  // namespace

Status checkMovingPlanHere(std::string_view repository, std::string_view what, std::string_view verb,
                           const Plan& plan) {
  if (plan.State == "draft") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is a draft — {} only for a plan in motion.", plan.ID, what)));
  }
  if (plan.State == "stopped") {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
  }
  const std::string standing(TrimSpace(repository));
  if (!standing.empty() && !SameRepository(standing, plan.Repository)) {
    const std::vector<std::string> known = {plan.Repository, standing};
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is a plan of {}; this session stands in {}. Nothing was {}.",
                                                plan.ID, ShortRepositoryName(plan.Repository, known),
                                                ShortRepositoryName(standing, known), verb)));
  }
  return Ok();
}

Result<std::vector<HumanRequest>> answerOpenReturning(store::Db& tx, Time at, std::string_view condition,
                                                     const std::vector<std::string>& args, std::string_view words,
                                                     std::string_view session, std::string_view via,
                                                     std::string_view by) {
  const std::string sql = fmt::format(
      "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = ?, "
      "answer_options = '', answered_by = ? WHERE answer IS NULL AND ({}) RETURNING {}",
      condition, kRequestColumns);
  KESH_ASSIGN_OR_RETURN(store::Stmt st, tx.Prepare(sql));
  st.BindAll(words, stamp(at), via, via == "relay" ? session : std::string_view(), by);
  int i = 5;
  for (const std::string& a : args) st.Bind(++i, a);
  std::vector<HumanRequest> out;
  for (;;) {
    KESH_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    KESH_ASSIGN_OR_RETURN(HumanRequest q, scanRequest(st));
    out.push_back(std::move(q));
  }
  // RETURNING gives the rows in no promised order.
  std::sort(out.begin(), out.end(), [](const HumanRequest& a, const HumanRequest& b) { return a.ID < b.ID; });
  return out;
}

Result<std::optional<StepView>> liveStepViewOf(store::Db& q, deriveMemo* memo, std::string_view id) {
  KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, stepViewOf(q, memo, id));
  if (view && view->Step.RemovedAt) return std::optional<StepView>();
  return view;
}

Result<Reached> waitsOn(const Context& /*ctx*/, store::Db& q, deriveMemo* memo, const std::vector<std::string>& steps,
                        const std::vector<std::string>& tasks) {
  Reached out;
  std::vector<std::string> taskQueue(tasks.begin(), tasks.end());
  std::vector<std::string> stepQueue(steps.begin(), steps.end());
  std::set<std::string> seenTasks, seenSteps;
  while (!taskQueue.empty() || !stepQueue.empty()) {
    if (!taskQueue.empty()) {
      std::string t = std::move(taskQueue.back());
      taskQueue.pop_back();
      if (!seenTasks.insert(t).second) continue;
      const std::string what = fmt::format("work: reading {}'s blockers", t);
      KESH_ASSIGN_OR_RETURN(std::string state, taskState(q, t, what));
      if (state.empty() || IsEndedState(state)) continue;
      out.Tasks.insert(t);
      auto st = q.Prepare("SELECT blocked_by, blocked_by_kind FROM task_blocks WHERE task_id = ?");
      if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
      st->Bind(1, t);
      for (;;) {
        auto row = st->Step();
        if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
        if (!*row) break;
        (st->TextView(1) == "step" ? stepQueue : taskQueue).push_back(st->Text(0));
      }
      continue;
    }
    std::string s = std::move(stepQueue.back());
    stepQueue.pop_back();
    if (!seenSteps.insert(s).second) continue;
    KESH_ASSIGN_OR_RETURN(std::optional<StepView> view, liveStepViewOf(q, memo, s));
    if (!view || view->Ended) continue;
    out.Steps.insert(s);
    const StepID id = SplitStepID(s);
    for (const std::string& k : view->Step.After) stepQueue.push_back(id.plan + "/" + k);
    if (const std::string t = view->StepTaskID(); !t.empty()) taskQueue.push_back(t);
  }
  return out;
}

}  // namespace kesh::work
