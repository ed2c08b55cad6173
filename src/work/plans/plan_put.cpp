/*
 * Adds and edits the steps of a plan, sets which steps they come after, and chooses the agent they
 * are for. Plans::PutStep, Plans::PutEdge and Plans::RouteStep each open one transaction and call
 * putStepTx, putEdgeTx or routeTx, which check the request and write the rows. The plan's event is
 * left to the caller of those functions, and the public methods append it, compare the plan's
 * front with a view taken before the write, and finish with reask. A request that alters nothing
 * returns the step without an event. Refusals travel as errors through the KESH macros and end the
 * transaction's callback early.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/records.h"
#include "work/core/eventanswer.h"
#include "work/core/guidance.h"
#include "work/core/ids.h"
#include "work/plans/plan_arm.h"
#include "work/plans/plan_words.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// Offers the edit to the start gate and keeps the question it asked anew.
Status reask(store::Db& tx, PlanStep& step, std::string_view edit, std::string_view session, Time at) {
  KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> asked, reopenApproval(tx, step.Plan, edit, session, at));
  if (asked) step.Reasked = std::make_shared<const HumanRequest>(std::move(*asked));
  return Ok();
}

}  // namespace

// Returns the data for a "routed" event, which the caller must append, or nullopt when the step is
// already with that agent. The step parameter is filled from the store in both cases, so the
// caller can hand it back.
Result<std::optional<EventData>> routeTx(store::Db& tx, const RouteStepReq& req, bool amending, Time now,
                                         PlanStep& step) {
  using R = std::optional<EventData>;
  if (!req.Roster) {
    return ::kesh::Fail(
        MakeRefusal("the door did not say who is declared, so a lane cannot be checked — nothing was written."));
  }
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step));
  const std::string lane = ToLower(TrimSpace(req.Lane));
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planID));
  KESH_TRY(refuseUnlessChangeable(plan, amending));
  KESH_ASSIGN_OR_RETURN(step, liveStep(tx, plan.ID, key));
  if (step.Kind != "task" && step.Kind != "launch") {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("only a task or a launch step is for an agent — {} is a {} step.", step.ID(), step.Kind)));
  }
  if (lane.empty()) return ::kesh::Fail(MakeRefusal(fmt::format("say which agent {} is for.", step.ID())));
  KESH_TRY(checkLane(lane, req.Roster, plan.Repository));
  // Once a step has a task, the filed lane counts and the plan's row is not rewritten. Asking for
  // the lane it already has succeeds quietly, and another lane is refused with a pointer to
  // reroute.
  if (!step.TaskID.empty()) {
    KESH_ASSIGN_OR_RETURN(std::string filed, loadFiledLane(tx, plan.Repository, step));
    if (lane == filed) {
      step.Lane = filed;
      return R();
    }
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is filed as {} — change who it is for with `work reroute {}`.",
                                           step.ID(), step.TaskID, step.TaskID)));
  }
  if (lane == step.Lane) return R();
  // IS NOT compares null as a value, so a row whose lane is null is updated too, where <> would
  // skip it.
  auto up = tx.Run("UPDATE plan_steps SET lane = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND lane IS NOT ?",
                   lane, stamp(now), plan.ID, key, lane);
  if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: routing {}", step.ID())));
  // The event takes "from" out of step.Lane, so it has to be built before the new lane is assigned
  // below.
  EventData data{{"step", rawOf(key)},
                 {"from", rawOf(step.Lane)},
                 {"to", rawOf(lane)},
                 {"reason", rawOf(std::string(TrimSpace(req.Reason)))}};
  step.Lane = lane;
  step.UpdatedAt = now;
  return R(std::move(data));
}

namespace {

// A task in one of these four states has nothing left to wait for, so putStepTx skips the ordering
// checks for it. Other states, including unfamiliar ones, count as unfinished.
bool putEndedState(std::string_view state) {
  return state == "completed" || state == "failed" || state == "folded" || state == "declined";
}

// The task's state; "" for no such task.
Result<std::string> taskState(store::Db& tx, std::string_view task) {
  // When no row matches, the callback does not set state, and the empty string it started with is
  // the answer.
  const std::string what = fmt::format("work: reading {}", task);
  std::string state;
  KESH_TRY(store::FirstRow(
      tx, {"SELECT state FROM tasks WHERE id = ?", what},
      [&](const store::Stmt& row) { state = row.Text(0); }, task));
  return state;
}

}  // namespace

// Blank fields mean "leave as it is", so an edit cannot clear a field through this function. The
// new values gather in next, and the step's row is written after the request's own checks have
// passed. The after list serves to work out what a newly named task must wait for; no edges are
// stored here. An empty Kind in the result tells the caller that nothing changed and no event is
// due.
Result<putStepResult> putStepTx(const Context& ctx, Core& s, store::Db& tx, const PutStepReq& req,
                                const std::optional<std::vector<std::string>>& after, bool amending, Time now) {
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Key));
  const std::string kindGiven = ToLower(TrimSpace(req.Kind));
  const std::string title(TrimSpace(req.Title)), brief(TrimSpace(req.Brief));
  const std::string lane = ToLower(TrimSpace(req.Lane));
  const std::string question(TrimSpace(req.Question)), expected(TrimSpace(req.Expected));
  const std::string details(TrimSpace(req.Details)), acceptance(TrimSpace(req.Acceptance));
  const std::string size = ToUpper(TrimSpace(req.Size));
  const std::string task(TrimSpace(req.Task)), reason(TrimSpace(req.SeparateReason));
  // Blank entries are dropped, so a list holding nothing but blanks counts as no separate_from at
  // all and needs no reason.
  std::vector<std::string> separate;
  for (const std::string& t : req.SeparateFrom)
    if (!TrimSpace(t).empty()) separate.emplace_back(TrimSpace(t));

  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planID));
  KESH_TRY(refuseUnlessChangeable(plan, amending));
  if (key == kStartGate) {
    return ::kesh::Fail(
        MakeRefusal("the key set-in-motion is the plan's own gate, asked by ask-to-start — choose another key."));
  }
  if (!MatchesStepKey(key)) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("a step key is 1 to 40 lowercase letters, digits and hyphens — {} is not one.", Quote(key))));
  }
  const std::string id = plan.ID + "/" + key;
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> stored, loadStepTx(tx, plan.ID, key));
  // A removed step keeps its row, and with it its key, so adding under the same key is refused
  // instead of reviving the old step.
  if (stored && stored->RemovedAt)
    return ::kesh::Fail(MakeRefusal(fmt::format("{} was removed — add a step under another key.", id)));
  const bool fresh = !stored;
  // An edit starts from a copy of the stored step, so fields the request leaves blank survive, and
  // the copy can be compared with the original further down.
  PlanStep next = fresh ? PlanStep{} : *stored;
  if (fresh) {
    const std::vector<std::string>& kinds = StepKinds();
    if (std::find(kinds.begin(), kinds.end(), kindGiven) == kinds.end()) {
      return ::kesh::Fail(MakeRefusal(fmt::format("a step is one of {} — {} is none of those.", fmt::join(kinds, ", "),
                                             Quote(kindGiven))));
    }
    if (title.empty())
      return ::kesh::Fail(MakeRefusal(fmt::format("{} needs a title — one line saying what the step is.", id)));
    next.Plan = plan.ID;
    next.Key = key;
    next.Kind = kindGiven;
  } else if (!kindGiven.empty() && kindGiven != stored->Kind) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is a {} step, and a step's kind does not change — remove it and add a {} step under a new key.", id,
        stored->Kind, kindGiven)));
  }
  const std::string& kind = next.Kind;
  const bool isTask = kind == "task";
  // Gives a failed length check the wording used for steps. The caps apply to task steps; titles
  // and briefs of other kinds pass through without them.
  auto capped = [](Status st) -> Status {
    if (!st) return ::kesh::Fail(stepWordsRefusal(std::move(st).error()));
    return Ok();
  };
  if (!title.empty()) {
    if (isTask) KESH_TRY(capped(checkCapped(title, titleProfile())));
    next.Title = title;
  }
  // A new task step must have a brief unless it points at an existing task. An edit may omit it,
  // and the stored brief stays.
  if (!brief.empty()) {
    if (isTask) KESH_TRY(capped(checkCapped(brief, summaryProfile())));
    next.Brief = brief;
  } else if (fresh && isTask && task.empty()) {
    return ::kesh::Fail(stepWordsRefusal(summaryMissing()));
  }
  // Runs the same rule over two fields: the word for the message, the trimmed input and the place
  // in next that it goes to.
  for (auto [field, value, slot] : {std::tuple{"details", &details, &next.Details},
                                    std::tuple{"acceptance", &acceptance, &next.Acceptance}}) {
    if (value->empty()) continue;
    if (!isTask)
      return ::kesh::Fail(MakeRefusal(fmt::format("only a task step has {} — {} is a {} step.", field, id, kind)));
    *slot = *value;
  }
  // The size was put in upper case above, so "xl" is accepted and stored as XL, while the refusal
  // quotes what was typed.
  if (!size.empty()) {
    const std::vector<std::string>& sizes = StepSizes();
    if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "a step's size is S, M, L or XL — S under an hour, M a few hours, L about a day, XL several days; {} is "
          "none of those.",
          Quote(TrimSpace(req.Size)))));
    }
    next.Size = size;
  }
  if (!question.empty()) {
    if (kind != "gate")
      return ::kesh::Fail(MakeRefusal(fmt::format("only a gate asks a question — {} is a {} step.", id, kind)));
    next.Question = question;
  }
  if (!expected.empty()) next.Expected = expected;
  if (!lane.empty()) {
    if (!isTask && kind != "launch") {
      return ::kesh::Fail(
          MakeRefusal(fmt::format("only a task or a launch step is for an agent — {} is a {} step.", id, kind)));
    }
    KESH_TRY(checkLane(lane, req.Roster, plan.Repository));
    // With a task attached, naming the filed lane or the one in the step's row is accepted but
    // leaves next.Lane alone. A different lane is refused, since the change belongs to the task.
    if (stored && !stored->TaskID.empty()) {
      KESH_ASSIGN_OR_RETURN(std::string filed, loadFiledLane(tx, plan.Repository, *stored));
      if (lane != filed && lane != stored->Lane) {
        return ::kesh::Fail(MakeRefusal(fmt::format("{} is filed as {} — change who it is for with `work reroute {}`.",
                                               id, stored->TaskID, stored->TaskID)));
      }
    } else {
      next.Lane = lane;
    }
  }
  const SatisfiedBy& check = req.Check;
  const bool checkNamed = !TrimSpace(check.URL).empty() || !TrimSpace(check.Repo).empty() ||
                          !TrimSpace(check.Number).empty() || !TrimSpace(check.State).empty();
  // A new check goes through here even when nothing was named, so that the missing pull request is
  // reported. An edit that names none of the four fields keeps the stored check.
  if (kind == "check" && (checkNamed || fresh)) {
    KESH_ASSIGN_OR_RETURN(
        std::optional<checkedSatisfiedBy> checked,
        normalizeSatisfiedBy(id, checkNamed ? std::optional(check) : std::nullopt, "words"));
    if (!checked) {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} is a check, and a check names the pull request and the state that end it.", id)));
    }
    next.Check = checked->declared;
  } else if (checkNamed) {
    return ::kesh::Fail(MakeRefusal(fmt::format("only a check watches a pull request — {} is a {} step.", id, kind)));
  }
  std::vector<std::string> open;
  std::string taskState_;
  if (!task.empty()) {
    if (!isTask)
      return ::kesh::Fail(MakeRefusal(fmt::format("only a task step points at a task — {} is a {} step.", id, kind)));
    // Naming the same task again is allowed, which lets an edit repeat it along with other fields.
    // Swapping it for a different task is not.
    if (stored && !stored->TaskID.empty() && stored->TaskID != task) {
      return ::kesh::Fail(
          MakeRefusal(fmt::format("{} is already {} — restate it first if its task failed.", id, stored->TaskID)));
    }
    KESH_ASSIGN_OR_RETURN(taskState_, taskState(tx, task));
    if (taskState_.empty())
      return ::kesh::Fail(MakeRefusal(fmt::format("{} cannot point at {} — there is no such task.", id, task)));
    // Catches a circle that runs through both the plan and the tasks. If step b comes after step
    // a, and the task is blocked by b, then pointing a at that task would leave a waiting for b
    // and b waiting for a.
    KESH_ASSIGN_OR_RETURN(std::string later, laterStepBlocking(tx, plan.ID, key, task));
    if (!later.empty()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "{} cannot point at {} — {} is already blocked by {}, which comes after it, and that would make a circle "
          "through the plan.",
          id, task, task, later)));
    }
    // Repeating the task the step already has skips the checks below, and since open then stays
    // empty, no waits are added a second time.
    const bool newToStep = !stored || stored->TaskID != task;
    if (newToStep) {
      const std::string what = fmt::format("work: reading which step points at {}", task);
      // The outer result tells whether the query worked, and the optional inside it whether a step
      // was found. The step itself and removed steps are left out of the search.
      auto other = store::FirstValue<std::string>(
          tx,
          {"SELECT key FROM plan_steps WHERE plan_id = ? AND task_id = ? AND key <> ? AND "
           "removed_at IS NULL ORDER BY "
           "position, key LIMIT 1"},
          plan.ID, task, key);
      if (!other) return ::kesh::Fail(Wrap(std::move(other).error(), what));
      if (*other) {
        return ::kesh::Fail(MakeRefusal(
            fmt::format("{} is already the task of {}/{} — one task is one step of a plan.", task,
                        plan.ID, **other)));
      }
      if (!putEndedState(taskState_)) {
        // The copy lets openBefore see the requested order without changing next. When no after
        // list is given, the order loaded with the step is used.
        PlanStep placed = next;
        if (after) placed.After = trimAfters(*after);
        KESH_ASSIGN_OR_RETURN(open, openBefore(tx, plan.ID, placed));
        // Both refusals come before the row is written. The waits themselves are added later by
        // waitOnSteps, once the step points at the task.
        KESH_TRY(refuseInHand(task, taskState_, id, open));
        KESH_TRY(refuseInescapable(ctx, tx, task, id, open));
      }
    }
    next.TaskID = task;
  }
  // The reason is required as soon as one task is listed. A reason without a list is ignored.
  if (!separate.empty()) {
    if (!isTask) return ::kesh::Fail(MakeRefusal(fmt::format("only a task step is filed — {} is a {} step.", id, kind)));
    if (reason.empty()) {
      return ::kesh::Fail(MakeRefusal(
          "create: with separate_from — one sentence on how this work differs. It is required: the reason is kept "
          "beside the two tasks, so nobody later folds them into one."));
    }
  }

  // A check is compared by URL and state, the two parts of it that the row stores. Order is not
  // compared, because edges are changed through putEdgeTx.
  const bool changed = fresh || next.Title != stored->Title || next.Brief != stored->Brief ||
                       next.Details != stored->Details || next.Acceptance != stored->Acceptance ||
                       next.Size != stored->Size || next.Lane != stored->Lane || next.Question != stored->Question ||
                       next.Expected != stored->Expected || next.Check.URL != stored->Check.URL ||
                       next.Check.State != stored->Check.State || next.TaskID != stored->TaskID;
  // Kind stays empty here, which PutStep takes as the sign to skip the event. The lane is still
  // looked up, so the returned step shows the filed one.
  if (!changed && separate.empty()) {
    KESH_ASSIGN_OR_RETURN(next.Lane, loadFiledLane(tx, plan.Repository, next));
    return putStepResult{.Step = std::move(next)};
  }
  // A step without a task stores null in task_id rather than an empty string.
  auto nullIfEmpty = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional(v); };
  if (changed && fresh) {
    // Removed steps count towards the maximum, so their positions are not handed out again: with
    // 1, 2 and 3 stored and 3 removed, the new step gets 4. The first step of a plan gets 1.
    auto pos = tx.QueryInt64("SELECT COALESCE(MAX(position), 0) + 1 FROM plan_steps WHERE plan_id = ?", plan.ID);
    if (!pos) return ::kesh::Fail(Wrap(std::move(pos).error(), fmt::format("work: placing {}", id)));
    auto ins = tx.Run(
        "INSERT INTO plan_steps (plan_id, key, kind, title, brief, details, acceptance, size, lane, question, "
        "expected, check_url, check_state, position, task_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?)",
        plan.ID, key, kind, next.Title, next.Brief, next.Details, next.Acceptance, next.Size, next.Lane,
        next.Question, next.Expected, next.Check.URL, next.Check.State, *pos, nullIfEmpty(next.TaskID), stamp(now),
        stamp(now));
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: adding {}", id)));
  } else if (changed) {
    auto up = tx.Run(
        "UPDATE plan_steps SET title = ?, brief = ?, details = ?, acceptance = ?, size = ?, lane = ?, question = ?, "
        "expected = ?, check_url = ?, check_state = ?, task_id = ?, updated_at = ? WHERE plan_id = ? AND key = ?",
        next.Title, next.Brief, next.Details, next.Acceptance, next.Size, next.Lane, next.Question, next.Expected,
        next.Check.URL, next.Check.State, nullIfEmpty(next.TaskID), stamp(now), plan.ID, key);
    if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: editing {}", id)));
  }

  putStepResult out;
  // A request with separate_from and no changed field also arrives here, and is reported as
  // step_edited although no row was written. This Kind names the event, while "kind" in the data
  // is the kind of step.
  out.Kind = fresh ? "step_added" : "step_edited";
  out.Data = {{"step", rawOf(key)}, {"kind", rawOf(kind)}, {"title", rawOf(next.Title)}};
  if (!next.Lane.empty()) out.Data["lane"] = rawOf(next.Lane);
  if (!task.empty()) out.Data["task"] = rawOf(task);
  // The list is filled when the step newly points at an unfinished task and steps before it are
  // still open. It goes into the event as waits_on.
  if (!open.empty()) {
    KESH_ASSIGN_OR_RETURN(bool waited, waitOnSteps(ctx, tx, task, id, open, req.Session, now));
    (void)waited;
    out.Data["waits_on"] = rawOf(open);
  }
  if (!separate.empty()) {
    out.Data["separate_from"] = rawOf(separate);
    out.Data["separate_reason"] = rawOf(reason);
  }
  // A gate the owner sent back is asked afresh once nothing before it is open.
  if (!fresh && changed && kind == "gate" && plan.State == "in_motion" && next.RequestID > 0) {
    // The view is derived after the update above, so it reflects the edited row.
    KESH_ASSIGN_OR_RETURN(PlanView v, deriveView(tx, plan.ID, nullptr));
    KESH_ASSIGN_OR_RETURN(HumanRequest asked, request(tx, next.RequestID));
    // An answer alone is not enough: "revise" must be among the chosen options, so a gate that is
    // still unanswered or was answered otherwise is not asked again.
    const bool revised = asked.AnsweredAt && std::find(asked.ChosenOptions.begin(), asked.ChosenOptions.end(),
                                                       "revise") != asked.ChosenOptions.end();
    bool openBeforeGate = false;
    for (const std::string& k : next.After) {
      auto [sv, found] = v.Step(k);
      // A step that was removed, or that the view does not have, does not hold the gate back.
      if (found && !sv.Step.RemovedAt && !sv.Ended) openBeforeGate = true;
    }
    if (revised && !openBeforeGate) {
      KESH_ASSIGN_OR_RETURN(HumanRequest armed, armStep(tx, plan, next, req.Session, true, now));
      (void)armed;
    }
  }
  // The task may have completed before this step pointed at it, so what follows from its ending is
  // run from here. Tasks that failed, were folded or were declined do not come this way.
  if (!task.empty() && taskState_ == "completed" && plan.State == "in_motion")
    KESH_TRY(afterEnded(s, tx, "step", id, next.Title, "ended", "", now));
  // Rereads the row so the caller gets what is stored after the follow-up work above, then puts
  // the filed lane over the row's own.
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> reread, loadStepTx(tx, plan.ID, key));
  if (reread) out.Step = std::move(*reread);
  KESH_ASSIGN_OR_RETURN(out.Step.Lane, loadFiledLane(tx, plan.Repository, out.Step));
  return out;
}

// The plan and key are trimmed in req itself because they are used again after putStepTx, for the
// event and the earlier view. Passing nullopt for the order means a newly named task is checked
// against the order the step already has.
Result<PlanStep> Plans::PutStep(const Context& ctx, PutStepReq req) {
  req.Plan = std::string(TrimSpace(req.Plan));
  req.Key = std::string(TrimSpace(req.Key));
  PlanStep out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_step", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    std::optional<PlanView> before;
    auto stored = loadStepTx(tx, req.Plan, req.Key);
    const std::string kind = ToLower(TrimSpace(req.Kind));
    // The view has to be taken before the write, or frontChanges would have nothing earlier to
    // compare with. An edit may leave the kind blank, so the stored step is consulted as well. If
    // that read failed, putStepTx repeats it and reports the error.
    if (kind == "task" || (kind.empty() && stored && *stored && (*stored)->Kind == "task"))
      before = viewBefore(tx, req.Plan);
    KESH_ASSIGN_OR_RETURN(putStepResult put, putStepTx(ctx, core_, tx, req, std::nullopt, false, at));
    out = std::move(put.Step);
    if (put.Kind.empty()) return Ok();
    KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, req.Plan, put.Kind, req.Session, put.Data));
    // Both of these fill fields of out, so they must follow the assignment from put.Step, which
    // would overwrite them.
    out.Front = frontChanges(tx, before, out);
    return reask(tx, out, put.Kind + " " + out.Key, req.Session, at);
  }));
  return out;
}

// Puts an order change into words for the start gate. For step c with a and b added and d removed,
// it gives "order of c changed: after a, b; no longer after d".
std::string orderEditText(std::string_view key, const OrderChange& change) {
  std::vector<std::string> parts;
  if (!change.Added.empty()) parts.push_back(fmt::format("after {}", fmt::join(change.Added, ", ")));
  if (!change.Removed.empty()) parts.push_back(fmt::format("no longer after {}", fmt::join(change.Removed, ", ")));
  return fmt::format("order of {} changed: {}", key, fmt::join(parts, "; "));
}

// The request's After is the step's whole new list, not an addition to it. The difference from the
// stored edges goes into change, and the caller builds its events from that. If there is no
// difference, the function returns before the circle check and the writes.
Status putEdgeTx(const Context& ctx, const Core& s, store::Db& tx, const PutEdgeReq& req, bool amending,
                 std::string_view note, Time now, OrderChange& change) {
  const std::string planID(TrimSpace(req.Plan)), key(TrimSpace(req.Step));
  change = OrderChange{.Step = key};
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planID));
  KESH_TRY(refuseUnlessChangeable(plan, amending));
  auto noStep = [&](std::string_view k) {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} has no step {}.", plan.ID, Quote(k))));
  };
  if (key == kStartGate) return noStep(key);
  KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
  KESH_ASSIGN_OR_RETURN(auto edges, loadPlanEdges(tx, plan.ID));
  const std::vector<std::string> after = trimAfters(req.After);
  for (const std::string& k : after) {
    // The start gate is answered as if it did not exist, here and for the step itself above, so it
    // cannot be ordered through this path.
    if (k == kStartGate) return noStep(k);
    KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> other, loadStepTx(tx, plan.ID, k));
    if (!other || other->RemovedAt) return noStep(k);
  }
  // Separates a list with nothing usable in it from a deliberate []. The first is refused; the
  // second goes on and removes the existing order.
  if (!req.After.empty() && after.empty()) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "say which steps {} comes after — `after` is its whole list, and [] clears it.", step.ID())));
  }
  // For a step without edges this creates an empty list, so the requested keys then all count as
  // added.
  const std::vector<std::string>& current = edges[key];
  for (const std::string& k : after)
    if (std::find(current.begin(), current.end(), k) == current.end()) change.Added.push_back(k);
  for (const std::string& k : current)
    if (std::find(after.begin(), after.end(), k) == after.end()) change.Removed.push_back(k);
  // Sorting gives the event and the messages a steady order, whatever order the edges were loaded
  // in. Added keeps the order of the request.
  std::sort(change.Removed.begin(), change.Removed.end());
  if (change.Added.empty() && change.Removed.empty()) return Ok();

  BlockGraph order(edges.begin(), edges.end());
  // The new list goes in before the search, so an edge removed by this same request cannot cause a
  // refusal. A circle exists when an added step already leads back to this one: if b comes after
  // a, asking for a to come after b finds a from b and is refused.
  order[key] = after;
  for (const std::string& k : change.Added) {
    if (reaches(order, k, key)) {
      return ::kesh::Fail(
          MakeRefusal(fmt::format("{} cannot come after {}/{} — that would make a circle, and a circle of steps never "
                             "starts.",
                             step.ID(), plan.ID, k)));
    }
  }

  std::vector<std::string> open;
  if (!step.TaskID.empty() && !change.Added.empty()) {
    const std::string what = "work: reading " + step.TaskID;
    std::string state;
    KESH_TRY(store::FirstRow(
        tx, {"SELECT state FROM tasks WHERE id = ?", what},
        [&](const store::Stmt& row) { state = row.Text(0); }, step.TaskID));
    // An unknown or ended task has nothing to wait for, so open stays empty and the order is
    // changed without adding waits.
    if (!state.empty() && state != "completed" && state != "failed" && state != "folded" && state != "declined") {
      // The copy lists the added steps alone, so no waits are worked out again for steps that were
      // in the order before.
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
    // The number of placeholders follows the number of removed keys, so the statement's text
    // varies from call to call and is prepared outside the cache.
    auto st = tx.PrepareUncached(
        fmt::format("DELETE FROM plan_edges WHERE plan_id = ? AND step_key = ? AND after_key IN ({})", marks));
    if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), what));
    st->BindAll(plan.ID, key);
    // Parameters 1 and 2 are the plan and the step, so the removed keys start at 3.
    for (size_t i = 0; i < change.Removed.size(); ++i) st->Bind(static_cast<int>(i + 3), change.Removed[i]);
    auto done = st->Step();
    // The reset comes before the result is looked at, so it happens on failure too.
    st->Reset();
    if (!done) return ::kesh::Fail(Wrap(std::move(done).error(), what));
  }
  for (const std::string& k : change.Added) {
    auto ins = tx.Run("INSERT OR IGNORE INTO plan_edges (plan_id, step_key, after_key) VALUES (?, ?, ?)", plan.ID,
                      key, k);
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: ordering {} after {}", key, k)));
  }
  if (!open.empty()) {
    // New waits are added before the old ones are released below. The other way round, a task that
    // trades one open step for another would have a moment with neither holding it.
    KESH_ASSIGN_OR_RETURN(bool waited, waitOnSteps(ctx, tx, step.TaskID, step.ID(), open, req.Session, now));
    (void)waited;
  }
  if (!step.TaskID.empty() && !change.Removed.empty()) {
    std::vector<std::string> ids;
    // Waits are named by the full step id, such as P-4/build, while the edges hold the bare key.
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
    // Freed carries the task's id rather than the step's key, and PutEdge copies it into the
    // edge_removed event.
    if (released.Ready) change.Freed.push_back(step.TaskID);
  }
  return Ok();
}

Result<PlanStep> Plans::PutEdge(const Context& ctx, PutEdgeReq req) {
  req.Plan = std::string(TrimSpace(req.Plan));
  req.Step = std::string(TrimSpace(req.Step));
  const std::string agent = ToLower(TrimSpace(req.Agent));
  // The note names the agent if one was given, then the session, and otherwise falls back to a
  // fixed phrase. It becomes part of the text kept with a released wait.
  const std::string note = "by " + (!agent.empty()                    ? agent
                                    : !TrimSpace(req.Session).empty() ? req.Session
                                                                      : std::string("an unbound session"));
  PlanStep out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_after", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    std::optional<PlanView> before;
    auto stored = loadStepTx(tx, req.Plan, req.Step);
    if (stored && *stored && (*stored)->Kind == "task") before = viewBefore(tx, req.Plan);
    OrderChange change;
    KESH_TRY(putEdgeTx(ctx, core_, tx, req, false, note, at, change));
    KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> now_, loadStepTx(tx, req.Plan, change.Step));
    // This replaces the whole of out, so Order, Front and Reasked have to be set after it.
    if (now_) out = std::move(*now_);
    out.Order = change;
    if (!Changed(out.Order)) return Ok();
    // One request can both add and remove, and it then leaves two events, the addition first.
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
    return reask(tx, out, orderEditText(change.Step, change), req.Session, at);
  }));
  return out;
}

// Works like PutStep, with the extra rule that the roster comes first. Without one, routeTx
// refuses before its first read, and the lookup for the earlier view is skipped to match.
Result<PlanStep> Plans::RouteStep(const Context& ctx, RouteStepReq req) {
  req.Plan = std::string(TrimSpace(req.Plan));
  req.Step = std::string(TrimSpace(req.Step));
  PlanStep out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_route", "", [&](store::Db& tx) -> Status {
    const Time at = core_.now();
    std::optional<PlanView> before;
    // Nothing is read before the roster is known to be there.
    if (req.Roster) {
      auto stored = loadStepTx(tx, req.Plan, req.Step);
      if (stored && *stored && (*stored)->Kind == "task") before = viewBefore(tx, req.Plan);
    }
    KESH_ASSIGN_OR_RETURN(std::optional<EventData> data, routeTx(tx, req, false, at, out));
    // The step already had this lane. It is returned as routeTx filled it, with no event and no
    // new question for the start gate.
    if (!data) return Ok();
    KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, out.Plan, "routed", req.Session, *data));
    out.Front = frontChanges(tx, before, out);
    return reask(tx, out, fmt::format("{} {} to {}", "routed", out.Key, out.Lane), req.Session, at);
  }));
  return out;
}

}  // namespace kesh::work
