#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/ids.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/core.h"

namespace kesh::work {

std::vector<std::string> trimAfters(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& k : keys) {
    const std::string_view t = TrimSpace(k);
    if (t.empty() || !seen.emplace(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

Result<StepView> PlanView::live(std::string_view key) const {
  auto [v, found] = Step(key);
  if (!found || v.Step.RemovedAt)
    return ::kesh::Fail(MakeRefusal(fmt::format("{} has no step {}.", Plan.ID, Quote(key))));
  return v;
}

std::vector<std::string> openBeforeIn(const PlanView& v, const PlanStep& step) {
  std::vector<std::string> out;
  for (const std::string& k : step.After) {
    auto [s, found] = v.Step(k);
    if (found && !s.Step.RemovedAt && !s.Ended) out.push_back(v.Plan.ID + "/" + k);
  }
  return out;
}

Result<std::vector<std::string>> openBefore(store::Db& q, std::string_view plan, const PlanStep& step) {
  if (step.After.empty()) return std::vector<std::string>{};
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(q, plan, nullptr));
  return openBeforeIn(v, step);
}

Status refuseInHand(std::string_view task, std::string_view state, std::string_view step,
                    const std::vector<std::string>& open) {
  if (open.empty() || (state != "active" && state != "waiting_for_human")) return Ok();
  return ::kesh::Fail(MakeRefusal(
      fmt::format("{} is already in hand — point a step at a task only before it is claimed, or put the step after it "
                  "({} waits on {}).",
                  task, step, fmt::join(open, ", "))));
}

Status refuseInescapable(const Context& ctx, store::Db& q, std::string_view task, std::string_view step,
                         const std::vector<std::string>& open) {
  deriveMemo memo;
  for (const std::string& id : open) {
    KESH_ASSIGN_OR_RETURN(Reached r, waitsOn(ctx, q, &memo, {id}, {}));
    if (!r.Tasks.count(std::string(task))) continue;
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} cannot come before {}: its ending depends on {}, so {} would wait on it forever.", id, step, task, task)));
  }
  return Ok();
}

Result<Reached> waitsOn(const Context&, store::Db& q, deriveMemo* memo, const std::vector<std::string>& steps,
                        const std::vector<std::string>& tasks) {
  memoRef m = memoOf(memo);
  Reached out;
  std::vector<std::string> stepStack(steps.begin(), steps.end());
  std::vector<std::string> taskStack(tasks.begin(), tasks.end());
  std::set<std::string> visited;
  while (!stepStack.empty() || !taskStack.empty()) {
    if (!stepStack.empty()) {
      const std::string s = std::move(stepStack.back());
      stepStack.pop_back();
      if (!visited.insert(s).second) continue;
      const StepID id = SplitStepID(s);
      if (!id.ok) continue;
      auto v = deriveView(q, id.plan, m.get());
      if (!v) {
        if (AsRefusal(v.error())) continue;
        return ::kesh::Fail(std::move(v).error());
      }
      auto [view, found] = v->Step(id.key);
      if (!found || view.Step.RemovedAt || view.Ended) continue;
      out.Steps.insert(s);
      for (const std::string& k : view.Step.After) stepStack.push_back(id.plan + "/" + k);
      if (const std::string t = view.StepTaskID(); !t.empty() && !out.Tasks.count(t)) taskStack.push_back(t);
      continue;
    }
    const std::string t = std::move(taskStack.back());
    taskStack.pop_back();
    if (out.Tasks.count(t)) continue;
    const std::string what = fmt::format("work: reading {}", t);
    KESH_ASSIGN_OR_RETURN(
        std::optional<std::string> state,
        store::FirstValue<std::string>(q, {"SELECT state FROM tasks WHERE id = ?", what}, t));
    if (!state || IsEndedState(*state)) continue;
    out.Tasks.insert(t);
    const std::string blockers = fmt::format("work: reading {}'s blockers", t);
    KESH_TRY(store::EachRow(
        q, {"SELECT blocked_by, blocked_by_kind FROM task_blocks WHERE task_id = ?", blockers},
        [&](const store::Stmt& row) {
          if (row.TextView(1) == "step")
            stepStack.push_back(row.Text(0));
          else if (!out.Tasks.count(row.Text(0)))
            taskStack.push_back(row.Text(0));
        },
        t));
  }
  return out;
}

Result<bool> waitOnSteps(const Context&, store::Db& tx, std::string_view task, std::string_view step,
                                 const std::vector<std::string>& open, std::string_view actor, Time now) {
  if (open.empty()) return false;
  std::vector<std::string> added;
  for (const std::string& id : open) {
    auto r = tx.Run(
        "INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) SELECT ?, ?, 'step' WHERE NOT EXISTS (SELECT "
        "1 FROM task_blocks WHERE task_id = ? AND blocked_by = ? AND blocked_by_kind = 'step')",
        task, id, task, id);
    if (!r)
      return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: recording that {} is blocked by {}", task, id)));
    if (*r > 0) added.push_back(id);
  }
  const std::string what = fmt::format("work: reading {}", task);
  std::string state, holder;
  KESH_ASSIGN_OR_RETURN(bool found,
                        store::FirstRow(
                            tx, {"SELECT state, reserved_for FROM tasks WHERE id = ?", what},
                            [&](const store::Stmt& row) {
                              state = row.Text(0);
                              holder = TrimSpace(row.TextView(1));
                            },
                            task));
  if (!found) return ::kesh::Fail(Wrap(Error(kErrNotFound), what));
  const bool moved = state == "ready";
  if (moved) KESH_TRY(setState(tx, task, "blocked", now));
  if (added.empty() && !moved) return false;
  const std::vector<std::string>& on = added.empty() ? open : added;
  EventData data{{"step", rawOf(std::string(step))}, {"waits_on", rawOf(on)}, {"from_state", rawOf(state)}};
  std::string sentence = fmt::format("{} points at this task, so it waits on {}, before it", step, fmt::join(on, ", "));
  if (moved) {
    data["to_state"] = rawOf(std::string("blocked"));
    sentence += "; it was ready and is now blocked";
    if (!holder.empty()) {
      data["hold_released_for"] = rawOf(holder);
      sentence += ", and the hold for " + holder + " was released";
    }
  }
  sentence += ".";
  data["sentence"] = rawOf(sentence);
  const std::string_view who = TrimSpace(actor).empty() ? std::string_view("an unbound session") : actor;
  KESH_TRY(appendEvent(tx, now, "waits_added", task, who, data));
  return true;
}

Result<std::string> laterStepBlocking(store::Db& tx, std::string_view plan, std::string_view key,
                                      std::string_view task) {
  KESH_ASSIGN_OR_RETURN(auto edges, loadPlanEdges(tx, plan));
  const BlockGraph order(edges.begin(), edges.end());
  auto blockers = queryAll<std::string>(
      tx, [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
      "SELECT blocked_by FROM task_blocks WHERE task_id = ? AND blocked_by_kind = 'step' ORDER BY blocked_by", task);
  if (!blockers)
    return ::kesh::Fail(Wrap(std::move(blockers).error(), fmt::format("work: reading {}'s step blockers", task)));
  std::sort(blockers->begin(), blockers->end());
  for (const std::string& b : *blockers) {
    const StepID id = SplitStepID(b);
    if (!id.ok || id.plan != plan) continue;
    // The blocker comes at or after the step when its order reaches it.
    if (id.key == key || reaches(order, id.key, key)) return b;
  }
  return std::string();
}

Result<releasedWaits> releaseWaits(const Core& s, store::Db& tx, std::string_view task, std::string_view blocker,
                                   const std::vector<std::string>& ids, std::string_view outcome,
                                   std::string_view note,
                                   const std::function<std::string(const std::vector<std::string>&)>& sentence,
                                   Time now) {
  releasedWaits out;
  if (TrimSpace(task).empty() || ids.empty()) return out;
  const std::string what = fmt::format("work: reading {}'s waits on {}", task, blocker);
  auto st = tx.PrepareUncached(fmt::format(
      "SELECT blocked_by FROM task_blocks WHERE task_id = ? AND blocked_by_kind = 'step' AND blocked_by IN ({}) "
      "ORDER BY blocked_by",
      inArgs(ids).first));
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
  st->Bind(1, task);
  for (size_t i = 0; i < ids.size(); ++i) st->Bind(static_cast<int>(i + 2), ids[i]);
  std::vector<std::string> found;
  KESH_TRY(store::EachRow(
      *st, [&](const store::Stmt& row) { found.push_back(row.Text(0)); }, what));
  auto* rows = &found;
  if (rows->empty()) return out;
  for (const std::string& b : *rows) {
    auto d = tx.Run("DELETE FROM task_blocks WHERE task_id = ? AND blocked_by = ? AND blocked_by_kind = 'step'", task,
                    b);
    if (!d) return ::kesh::Fail(Wrap(std::move(d).error(), fmt::format("work: taking {}'s waits off {}", b, task)));
  }
  out.Released = std::move(*rows);
  KESH_ASSIGN_OR_RETURN(Task t, loadTask(s, tx, task));
  if (t.State != "blocked" || !t.OpenBlockers.empty()) return out;
  KESH_TRY(setState(tx, task, "ready", now));
  EventData data{{"blocker", rawOf(std::string(blocker))},
                 {"outcome", rawOf(std::string(outcome))},
                 {"note", rawOf(std::string(note))},
                 {"sentence", rawOf(sentence ? sentence(out.Released) : std::string())},
                 {"blocker_kind", rawOf(std::string("step"))}};
  KESH_TRY(appendEvent(tx, now, "unblocked", task, blocker, data));
  out.Ready = true;
  return out;
}

std::optional<PlanView> viewBefore(store::Db& tx, std::string_view plan) {
  auto v = deriveView(tx, TrimSpace(plan), nullptr);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::vector<FrontChange> frontChanges(store::Db& tx, const std::optional<PlanView>& before, const PlanStep& step) {
  std::vector<FrontChange> out;
  if (!before) return out;
  auto after = deriveView(tx, step.Plan, nullptr);
  if (!after) return out;
  auto [now, inAfter] = after->Step(step.Key);
  auto [was, inBefore] = before->Step(step.Key);
  const std::string laneAfter = inAfter ? now.Step.Lane : step.Lane;
  const std::string laneBefore = inBefore ? was.Step.Lane : std::string();
  const std::vector<LaneFront> fronts = LanesAtFront(*after), previous = LanesAtFront(*before);
  auto find = [](const std::vector<LaneFront>& fs, std::string_view lane) -> const LaneFront* {
    for (const LaneFront& f : fs)
      if (f.Lane == lane) return &f;
    return nullptr;
  };
  std::vector<std::string> lanes;
  for (const std::string& lane : {laneAfter, laneBefore}) {
    if (TrimSpace(lane).empty() || std::find(lanes.begin(), lanes.end(), lane) != lanes.end()) continue;
    lanes.push_back(lane);
    FrontChange c;
    c.Lane = lane;
    c.WasCrowded = find(previous, lane) != nullptr;
    if (const LaneFront* f = find(fronts, lane)) {
      static_cast<LaneFront&>(c) = *f;
      c.Crowded = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

const std::map<std::string, std::string, std::less<>>& stepKindOfStanding() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"in hand", "in_hand"}, {"waiting on you", "waiting_on_you"}, {"paused", "paused"},
      {"not started", "ready"}, {"ready again", "ready"},         {"ready", "ready"},
      {"failed", "failed"},   {"folded", "waits_mirel"},         {"declined", "failed"},
  };
  return *table;
}

}  // namespace kesh::work
