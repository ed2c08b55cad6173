// Settling a plan step whose task was folded into another: freeing it, so
// that the steps after it take its place in the order, or letting it follow
// the task that survived the fold. Inside the amendment's transaction.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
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
#include "work/core/stamp.h"
#include "work/core/core.h"

namespace kesh::work {

namespace {

bool has(const std::vector<std::string>& list, std::string_view k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

// The plan's order as a settle reads it before it writes anything.
struct settleOrder {
  std::map<std::string, std::vector<std::string>> edges;  // every stored edge, removed steps' too
  std::vector<std::string> keys;                          // live steps, in the view's order
  std::vector<std::string> preds;                         // the settled step's live after-keys
};

// The step and the task its folded task survives in.
struct foldedStep {
  PlanStep step;
  std::string survivor;
};

// The entry check for both outcomes. It passes only a live task step whose task is in state
// "folded" and names the task it went into; a missing task row is refused in the same words as a
// task that was never folded.
Result<foldedStep> foldedStepTask(store::Db& tx, const Plan& plan, std::string_view key) {
  KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
  auto notFolded = [&] {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} does not wait on Mirel — settle is only for a step whose task was folded into another. Nothing changed.",
        step.ID())));
  };
  if (step.Kind != "task" || step.TaskID.empty()) return notFolded();
  const std::string what = fmt::format("work: reading {}", step.TaskID);
  std::string state, into;
  KESH_ASSIGN_OR_RETURN(
      bool found, store::FirstRow(
                      tx, {"SELECT state, COALESCE(folded_into, '') FROM tasks WHERE id = ?", what},
                      [&](const store::Stmt& row) {
                        state = row.Text(0);
                        into = TrimSpace(row.TextView(1));
                      },
                      step.TaskID));
  if (!found) return notFolded();
  if (state != "folded" || into.empty()) return notFolded();
  return foldedStep{std::move(step), into};
}

// Reads the order in full before a settle changes it. Edges come from the store and live keys from
// the derived view, because the stored edges can still name removed steps.
Result<settleOrder> readSettleOrder(store::Db& tx, const Plan& plan, const PlanStep& step) {
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan.ID, nullptr));
  settleOrder out;
  KESH_ASSIGN_OR_RETURN(out.edges, loadPlanEdges(tx, plan.ID));
  for (const StepView& sv : v.Steps)
    if (!sv.Step.RemovedAt) out.keys.push_back(sv.Step.Key);
  // Each edge list holds the keys its step comes after. Removed ones are dropped here, so they are
  // not handed on to the steps that follow.
  for (const std::string& k : out.edges[step.Key])
    if (has(out.keys, k)) out.preds.push_back(k);
  return out;
}

// Each node points at the steps it comes after, so reaches(graph, a, b) asks whether a comes after
// b, directly or through others.
BlockGraph storedGraph(const settleOrder& o) { return BlockGraph(o.edges.begin(), o.edges.end()); }

// Finds the live steps that name the settled step directly. Steps further down are not listed,
// since their own edges do not mention it and stay as they are.
std::vector<std::string> movedAfter(const settleOrder& o, const PlanStep& step) {
  std::vector<std::string> moved;
  for (const std::string& k : o.keys) {
    auto it = o.edges.find(k);
    if (it != o.edges.end() && has(it->second, step.Key)) moved.push_back(k);
  }
  return moved;
}

using circleRefusal = std::function<Error(std::string_view moved, std::string_view pred)>;

// Gives each moved step the carried keys as new predecessors, and returns one event for each step
// whose order changed. With A, then B, then C, settling B has moved {C} and carried {A}, so C
// gains an edge to A. The settled step itself is not removed here; the callers do that afterwards.
Result<std::vector<settleEvent>> carryOrder(const Context& ctx, const Core& s, store::Db& tx,
                                            const std::vector<std::string>& moved, std::string_view outcome,
                                            settleOrder& order, const std::vector<std::string>& carried,
                                            const Plan& plan, const PlanStep& settled, const stopWords& w,
                                            const circleRefusal& circle, Time at) {
  std::map<std::string, std::vector<std::string>> added;
  for (const std::string& m : moved) {
    for (const std::string& a : carried) {
      // Skips an edge from a step to itself, one that is already stored, and one already added in
      // this pass. A step left with nothing to add is not written below.
      if (a == m || has(order.edges[m], a) || has(added[m], a)) continue;
      added[m].push_back(a);
    }
  }
  // The order as it will stand, checked whole before anything is written.
  BlockGraph after;
  // The settled step is left out both as a node and as a predecessor, because it will be gone once
  // the settle is done. A path that runs only through it must not count as a circle.
  for (const auto& [k, list] : order.edges) {
    if (k == settled.Key) continue;
    for (const std::string& a : list)
      if (a != settled.Key) after[k].push_back(a);
  }
  for (const std::string& m : moved)
    for (const std::string& a : added[m]) after[m].push_back(a);
  // Dropping edges cannot close a circle, so only the added ones are tested. Adding a before m
  // closes one exactly when a already comes after m. The test runs on the graph with all additions
  // in it, so two new edges that close a circle together are caught too.
  for (const std::string& m : moved) {
    for (const std::string& a : added[m]) {
      if (a == m || reaches(after, a, m)) return ::kesh::Fail(circle(plan.ID + "/" + m, plan.ID + "/" + a));
    }
  }
  std::vector<settleEvent> out;
  const std::string note = w.note();
  for (const std::string& m : moved) {
    if (added[m].empty()) continue;
    PutEdgeReq req;
    req.Plan = plan.ID;
    req.Step = m;
    // The request carries the step's whole list, old keys first and then the new ones. The settled
    // step's key is still among the old ones, since its removal comes later.
    req.After = order.edges[m];
    req.After.insert(req.After.end(), added[m].begin(), added[m].end());
    req.Session = w.Session;
    OrderChange change;
    KESH_TRY(putEdgeTx(ctx, s, tx, req, true, note, at, change));
    // The event tells what putEdgeTx reports as changed, not what was asked for, and no change
    // means no event.
    if (change.Added.empty() && change.Removed.empty()) continue;
    out.push_back({"amended",
                   {{"what", rawOf(std::string("edge_added"))},
                    {"step", rawOf(m)},
                    {"after", rawOf(change.Added)},
                    {"settled", rawOf(std::string(outcome))}}});
  }
  return out;
}

// Takes the step out of the plan and lets its followers wait on its live predecessors instead. The
// outcome is a parameter because followTx also ends here when the survivor is completed, and the
// events then say "follow".
Result<std::vector<settleEvent>> freeTx(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                        const foldedStep& f, std::string_view outcome, const stopWords& w, Time at) {
  KESH_ASSIGN_OR_RETURN(settleOrder order, readSettleOrder(tx, plan, f.step));
  const std::vector<std::string> moved = movedAfter(order, f.step);
  const std::string id = f.step.ID();
  KESH_ASSIGN_OR_RETURN(
      std::vector<settleEvent> out,
      carryOrder(ctx, s, tx, moved, outcome, order, order.preds, plan, f.step, w,
                 [&](std::string_view m, std::string_view a) {
                   return MakeRefusal(fmt::format(
                       "{} cannot be settled: {} would come after {}, which already comes after it — a circle of "
                       "steps never starts. Ask your owner. Nothing changed.",
                       id, m, a));
                 },
                 at));
  // Removal comes after the new edges, since carryOrder must read the old order and may still
  // refuse. Its event is therefore last in the returned list.
  KESH_ASSIGN_OR_RETURN(removal removed, removeTx(ctx, s, tx, plan, f.step.Key, w, at));
  removed.Data["settled"] = rawOf(std::string(outcome));
  removed.Data["folded_into"] = rawOf(f.survivor);
  out.push_back({"step_removed", std::move(removed.Data)});
  return out;
}

// The reason is set between a colon and a full stop, so callers pass a clause without closing
// punctuation.
Error followRefusal(const PlanStep& step, std::string_view survivor, std::string_view reason) {
  return MakeRefusal(fmt::format("{} cannot follow {}: {}. Free the step instead, or ask your owner. Nothing changed.",
                            step.ID(), survivor, reason));
}

// Used when the survivor already has a live step in this plan. Two steps are not left for one
// task: the settled step is removed, and steps that waited on it wait on the survivor's step.
Result<std::vector<settleEvent>> followInPlan(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                              const foldedStep& f, std::string_view survivorStep,
                                              const stopWords& w, Time at) {
  KESH_ASSIGN_OR_RETURN(settleOrder order, readSettleOrder(tx, plan, f.step));
  const BlockGraph stored = storedGraph(order);
  std::vector<std::string> moved;
  for (const std::string& k : movedAfter(order, f.step))
    if (k != survivorStep && !reaches(stored, k, survivorStep)) moved.push_back(k);
  // The survivor's step leads the list and is not repeated when it is also a predecessor. With
  // predecessors {A, S} and survivor step S, carried becomes {S, A}.
  std::vector<std::string> carried{std::string(survivorStep)};
  for (const std::string& p : order.preds)
    if (!has(carried, p)) carried.push_back(p);
  // A refusal arises, for example, when C waits on the settled step B and the survivor's step S
  // waits on C. C is moved and would come after S, but S already reaches C, so the settle ends
  // before any edge is written.
  KESH_ASSIGN_OR_RETURN(
      std::vector<settleEvent> out,
      carryOrder(ctx, s, tx, moved, "follow", order, carried, plan, f.step, w,
                 [&](std::string_view m, std::string_view a) {
                   return followRefusal(
                       f.step, f.survivor,
                       fmt::format("{} would come after {}, which already comes after it — a circle of steps never "
                                   "starts",
                                   m, a));
                 },
                 at));
  KESH_ASSIGN_OR_RETURN(removal removed, removeTx(ctx, s, tx, plan, f.step.Key, w, at));
  removed.Data["settled"] = rawOf(std::string("follow"));
  removed.Data["folded_into"] = rawOf(f.survivor);
  removed.Data["survivor_step"] = rawOf(std::string(survivorStep));
  // The followers' keys are put on the removal event only when there are any.
  if (!moved.empty()) removed.Data["moved"] = rawOf(moved);
  out.push_back({"step_removed", std::move(removed.Data)});
  return out;
}

// Used when no live step points at the survivor. The settled step keeps its key and its place in
// the order and is pointed at the surviving task, after a check that this task does not itself
// wait on the step or on one that comes after it.
Result<std::vector<settleEvent>> followOutside(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                               const foldedStep& f, const stopWords& w, Time at) {
  KESH_ASSIGN_OR_RETURN(auto edges, loadPlanEdges(tx, plan.ID));
  const BlockGraph stored(edges.begin(), edges.end());
  deriveMemo memo;
  // The walk starts from the survivor alone and gathers the steps and open tasks it waits on,
  // directly or through others, across plans.
  KESH_ASSIGN_OR_RETURN(Reached waits, waitsOn(ctx, tx, &memo, {}, {f.survivor}));
  // waitsOn includes the tasks it was given when they are open, and the survivor does not wait on
  // itself.
  waits.Tasks.erase(f.survivor);
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan.ID, nullptr));
  const std::string id = f.step.ID();
  // A wait on a later step is a wait on this one too, so the later steps are
  // looked at first: the sentence then names the step that comes after.
  for (const bool selfPass : {false, true}) {
    for (const StepView& sv : v.Steps) {
      if (sv.Step.RemovedAt) continue;
      const bool self = sv.Step.Key == f.step.Key;
      // The first pass takes only steps that come after the settled one, the second only the
      // settled step itself.
      if (self != selfPass || (!self && !reaches(stored, sv.Step.Key, f.step.Key))) continue;
      // A wait can be on the step by its id or on the task the step points at. Say the survivor
      // waits on C and C comes after B: pointing B at the survivor would leave B waiting on the
      // survivor, the survivor on C and C on B. The task test is left out for the settled step,
      // whose task is still the folded one.
      if (waits.Steps.contains(sv.Step.ID()) ||
          (!self && !sv.Step.TaskID.empty() && waits.Tasks.contains(sv.Step.TaskID))) {
        return ::kesh::Fail(followRefusal(
            f.step, f.survivor,
            fmt::format("{} already waits on {}, which comes after {} — following would make a circle", f.survivor,
                        sv.Step.ID(), id)));
      }
    }
  }
  // The old pointer is emptied first, and putStepTx then sets the new one through the ordinary
  // step edit.
  auto cleared = tx.Run("UPDATE plan_steps SET task_id = NULL, updated_at = ? WHERE plan_id = ? AND key = ?",
                        stamp(at), plan.ID, f.step.Key);
  if (!cleared) return ::kesh::Fail(Wrap(std::move(cleared).error(), fmt::format("work: settling {}", id)));
  PutStepReq req;
  req.Plan = plan.ID;
  req.Key = f.step.Key;
  req.Task = f.survivor;
  req.Session = w.Session;
  KESH_ASSIGN_OR_RETURN(putStepResult put, putStepTx(ctx, s, tx, req, std::nullopt, true, at));
  (void)put;
  // The folded task's id comes from the step as read before the update above, so the event still
  // tells which task was replaced.
  return std::vector<settleEvent>{{"amended",
                                   {{"what", rawOf(std::string("step_edited"))},
                                    {"step", rawOf(f.step.Key)},
                                    {"task", rawOf(f.survivor)},
                                    {"old_task", rawOf(f.step.TaskID)},
                                    {"settled", rawOf(std::string("follow"))}}}};
}

// Chooses how to follow by what became of the survivor. A failed, declined or folded one is
// refused, a completed one frees the step, and otherwise the choice depends on whether a live step
// already points at it.
Result<std::vector<settleEvent>> followTx(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                          const foldedStep& f, const stopWords& w, Time at) {
  KESH_ASSIGN_OR_RETURN(Task survivor, loadTask(s, tx, f.survivor));
  if (survivor.State == "failed" || survivor.State == "declined")
    return ::kesh::Fail(followRefusal(f.step, f.survivor, fmt::format("{} {}", f.survivor, survivor.State)));
  // A chain of folds is not walked: the refusal names the next task and leaves the decision to the
  // caller.
  if (survivor.State == "folded") {
    return ::kesh::Fail(followRefusal(f.step, f.survivor,
                                      fmt::format("{} was folded too, into {}", f.survivor, survivor.FoldedInto)));
  }
  // A completed survivor leaves nothing to wait for, so the followers go straight to the step's
  // predecessors.
  if (survivor.State == "completed") return freeTx(ctx, s, tx, plan, f, "follow", w, at);

  const std::string what = fmt::format("work: reading which step points at {}", f.survivor);
  // The comparison in ORDER BY sorts a step of this plan ahead of steps elsewhere. A result from
  // another plan therefore means that this plan has no live step for the survivor.
  KESH_ASSIGN_OR_RETURN(
      auto pointed, (store::FirstOf<std::pair<std::string, std::string>>(
                        tx,
                        {"SELECT plan_id, key FROM plan_steps WHERE task_id = ? AND removed_at IS "
                         "NULL ORDER BY plan_id = ? DESC, "
                         "position LIMIT 1",
                         what},
                        [](const store::Stmt& row) { return std::pair(row.Text(0), row.Text(1)); },
                        f.survivor, plan.ID)));
  if (pointed && pointed->first != plan.ID) {
    return ::kesh::Fail(followRefusal(
        f.step, f.survivor,
        fmt::format("{} is a step of another plan ({}/{})", f.survivor, pointed->first, pointed->second)));
  }
  if (pointed) return followInPlan(ctx, s, tx, plan, f, pointed->second, w, at);
  // Following would put the survivor behind whatever the step still waits on. That is refused only
  // when something is open and the task is already being worked on or waits for a human; a task
  // not yet in hand can still be held back.
  KESH_ASSIGN_OR_RETURN(std::vector<std::string> open, openBefore(tx, plan.ID, f.step));
  if (!open.empty() && (survivor.State == "active" || survivor.State == "waiting_for_human")) {
    return ::kesh::Fail(followRefusal(f.step, f.survivor,
                                      fmt::format("{} is already in hand while {} still waits on {} — it would be "
                                                  "held back mid-work",
                                                  f.survivor, f.step.ID(), fmt::join(open, ", "))));
  }
  return followOutside(ctx, s, tx, plan, f, w, at);
}

}  // namespace

// Makes only the first check, whether the step waits on a folded task. Ok does not promise that
// settleTx will succeed, since an unknown outcome, a circle or the survivor's state can still
// refuse there.
Status settleSortRefusal(const Context&, store::Db& tx, std::string_view key, std::string_view, const Plan& plan) {
  KESH_ASSIGN_OR_RETURN(foldedStep f, foldedStepTask(tx, plan, TrimSpace(key)));
  (void)f;
  return Ok();
}

Result<std::vector<settleEvent>> settleTx(const Context& ctx, Core& s, store::Db& tx, std::string_view key,
                                          std::string_view outcome, const Plan& plan, Time at, const stopWords& w) {
  const std::string k(TrimSpace(key));
  // Case and surrounding blanks do not matter, so " Free " is taken as "free". The refusal below
  // quotes the text as it was given.
  const std::string o = ToLower(TrimSpace(outcome));
  if (o != "follow" && o != "free") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("settle is {} or {} — {} is neither. Nothing changed.", "follow", "free", Quote(outcome))));
  }
  // The step is read and checked again here, so settleTx does not rely on settleSortRefusal having
  // run.
  KESH_ASSIGN_OR_RETURN(foldedStep f, foldedStepTask(tx, plan, k));
  if (o == "free") return freeTx(ctx, s, tx, plan, f, "free", w, at);
  return followTx(ctx, s, tx, plan, f, w, at);
}

}  // namespace kesh::work
