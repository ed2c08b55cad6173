#include "work/plan_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strconv.h"
#include "store/db.h"
#include "base/strings.h"
#include "work/additive.h"
#include "work/repository.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/records.h"

namespace kesh::work {

namespace {

// The plan's rows, read once per memo; none on a file without the tables.
Result<const PlanMemo::planRows*> planOf(store::Db& q, PlanMemo& memo, std::string_view plan) {
  if (auto it = memo.plans.find(plan); it != memo.plans.end()) return &it->second;
  const std::string what = fmt::format("work: reading {}", plan);
  PlanMemo::planRows rows;
  {
    auto st = q.Prepare(
        "SELECT plan_id, key, kind, title, COALESCE(task_id, ''), removed_at IS NOT NULL FROM plan_steps "
        "WHERE plan_id = ?");
    if (!st && !noSuchTable(st.error())) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    if (st) {
      st->Bind(1, plan);
      for (;;) {
        auto row = st->Step();
        if (!row) {
          if (noSuchTable(row.error())) break;
          return ::kesh::Fail(Wrap(std::move(row).error(), what));
        }
        if (!*row) break;
        PlanStep p{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Int64(5) != 0};
        std::string key = p.Key;
        rows.steps.emplace(std::move(key), std::move(p));
      }
    }
  }
  {
    auto st = q.Prepare("SELECT step_key, after_key FROM plan_edges WHERE plan_id = ? ORDER BY step_key, after_key");
    if (!st && !noSuchTable(st.error())) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    if (st) {
      st->Bind(1, plan);
      for (;;) {
        auto row = st->Step();
        if (!row) {
          if (noSuchTable(row.error())) break;
          return ::kesh::Fail(Wrap(std::move(row).error(), what));
        }
        if (!*row) break;
        rows.after[st->Text(0)].push_back(st->Text(1));
      }
    }
  }
  auto [it, _] = memo.plans.emplace(std::string(plan), std::move(rows));
  return &it->second;
}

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

Result<Plan> loadPlanRow(store::Db& q, std::string_view id) {
  const std::string what = fmt::format("work: reading plan {}", id);
  auto st = q.Prepare("SELECT id, title, state, COALESCE(repository, '') FROM plans WHERE id = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  if (!*row) return ::kesh::Fail(MakeRefusal(fmt::format("there is no plan {}.", id)));
  return Plan{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
}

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

Result<std::optional<PlanStep>> planStepOf(store::Db& q, std::string_view task) {
  const std::string what = fmt::format("work: reading the plan steps of [{}]", task);
  // The plan number is the id from its third character on.
  auto st = q.Prepare(
      "SELECT s.plan_id, s.key, s.kind, s.title, COALESCE(s.task_id, '') FROM plan_steps AS s LEFT JOIN plans AS p "
      "ON p.id = s.plan_id WHERE s.task_id = ? AND s.removed_at IS NULL ORDER BY "
      "(COALESCE(p.state, '') <> 'in_motion'), CAST(substr(s.plan_id, 3) AS INTEGER), s.plan_id, s.key LIMIT 1");
  if (!st) {
    if (noSuchTable(st.error())) return std::optional<PlanStep>();
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  auto row = st->Step();
  if (!row) {
    if (noSuchTable(row.error())) return std::optional<PlanStep>();
    return ::kesh::Fail(Wrap(std::move(row).error(), what));
  }
  if (!*row) return std::optional<PlanStep>();
  return std::optional<PlanStep>(PlanStep{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), false});
}

Result<PlanStep> liveStep(store::Db& q, std::string_view plan, std::string_view key) {
  const std::string what = fmt::format("work: reading {}/{}", plan, key);
  auto st = q.Prepare(
      "SELECT plan_id, key, kind, title, COALESCE(task_id, ''), removed_at IS NOT NULL FROM plan_steps WHERE "
      "plan_id = ? AND key = ?");
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, plan);
  st->Bind(2, key);
  auto row = st->Step();
  if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
  if (!*row || st->Int64(5) != 0)
    return ::kesh::Fail(MakeRefusal(fmt::format("{} has no step {}.", plan, Quote(key))));
  return PlanStep{st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), false};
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

Result<std::pair<StepView, bool>> stepViewOf(store::Db& q, PlanMemo& memo, std::string_view step) {
  const StepID id = SplitStepID(step);
  if (!id.ok) return std::pair<StepView, bool>{};
  KESH_ASSIGN_OR_RETURN(const PlanMemo::planRows* rows, planOf(q, memo, id.plan));
  auto it = rows->steps.find(id.key);
  if (it == rows->steps.end() || it->second.Removed) return std::pair<StepView, bool>{};
  StepView v;
  v.Kind = it->second.Kind;
  v.TaskID = it->second.TaskID;
  if (!v.TaskID.empty()) {
    KESH_ASSIGN_OR_RETURN(v.State, taskState(q, v.TaskID, fmt::format("work: reading {}", id.plan)));
    v.Ended = IsEndedState(v.State);
  }
  return std::pair<StepView, bool>{std::move(v), true};
}

Result<Reached> waitsOn(const Context& /*ctx*/, store::Db& q, PlanMemo& memo, const std::vector<std::string>& steps,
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
    KESH_ASSIGN_OR_RETURN(auto view, stepViewOf(q, memo, s));
    if (!view.second || view.first.Ended) continue;
    out.Steps.insert(s);
    const StepID id = SplitStepID(s);
    KESH_ASSIGN_OR_RETURN(const PlanMemo::planRows* rows, planOf(q, memo, id.plan));
    if (auto it = rows->after.find(id.key); it != rows->after.end()) {
      for (const std::string& k : it->second) stepQueue.push_back(id.plan + "/" + k);
    }
    if (!view.first.TaskID.empty()) taskQueue.push_back(view.first.TaskID);
  }
  return out;
}

}  // namespace kesh::work
