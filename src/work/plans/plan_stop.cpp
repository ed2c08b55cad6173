// Stopping a plan on its owner's words, and what a plan's ending leaves for
// the agents that still report on the tasks it ended.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/mirror/issue_ended.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/records.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"
#include "work/core/words.h"

namespace kesh::work {

namespace {

// Ends a plan in one transaction and carries the owner's words to what the end touches. StopPlan
// checks the door and the words, then stopPlanTx marks the plan row, goes through its task steps,
// answers its open questions, announces the steps that had not ended and writes one plan event. A
// task is ended only if planOwnsTx finds that it belongs to the plan. The ownership and ending
// helpers take a cause, so they can serve the removal of a single step too. lateOnPlanEnd records
// a report that comes in after such an ending.
constexpr std::string_view kUnboundActor = "an unbound session";

std::string actorOf(const stopWords& w) {
  return w.Session.empty() ? std::string(kUnboundActor) : w.Session;
}

bool isEnded(std::string_view state) {
  const auto& ended = endedStates();
  return std::find(ended.begin(), ended.end(), state) != ended.end();
}

}  // namespace

std::string stopWords::note() const {
  if (!Note.empty()) return Note;
  return fmt::format("by {}: «{}»", By, Words);
}

// Works on trimmed values, so a session of spaces counts as none. Relayed is filled only for a
// relay: a session passed with another door is dropped without an error. A blank By falls back to
// the first part of the core's sponsor.
Result<ownerDoor> checkOwnerDoor(const Core& s, std::string_view via, std::string_view session,
                                 std::string_view by, std::string_view verb) {
  const std::string door(TrimSpace(via)), relayed(TrimSpace(session));
  if (std::find(AnswerDoors.begin(), AnswerDoors.end(), door) == AnswerDoors.end()) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "a {} comes through the app, the cli, or a relay of your owner's words — {} is none of those.", verb,
        Quote(door))));
  }
  if (door == "relay" && relayed.empty()) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "a relayed {} must name the session relaying it — the words are your owner's, and the record says who "
        "carried them.",
        verb)));
  }
  ownerDoor out;
  out.Via = door;
  out.By = std::string(TrimSpace(by));
  if (out.By.empty()) out.By = s.sponsor().first;
  if (door == "relay") out.Relayed = relayed;
  return out;
}

// The condition goes into the SQL as it stands, so it must be fixed text with a ? for each value.
// The parentheses keep an OR inside it from reaching past answer IS NULL, which is what stops an
// earlier answer from being overwritten.
std::string answerOpenQuery(std::string_view condition, bool returning) {
  std::string sql = fmt::format(
      "UPDATE human_requests SET answer = ?, answered_at = ?, answered_via = ?, relayed_by_session = ?, "
      "answer_options = '', answered_by = ? WHERE answer IS NULL AND ({})",
      condition);
  if (returning) sql += fmt::format(" RETURNING {}", kRequestColumns);
  return sql;
}

namespace {

Result<store::Stmt> answerOpenStmt(store::Db& tx, const stopWords& w, Time at, std::string_view condition,
                                   const std::vector<std::string>& args, bool returning) {
  KESH_ASSIGN_OR_RETURN(store::Stmt st, tx.Prepare(answerOpenQuery(condition, returning)));
  st.BindAll(w.Words, stamp(at), w.Via, w.Via == "relay" ? std::string_view(w.Session) : std::string_view(),
             w.By);
  // The SET clause takes placeholders 1 to 5 and the condition's own follow, so the first of args
  // is bound at 6. args must match the condition's ? marks in number and order.
  int i = 5;
  for (const std::string& a : args) st.Bind(++i, a);
  return st;
}

}  // namespace

Result<int64_t> answerOpenWith(const Context&, store::Db& tx, const stopWords& w, Time at,
                               std::string_view condition, const std::vector<std::string>& args) {
  KESH_ASSIGN_OR_RETURN(store::Stmt st, answerOpenStmt(tx, w, at, condition, args, false));
  KESH_ASSIGN_OR_RETURN(bool row, st.Step());
  (void)row;
  return tx.QueryInt64("SELECT changes()");
}

Result<std::vector<HumanRequest>> answerOpenReturning(const Context&, store::Db& tx, const stopWords& w, Time at,
                                                     std::string_view condition,
                                                     const std::vector<std::string>& args) {
  KESH_ASSIGN_OR_RETURN(store::Stmt st, answerOpenStmt(tx, w, at, condition, args, true));
  std::vector<HumanRequest> out;
  KESH_TRY(store::EachRow(st, [&](const store::Stmt& row) -> Status {
    KESH_ASSIGN_OR_RETURN(HumanRequest q, scanRequest(row));
    out.push_back(std::move(q));
    return Ok();
  }));
  // RETURNING gives the rows in no promised order.
  std::sort(out.begin(), out.end(), [](const HumanRequest& a, const HumanRequest& b) { return a.ID < b.ID; });
  return out;
}

// A cause other than removed gets the stop sentence, and key goes unused. With key b, plan p1, by
// owner and words drop it, removed gives: ended when its step b was removed from p1 by owner:
// «drop it».
std::string planEndWords(std::string_view plan, std::string_view key, std::string_view by, std::string_view words,
                         std::string_view cause) {
  if (cause == "removed") return fmt::format("ended when its step {} was removed from {} by {}: «{}»", key, plan, by, words);
  return fmt::format("ended when {} was stopped by {}: «{}»", plan, by, words);
}

Result<bool> planFiledTx(store::Db& q, std::string_view task, std::string_view plan) {
  auto n = q.QueryInt64(
      "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind = 'task_created' AND json_valid(data) "
      "AND json_extract(data, '$.from_plan') = ?",
      task, plan);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading who filed {}", task)));
  return *n > 0;
}

// Only the exact pair of plan and key is left out. For step a of p1, a live step b of p1 counts,
// and so does step a of p2.
Result<bool> otherLiveStepTx(const Context&, store::Db& q, std::string_view task, std::string_view plan,
                             std::string_view key) {
  auto n = q.QueryInt64(
      "SELECT COUNT(*) FROM plan_steps WHERE task_id = ? AND removed_at IS NULL AND NOT (plan_id = ? AND key = ?)",
      task, plan, key);
  if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: reading which steps point at {}", task)));
  return *n > 0;
}

// Filing the task is enough whatever the cause. A removal has a second way: the task was drafted
// from this plan and no other live step points at it, so removing one step does not end work that
// another still needs. A stop leaves such a drafted task alone.
Result<bool> planOwnsTx(const Context& ctx, store::Db& q, std::string_view task, std::string_view plan,
                        std::string_view key, std::string_view cause) {
  KESH_ASSIGN_OR_RETURN(bool filed, planFiledTx(q, task, plan));
  if (filed || cause != "removed") return filed;
  const std::string what = fmt::format("work: reading where {} was drafted", task);
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> drafted,
      store::FirstValue<std::string>(
          q, {"SELECT COALESCE(drafted_from, '') FROM tasks WHERE id = ?", what}, task));
  if (!drafted) return false;
  const StepID from = SplitStepID(TrimSpace(*drafted));
  if (!from.ok || from.plan != plan) return false;
  KESH_ASSIGN_OR_RETURN(bool other, otherLiveStepTx(ctx, q, task, plan, key));
  return !other;
}

// True only when this call ended the task. False covers a task that is not found, a draft, and one
// that had already ended; none of these is an error, so the caller can go on with the next step.
Result<bool> endByPlan(const Context& ctx, Core& s, store::Db& tx, std::string_view task, std::string_view plan,
                       std::string_view key, std::string_view cause, const stopWords& w, Time at) {
  auto loaded = loadTask(s, tx, task);
  if (!loaded) {
    if (Is(loaded.error(), kErrNotFound)) return false;
    return ::kesh::Fail(std::move(loaded).error());
  }
  const Task& t = *loaded;
  // A failed task stays as it is, but its open questions are still closed with the owner's words.
  // The test stands before the isEnded one, which returns without answering anything.
  if (t.State == "failed") {
    auto n = answerOpenWith(ctx, tx, w, at, "task_id = ?", {t.ID});
    if (!n) {
      return ::kesh::Fail(
          Wrap(std::move(n).error(), fmt::format("work: answering {}'s question with the plan's words", t.ID)));
    }
    return false;
  }
  if (t.State == "draft" || isEnded(t.State)) return false;
  outsideEnding e;
  e.Outcome = "failed";
  e.Event = "failed";
  e.Actor = actorOf(w);
  e.Reason = planEndWords(plan, key, w.By, w.Words, cause);
  // The data names the plan but has no late mark, so lateOnPlanEnd does not take this event for a
  // report already recorded.
  e.Data = EventData{{"reason", rawOf(e.Reason)},
                     {"plan", rawOf(std::string(plan))},
                     {"step", rawOf(std::string(key))},
                     {"cause", rawOf(std::string(cause))},
                     {"stopped_by", rawOf(w.By)},
                     {"words", rawOf(w.Words)}};
  e.QueueIssue = true;
  KESH_TRY(endFromOutside(s, ctx, tx, t, e, at));
  auto n = answerOpenWith(ctx, tx, w, at, "task_id = ?", {t.ID});
  if (!n) {
    return ::kesh::Fail(Wrap(std::move(n).error(), fmt::format("work: answering {}'s question with the stop", t.ID)));
  }
  return true;
}

// plan.State comes from the caller's copy, which must date from before the stop was written: a
// fresh row would say stopped and every task would be left. An owned task that endByPlan did not
// end comes back with Ended false and Left empty, so the plan's event lists it nowhere.
Result<planEnding> endIfPlansOwn(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                 const PlanStep& step, std::string_view cause, const stopWords& w, Time at) {
  planEnding out;
  const std::string left = step.TaskID + " left as it is — not filed by this plan";
  if (plan.State == "in_motion") {
    KESH_ASSIGN_OR_RETURN(bool owned, planOwnsTx(ctx, tx, step.TaskID, plan.ID, step.Key, cause));
    if (owned) {
      KESH_ASSIGN_OR_RETURN(out.Ended, endByPlan(ctx, s, tx, step.TaskID, plan.ID, step.Key, cause, w, at));
      return out;
    }
  }
  out.Left = left;
  return out;
}

Result<std::vector<Answered>> stopPlanTx(const Context& ctx, Core& s, store::Db& tx, const Plan& plan,
                                         const stopWords& w, Time at) {
  // This view has to come before any write: it later decides which questions to return and which
  // steps to announce, by how things stood before the stop.
  KESH_ASSIGN_OR_RETURN(PlanView before, deriveView(tx, plan.ID, nullptr));
  auto marked = tx.Run(
      "UPDATE plans SET state = 'stopped', stopped_at = ?, stop_reason = ?, updated_at = ? WHERE id = ? AND state <> "
      "'stopped'",
      stamp(at), w.Words, stamp(at), plan.ID);
  if (!marked) return ::kesh::Fail(Wrap(std::move(marked).error(), fmt::format("work: stopping {}", plan.ID)));
  // Marked before anything ends: every arming below reads the row afresh,
  // finds the plan stopped and starts no step.

  KESH_ASSIGN_OR_RETURN(std::vector<PlanStep> steps, loadPlanSteps(tx, plan.ID));
  std::vector<std::string> failed, left;
  for (const PlanStep& step : steps) {
    if (step.Kind != "task" || step.TaskID.empty() || step.RemovedAt) continue;
    auto ended = endIfPlansOwn(ctx, s, tx, plan, step, "stopped", w, at);
    if (!ended) {
      if (AsRefusal(ended.error())) return ::kesh::Fail(std::move(ended).error());
      return ::kesh::Fail(
          Wrap(std::move(ended).error(), fmt::format("work: {} could not be ended with the stop", step.TaskID)));
    }
    if (ended->Ended) failed.push_back(step.TaskID);
    if (!ended->Left.empty()) left.push_back(ended->Left);
  }

  auto answered = answerOpenReturning(ctx, tx, w, at, "step_plan = ?", {plan.ID});
  if (!answered) {
    return ::kesh::Fail(Wrap(std::move(answered).error(),
                             fmt::format("work: answering {}'s open questions with the stop", plan.ID)));
  }
  std::vector<HumanRequest> kept;
  // The plan's open step questions are all answered by now, but only those on a launch step that
  // is not removed go back to the caller.
  for (const HumanRequest& q : *answered) {
    auto [sv, found] = before.Step(q.StepKey);
    if (found && sv.Step.Kind == "launch" && !sv.Step.RemovedAt) kept.push_back(q);
  }

  const std::string note = fmt::format("by {}: «{}»", w.By, w.Words);
  auto announce = [&](const StepView& sv) -> Status {
    // Ended comes from the earlier view, so a step whose task this stop has just failed is still
    // announced, while one that had ended before is passed over.
    if (sv.Step.RemovedAt || sv.Ended) return Ok();
    return afterEnded(s, tx, "step", sv.Step.ID(), sv.Step.Title, "stopped", note, at);
  };
  if (before.SetInMotion) KESH_TRY(announce(*before.SetInMotion));
  for (const StepView& sv : before.Steps) KESH_TRY(announce(sv));

  EventData data{{"instruction", rawOf(w.Words)},
                 {"relayed_by", rawOf(w.Session)},
                 {"stopped_by", rawOf(w.By)},
                 {"via", rawOf(w.Via)},
                 {"failed", failed.empty() ? json::Raw::Trusted("[]") : rawOf(failed)},
                 {"answered", rawOf(static_cast<int64_t>(answered->size()))}};
  if (!left.empty()) data["left"] = rawOf(left);
  KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, plan.ID, "stopped", actorOf(w), data));

  std::vector<Answered> out;
  if (kept.empty()) return out;
  KESH_ASSIGN_OR_RETURN(PlanView after, deriveView(tx, plan.ID, nullptr));
  for (const HumanRequest& q : kept) {
    Answered a;
    a.Question = q;
    auto [sv, found] = after.Step(q.StepKey);
    a.Step = found ? sv : StepView{};
    a.Repository = plan.Repository;
    a.ClosedBy = "stop";
    out.push_back(std::move(a));
  }
  return out;
}

// The door is checked before the words, so a call wrong in both is refused for its door. Whether
// the plan is already stopped is tested inside the transaction, against the row the stop then
// works from.
Result<PlanView> Plans::StopPlan(const Context& ctx, StopPlanReq req) {
  const std::string words(TrimSpace(req.Words));
  KESH_ASSIGN_OR_RETURN(ownerDoor door, checkOwnerDoor(core_, req.Via, req.Session, req.By, "stop"));
  if (words.empty()) {
    return ::kesh::Fail(
        MakeRefusal("a stop needs your words — they are recorded on the plan and on every task it ends."));
  }
  const std::string planID(TrimSpace(req.Plan));
  PlanView out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_stop", planID, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    if (plan.State == "stopped") return ::kesh::Fail(MakeRefusal(fmt::format("{} is already stopped.", plan.ID)));
    const stopWords w{words, door.Relayed, door.Via, door.By, ""};
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::vector<Answered> closed, stopPlanTx(ctx, core_, tx, plan, w, at));
    // Assigning the derived view replaces the whole of out, so Closed and Events can only be
    // filled in after it.
    KESH_ASSIGN_OR_RETURN(out, deriveView(tx, plan.ID, nullptr));
    out.Closed = std::move(closed);
    KESH_ASSIGN_OR_RETURN(out.Events, planEvents(tx, plan.ID));
    return Ok();
  }));
  return out;
}

// Writes at most one late event for each attempt. If attempt 2 reports twice, the first call
// writes the event and the second finds it and returns Ok without writing; attempt 3 gets its own.
// r.event has to be completed or failed, since the count looks at no other kinds.
Status lateOnPlanEnd(const Context&, store::Db& tx, std::string_view task, int64_t attempt, const finishReq& r,
                     const planFact& f, Time now) {
  // late is stored as JSON true, which json_extract gives back as 1. Asking for plan as well
  // leaves out late reports that name no plan.
  auto said = tx.QueryInt64(
      "SELECT COUNT(*) FROM events WHERE task_id = ? AND kind IN ('completed', 'failed') AND json_valid(data) "
      "AND json_extract(data, '$.late') = 1 AND json_type(data, '$.plan') IS NOT NULL "
      "AND json_extract(data, '$.attempt') = ?",
      task, attempt);
  if (!said) return ::kesh::Fail(Wrap(std::move(said).error(), fmt::format("work: reading {}'s late words", task)));
  if (*said > 0) return Ok();
  EventData data = r.data;
  data["attempt"] = rawOf(attempt);
  data["late"] = rawOf(true);
  data["plan"] = rawOf(f.Plan);
  data["cause"] = rawOf(f.Cause);
  KESH_TRY(appendEvent(tx, now, r.event, task, r.session, data));
  return touch(tx, task, now);
}

}  // namespace kesh::work
