// The two small gates on plan steps that callers outside the plan store
// pass: the owner supplying a handoff step, and the create verb asking
// whether a filing is a plan start's and pointing the step at its task.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"

namespace kesh::work {

namespace {

// Lets two kinds of outside call fill in a plan step, each at most once per step. SupplyStep runs
// its own transaction: it writes the owner's link or path on a handoff step and announces the step
// as ended. The other two work in the caller's transaction and belong to one filing:
// checkPlanFiling decides whether a draft is a plan's filing and returns the step, and attachStep
// then writes the task's id on that step. Both UPDATEs carry the condition that the field is still
// empty.
Error supplyRefusal(std::string sentence) { return MakeRefusal(std::move(sentence)); }

}  // namespace

Result<PlanView> Plans::SupplyStep(const Context& ctx, SupplyStepReq req) {
  const std::string ref(TrimSpace(req.Ref));
  if (ref.empty()) return ::kesh::Fail(supplyRefusal("a handoff is supplied as a link or a path — none was given."));
  std::string by(TrimSpace(req.By));
  if (by.empty()) by = core_.sponsor().first;
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Key)), via(TrimSpace(req.Via));
  PlanView out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_supply", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan.ID, nullptr));
    KESH_ASSIGN_OR_RETURN(StepView sv, v.live(key));
    const PlanStep& step = sv.Step;
    const std::string id = step.ID();
    if (step.Kind != "handoff") {
      return ::kesh::Fail(
          supplyRefusal(fmt::format("only a handoff is supplied — {} is a {} step.", id, step.Kind)));
    }
    // This stands before the readiness test, so repeating the same ref succeeds whatever state the
    // plan is in by then, and writes nothing. With notes.md on the step, notes.md again returns
    // the current view and other.md is refused.
    if (!step.SuppliedRef.empty()) {
      if (step.SuppliedRef != ref)
        return ::kesh::Fail(supplyRefusal(fmt::format("{} was already supplied ({}).", id, step.SuppliedRef)));
      out = std::move(v);
      return Ok();
    }
    if (plan.State != "in_motion" || !openBeforeIn(v, step).empty()) {
      return ::kesh::Fail(
          supplyRefusal(fmt::format("{} is not ready yet — the steps before it have not all ended.", id)));
    }
    auto r = tx.Run(
        "UPDATE plan_steps SET supplied_ref = ?, supplied_by = ?, supplied_at = ?, updated_at = ?, supplied_basis = "
        "'user_confirmed' WHERE plan_id = ? AND key = ? AND (supplied_ref IS NULL OR supplied_ref = '')",
        ref, by, stamp(at), stamp(at), plan.ID, step.Key);
    if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: supplying {}", id)));
    // The event and the announcement depend on a changed row, so a supply that wrote nothing
    // leaves no trace of one.
    if (*r > 0) {
      EventData data{{"step", rawOf(step.Key)},
                     {"ref", rawOf(ref)},
                     {"by", rawOf(by)},
                     {"basis", rawOf(std::string("user_confirmed"))}};
      if (!via.empty()) data["via"] = rawOf(via);
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, plan.ID, "supplied", by, data));
      KESH_TRY(afterEnded(core_, tx, "step", id, step.Title, "ended", "", at));
    }
    // v was read before the write, so the view to return is derived anew.
    KESH_ASSIGN_OR_RETURN(out, deriveView(tx, plan.ID, nullptr));
    return Ok();
  }));
  return out;
}

// An empty optional means an ordinary filing; a step means the plan's own. The two plan fields are
// trimmed in the caller's draft itself. Nothing is written to the store here, so the step stays
// open until attachStep points it at the task.
Result<std::optional<PlanStep>> checkPlanFiling(const Context&, store::Db& tx, Draft& d, deriveMemo* memo) {
  using R = std::optional<PlanStep>;
  d.FromPlan = std::string(TrimSpace(d.FromPlan));
  d.PlanStep = std::string(TrimSpace(d.PlanStep));
  if (d.FromPlan.empty()) {
    if (!d.PlanStep.empty()) {
      return ::kesh::Fail(supplyRefusal(
          "a plan step is filed only by its plan's start — plan_step was given without from_plan."));
    }
    // Blank entries are passed over here and in the loop below, so a list holding only spaces
    // counts as empty.
    for (const std::string& b : d.BlockedBySteps) {
      if (TrimSpace(b).empty()) continue;
      return ::kesh::Fail(supplyRefusal(
          "blocked_by_steps is written only by a plan's start — a filing without from_plan names tasks it waits on "
          "in blocked_by."));
    }
    return R();
  }
  KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, d.FromPlan, memo));
  const std::string& plan = v.Plan.ID;
  if (v.Plan.State != "in_motion") {
    return ::kesh::Fail(supplyRefusal(fmt::format(
        "{} is {}, so nothing is filed for it — a plan files its tasks while it is in motion.", plan, v.Plan.State)));
  }
  if (d.PlanStep.empty())
    return ::kesh::Fail(supplyRefusal(fmt::format("a filing from {} names the step it is for, in plan_step.", plan)));
  // Naming the plan and the step is not enough: the idempotency key must be the one for this very
  // pair.
  if (!isPlanStepKey(TrimSpace(d.IdempotencyKey), plan, d.PlanStep))
    return ::kesh::Fail(supplyRefusal("a plan step is filed only by its plan's start."));
  auto [sv, found] = v.Step(d.PlanStep);
  if (!found || sv.Step.RemovedAt || sv.Step.Kind != "task")
    return ::kesh::Fail(supplyRefusal(fmt::format("{} has no task step {}.", plan, Quote(d.PlanStep))));
  if (!sv.Step.TaskID.empty())
    return ::kesh::Fail(supplyRefusal(fmt::format("{} is already filed as {}.", sv.Step.ID(), sv.Step.TaskID)));
  for (const std::string& entry : d.BlockedBySteps) {
    const std::string_view b = TrimSpace(entry);
    if (b.empty()) continue;
    const StepID named = SplitStepID(b);
    if (!named.ok || named.plan != plan) {
      return ::kesh::Fail(supplyRefusal(
          fmt::format("{} is not a step of {} — a filing from a plan waits only on that plan's steps.", b, plan)));
    }
    // Looked up only for its error: a step that is not live in the plan cannot be waited on.
    KESH_ASSIGN_OR_RETURN(StepView before, v.live(named.key));
    (void)before;
  }
  return R(sv.Step);
}

// The condition on task_id decides between two filings of one step: the first sets it, the second
// changes 0 rows and gets the refusal instead of replacing the task. The filed event is written
// only after the row has changed.
Status attachStep(const Context&, store::Db& tx, const PlanStep& step, std::string_view task,
                  std::string_view session, Time now) {
  const std::string id = step.ID();
  auto r = tx.Run(
      "UPDATE plan_steps SET task_id = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND (task_id IS NULL OR "
      "task_id = '')",
      task, stamp(now), step.Plan, step.Key);
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: pointing {} at {}", id, task)));
  if (*r == 0) return ::kesh::Fail(supplyRefusal(fmt::format("{} was filed by another call first.", id)));
  return appendRecordEvent(tx, kPlanEvents, now, step.Plan, "filed", session,
                           {{"step", rawOf(step.Key)}, {"task", rawOf(std::string(task))}});
}

}  // namespace kesh::work
