/*
 * Changes who a plan step is for and which steps it comes after. PutEdge and RouteStep trim the
 * request, open a transaction, take a view of the plan if the step is a task, and hand over to
 * putEdgeTx or routeTx, which check, write and report what changed. A real change is then appended
 * as plan events, compared with the earlier view to fill Front, and offered to the start gate. An
 * edit that changes nothing skips those three steps. Both methods pass false for amending.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/records.h"
#include "work/ids.h"
#include "work/plan_arm.h"
#include "work/plan_derive.h"
#include "work/plan_model.h"
#include "work/plans.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"

namespace kesh::work {

namespace {

Error refuse(std::string sentence) { return MakeRefusal(std::move(sentence)); }

// Offers the edit to the start gate and keeps the question it asked anew.
Status reask(store::Db& tx, PlanStep& step, std::string_view edit, std::string_view session, Time at) {
  KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> asked, reopenApproval(tx, step.Plan, edit, session, at));
  if (asked) step.Reasked = std::make_shared<const HumanRequest>(std::move(*asked));
  return Ok();
}

}  // namespace

// Returns the data for a routed event, or an empty optional when the lane already stands and
// nothing was written. On success step is filled in for the caller; for a filed step its Lane is
// the task's lane, which can differ from the stored column.
Result<std::optional<EventData>> routeTx(store::Db& tx, const RouteStepReq& req, bool amending, Time now,
                                         PlanStep& step) {
  using R = std::optional<EventData>;
  // An absent roster stops here before any read. An empty one is a real answer and goes on to
  // checkLane.
  if (!req.Roster) {
    return ::kesh::Fail(
        refuse("the door did not say who is declared, so a lane cannot be checked — nothing was written."));
  }
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step));
  const std::string lane = ToLower(TrimSpace(req.Lane));
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planID));
  KESH_TRY(refuseUnlessChangeable(plan, amending));
  KESH_ASSIGN_OR_RETURN(step, liveStep(tx, plan.ID, key));
  if (step.Kind != "task" && step.Kind != "launch") {
    return ::kesh::Fail(refuse(
        fmt::format("only a task or a launch step is for an agent — {} is a {} step.", step.ID(), step.Kind)));
  }
  if (lane.empty()) return ::kesh::Fail(refuse(fmt::format("say which agent {} is for.", step.ID())));
  KESH_TRY(checkLane(lane, req.Roster, plan.Repository));
  // A filed step follows its task: naming the task's lane succeeds without a write, and another
  // lane is refused even if it equals the step's own column. With the column at builder and the
  // task at tester, asking for tester returns tester and leaves builder stored.
  if (!step.TaskID.empty()) {
    KESH_ASSIGN_OR_RETURN(std::string filed, loadFiledLane(tx, plan.Repository, step));
    if (lane == filed) {
      step.Lane = filed;
      return R();
    }
    return ::kesh::Fail(refuse(fmt::format("{} is filed as {} — change who it is for with `work reroute {}`.",
                                           step.ID(), step.TaskID, step.TaskID)));
  }
  if (lane == step.Lane) return R();
  // In SQLite IS NOT also compares NULL, so a step whose lane is NULL still matches; <> would skip
  // it.
  auto up = tx.Run("UPDATE plan_steps SET lane = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND lane IS NOT ?",
                   lane, stamp(now), plan.ID, key, lane);
  if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: routing {}", step.ID())));
  // Built before step.Lane is overwritten, because from needs the old lane.
  EventData data{{"step", rawOf(key)},
                 {"from", rawOf(step.Lane)},
                 {"to", rawOf(lane)},
                 {"reason", rawOf(std::string(TrimSpace(req.Reason)))}};
  step.Lane = lane;
  step.UpdatedAt = now;
  return R(std::move(data));
}

// Words the change for the start gate and leaves out a side that is empty. Adding c and removing b
// on step d gives "order of d changed: after c; no longer after b".
std::string orderEditText(std::string_view key, const OrderChange& change) {
  std::vector<std::string> parts;
  if (!change.Added.empty()) parts.push_back(fmt::format("after {}", fmt::join(change.Added, ", ")));
  if (!change.Removed.empty()) parts.push_back(fmt::format("no longer after {}", fmt::join(change.Removed, ", ")));
  return fmt::format("order of {} changed: {}", key, fmt::join(parts, "; "));
}

// Replaces the step's whole list of predecessors with req.After and leaves the difference in
// change. The edges are written only after the refusals made here, and the waits of the step's
// task are adjusted last. An unchanged list returns Ok with Added and Removed empty, which tells
// the caller to record nothing.
Status putEdgeTx(const Context& ctx, const SQLite& s, store::Db& tx, const PutEdgeReq& req, bool amending,
                 std::string_view note, Time now, OrderChange& change) {
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step));
  change = OrderChange{.Step = key};
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planID));
  KESH_TRY(refuseUnlessChangeable(plan, amending));
  auto noStep = [&](std::string_view k) {
    return ::kesh::Fail(refuse(fmt::format("{} has no step {}.", plan.ID, Quote(k))));
  };
  if (key == kStartGate) return noStep(key);
  KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
  KESH_ASSIGN_OR_RETURN(auto edges, loadPlanEdges(tx, plan.ID));
  const std::vector<std::string> after = trimAfters(req.After);
  for (const std::string& k : after) {
    if (k == kStartGate) return noStep(k);
    KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> other, loadStepTx(tx, plan.ID, k));
    if (!other || other->RemovedAt) return noStep(k);
  }
  // A list of nothing but blanks trims down to the empty list and would clear the order by
  // accident, so {" "} is refused while {} clears.
  if (!req.After.empty() && after.empty()) {
    return ::kesh::Fail(refuse(fmt::format(
        "say which steps {} comes after — `after` is its whole list, and [] clears it.", step.ID())));
  }
  const std::vector<std::string>& current = edges[key];
  for (const std::string& k : after)
    if (std::find(current.begin(), current.end(), k) == current.end()) change.Added.push_back(k);
  for (const std::string& k : current)
    if (std::find(after.begin(), after.end(), k) == after.end()) change.Removed.push_back(k);
  std::sort(change.Removed.begin(), change.Removed.end());
  if (change.Added.empty() && change.Removed.empty()) return Ok();

  // The copy holds the step's new list, so removed edges no longer count towards a circle and
  // added ones do.
  BlockGraph order(edges.begin(), edges.end());
  order[key] = after;
  // The new edges all belong to key, so a new circle must pass through key; asking whether an
  // added step leads back to it is enough. With a after b and b after c, giving c the list {a} is
  // refused.
  for (const std::string& k : change.Added) {
    if (reaches(order, k, key)) {
      return ::kesh::Fail(
          refuse(fmt::format("{} cannot come after {}/{} — that would make a circle, and a circle of steps never "
                             "starts.",
                             step.ID(), plan.ID, k)));
    }
  }

  // Holds the added steps that the step's task must now wait on. It stays empty when there is no
  // task, nothing was added, or the task has ended or has no row.
  std::vector<std::string> open;
  if (!step.TaskID.empty() && !change.Added.empty()) {
    const std::string what = "work: reading " + step.TaskID;
    auto st = tx.Prepare("SELECT state FROM tasks WHERE id = ?");
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->Bind(1, step.TaskID);
    auto row = st->Step();
    if (!row) return ::kesh::Fail(Wrap(std::move(row).error(), what));
    std::string state;
    if (*row) state = st->Text(0);
    st->Reset();
    if (!state.empty() && state != "completed" && state != "failed" && state != "folded" && state != "declined") {
      // This copy lists only the additions, so predecessors the step already had are not looked at
      // again.
      PlanStep added = step;
      added.After = change.Added;
      KESH_ASSIGN_OR_RETURN(open, openBefore(tx, plan.ID, added));
      KESH_TRY(refuseInHand(step.TaskID, state, step.ID(), open));
      KESH_TRY(refuseInescapable(ctx, tx, step.TaskID, step.ID(), open));
    }
  }

  if (!change.Removed.empty()) {
    auto [marks, _] = inArgs(change.Removed);
    const std::string what =
        fmt::format("work: taking [{}] out of {}'s order", fmt::join(change.Removed, " "), step.ID());
    auto st = tx.PrepareUncached(
        fmt::format("DELETE FROM plan_edges WHERE plan_id = ? AND step_key = ? AND after_key IN ({})", marks));
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->BindAll(plan.ID, key);
    // The plan id and step key take parameters 1 and 2, so the removed keys start at 3.
    for (size_t i = 0; i < change.Removed.size(); ++i) st->Bind(static_cast<int>(i + 3), change.Removed[i]);
    auto done = st->Step();
    st->Reset();
    if (!done) return ::kesh::Fail(Wrap(std::move(done).error(), what));
  }
  for (const std::string& k : change.Added) {
    auto ins = tx.Run("INSERT OR IGNORE INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", plan.ID,
                      key, k);
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: ordering {} after {}", key, k)));
  }
  if (!open.empty()) {
    KESH_ASSIGN_OR_RETURN(bool waited, waitOnSteps(ctx, tx, step.TaskID, step.ID(), open, req.Session, now));
    (void)waited;
  }
  // Waits name a step by plan and key, as in P-1/open, so the bare keys get the plan's prefix
  // first. A task that ends up ready goes into Freed and from there into the edge_removed event.
  if (!step.TaskID.empty() && !change.Removed.empty()) {
    std::vector<std::string> ids;
    for (const std::string& k : change.Removed) ids.push_back(plan.ID + "/" + k);
    const std::string where = plan.State == "draft" ? "the draft " + step.ID() : step.ID();
    const std::string by(note);
    KESH_ASSIGN_OR_RETURN(
        releasedWaits released,
        releaseWaits(s, tx, step.TaskID, step.ID(), ids, "order_removed", note,
                     [&](const std::vector<std::string>&) {
                       return fmt::format("order removed from {} {} — nothing else holds it.", where, by);
                     },
                     now));
    if (released.Ready) change.Freed.push_back(step.TaskID);
  }
  return Ok();
}

Result<PlanStep> SQLite::PutEdge(const Context& ctx, PutEdgeReq req) {
  req.Plan = std::string(TrimSpace(req.Plan));
  req.Step = std::string(TrimSpace(req.Step));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  // The agent is preferred over the session. Agent Mirel gives "by mirel", which ends up in the
  // note on a released task.
  const std::string note = "by " + (!agent.empty()                    ? agent
                                    : !TrimSpace(req.Session).empty() ? req.Session
                                                                      : std::string("an unbound session"));
  PlanStep out;
  KESH_TRY(withTxOn(ctx, "work.plan_after", "", [&](store::Db& tx) -> Status {
    const Time at = now();
    std::optional<PlanView> before;
    // This must be read before the edit, since frontChanges compares the two states. A step that
    // cannot be loaded is passed over here and left to the checks in putEdgeTx.
    auto stored = loadStepTx(tx, req.Plan, req.Step);
    if (stored && *stored && (*stored)->Kind == "task") before = viewBefore(tx, req.Plan);
    OrderChange change;
    KESH_TRY(putEdgeTx(ctx, *this, tx, req, false, note, at, change));
    // Loaded again so that the returned step shows its order as now stored.
    KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> now_, loadStepTx(tx, req.Plan, change.Step));
    if (now_) out = std::move(*now_);
    out.Order = change;
    if (!Changed(out.Order)) return Ok();
    if (!change.Added.empty()) {
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, req.Plan, "edge_added", req.Session,
                                 {{"step", rawOf(change.Step)}, {"after", rawOf(change.Added)}}));
    }
    if (!change.Removed.empty()) {
      EventData data{{"step", rawOf(change.Step)}, {"removed", rawOf(change.Removed)}};
      if (!change.Freed.empty()) data["freed"] = rawOf(change.Freed);
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, req.Plan, "edge_removed", req.Session, data));
    }
    out.Front = frontChanges(tx, before, out);
    // Asked after the edit's own events are appended, so the plan's history shows the edit before
    // the reopened gate.
    return reask(tx, out, orderEditText(change.Step, change), req.Session, at);
  }));
  return out;
}

Result<PlanStep> SQLite::RouteStep(const Context& ctx, RouteStepReq req) {
  req.Plan = std::string(TrimSpace(req.Plan));
  req.Step = std::string(TrimSpace(req.Step));
  PlanStep out;
  KESH_TRY(withTxOn(ctx, "work.plan_route", "", [&](store::Db& tx) -> Status {
    const Time at = now();
    std::optional<PlanView> before;
    // Nothing is read before the roster is known to be there.
    if (req.Roster) {
      auto stored = loadStepTx(tx, req.Plan, req.Step);
      if (stored && *stored && (*stored)->Kind == "task") before = viewBefore(tx, req.Plan);
    }
    KESH_ASSIGN_OR_RETURN(std::optional<EventData> data, routeTx(tx, req, false, at, out));
    // No data means the lane already stood, so no event, front or question follows.
    if (!data) return Ok();
    KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, out.Plan, "routed", req.Session, *data));
    out.Front = frontChanges(tx, before, out);
    return reask(tx, out, fmt::format("{} {} to {}", "routed", out.Key, out.Lane), req.Session, at);
  }));
  return out;
}

}  // namespace kesh::work
