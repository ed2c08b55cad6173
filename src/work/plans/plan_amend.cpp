// Amending a plan, in motion or a draft, one change at a time on its owner's
// words, or on the project manager's own reason when it sorts an item in.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/plans/plan_arm.h"
#include "work/core/plan_derive.h"
#include "work/core/plan_model.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/core/questionfacts.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plan_store.h"
#include "work/core/requests.h"

namespace kesh::work {

namespace {

constexpr std::string_view kAmendNothingChanged = "Nothing changed.";

// One text serves the different checks on a sort, so whichever rule is broken, the caller is told
// everything a sort may do.
const std::string& sortSentence() {
  static const std::string s =
      "mirel's reason may add a task step pointed at an item filed from this plan's step, put that step after "
      "another, take an order off a step, and settle a step that waits on Mirel — that change carries your owner's "
      "words, verbatim, in `words`. Nothing changed.";
  return s;
}

// One plan event an amendment owes, written at its end.
struct owedEvent {
  // The event's kind in the history. An amended event names the finer change under "what" in Data;
  // restated and step_removed need no such key.
  std::string Kind;
  EventData Data;
};

// Reads one value back as plain text: the stored JSON "step_added" loses its quotes, a missing key
// gives an empty string, and a value that isn't a JSON string comes back as its raw bytes.
std::string textOf(const EventData& d, const std::string& key) {
  auto it = d.find(key);
  if (it == d.end()) return "";
  auto v = json::Decode<std::string>(it->second.bytes);
  return v ? *v : it->second.bytes;
}

}  // namespace

// In a sort only the reason is used, and by and words are ignored; otherwise the note quotes the
// owner's words after the name in by.
std::string amendNote(bool sorting, std::string_view by, std::string_view words, std::string_view reason) {
  if (sorting) return fmt::format("as mirel's sort: «{}»", reason);
  return fmt::format("by {}: «{}»", by, words);
}

// Lets a sort order a step freely if a sort added it; any other step may only lose orders. With a
// stored After of a and b, asking for a alone or for nothing passes, while a and c is refused
// because c is new.
Status sortEdgeRefusal(const Context&, store::Db& tx, const Plan& plan, const PutEdgeReq& edge) {
  const std::string key(TrimSpace(edge.Step));
  // Looks in the plan's history for the sorted_by mark that AmendPlan puts on a sort's events. A
  // row whose data isn't valid JSON doesn't count.
  auto added = tx.QueryInt64(
      "SELECT COUNT(*) FROM plan_events WHERE plan_id = ? AND kind = 'amended' AND json_valid(data) AND "
      "json_extract(data, '$.what') = 'step_added' AND json_extract(data, '$.step') = ? AND "
      "json_extract(data, '$.sorted_by') = 'mirel'",
      plan.ID, key);
  // This tests whether the query failed, not whether the count is zero; the count is read through
  // *added below.
  if (!added) {
    return ::kesh::Fail(
        Wrap(std::move(added).error(), fmt::format("work: reading how {}/{} was added", plan.ID, key)));
  }
  if (*added > 0) return Ok();
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> stored, loadStepTx(tx, plan.ID, key));
  // A step that isn't stored has no orders, so any name that isn't blank is refused for it.
  const std::vector<std::string> current = stored ? stored->After : std::vector<std::string>{};
  for (const std::string& k : edge.After) {
    const std::string t(TrimSpace(k));
    if (t.empty()) continue;
    if (std::find(current.begin(), current.end(), t) == current.end()) return ::kesh::Fail(MakeRefusal(sortSentence()));
  }
  return Ok();
}

namespace {

// Decides whether a sort may point a step at a task. The task must have been drafted from a step
// of this same plan and be assigned to the step's lane; it must also be a draft with no open
// question, or have been filed by a sort.
Status sortStepRefusal(store::Db& tx, const Plan& plan, const PutStepReq& step) {
  const std::string key(TrimSpace(step.Key)), task(TrimSpace(step.Task));
  KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> stored, loadStepTx(tx, plan.ID, key));
  // A kind left blank means the stored step's kind, and a blank lane is filled the same way below,
  // so a request needn't repeat them. A new step has nothing to fall back on and must say it is a
  // task.
  std::string kind = ToLower(TrimSpace(step.Kind));
  if (kind.empty() && stored) kind = stored->Kind;
  // An existing step passes only if it already points at this task; a stored step with no task yet
  // is refused as well, since its empty id differs.
  if (kind != "task" || task.empty() || (stored && stored->TaskID != task)) return ::kesh::Fail(MakeRefusal(sortSentence()));
  const std::string what = fmt::format("work: reading {}", task);
  std::string state, from, assignment;
  KESH_ASSIGN_OR_RETURN(bool found, store::FirstRow(
                                        tx,
                                        {"SELECT state, COALESCE(drafted_from, ''), "
                                         "COALESCE(assignment, '') FROM tasks WHERE id = ?",
                                         what},
                                        [&](const store::Stmt& row) {
                                          state = row.Text(0);
                                          from = TrimSpace(row.TextView(1));
                                          assignment = TrimSpace(row.TextView(2));
                                        },
                                        task));
  if (!found) return ::kesh::Fail(MakeRefusal(sortSentence()));
  const StepID drafted = SplitStepID(from);
  // A drafted_from that doesn't split into a step id, or whose plan part is another plan, ends the
  // sort here. For plan P-3, P-3/a passes and P-4/a doesn't.
  if (!drafted.ok || drafted.plan != plan.ID) return ::kesh::Fail(MakeRefusal(sortSentence()));
  std::string lane = ToLower(TrimSpace(step.Lane));
  if (lane.empty() && stored) lane = stored->Lane;
  // Case is ignored, and an empty lane matches only an empty assignment.
  if (!EqualFold(lane, assignment)) {
    return ::kesh::Fail(MakeRefusal(fmt::format("{} is for {} — a step pointed at it is in {}'s lane. {}", task,
                                           assignment, assignment, kAmendNothingChanged)));
  }
  // A draft is settled here without looking at how it was filed: an open question leaves the
  // decision to the owner, and none lets the sort go on.
  if (state == "draft") {
    KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> open, oldestOpenQuestion(tx, task));
    if (open) {
      return ::kesh::Fail(MakeRefusal(fmt::format("your owner was asked about {} (question {}) — their answer decides it. {}",
                                             task, open->ID, kAmendNothingChanged)));
    }
    return Ok();
  }
  const std::string how = fmt::format("work: reading how {} was filed", task);
  // Stays false when the task has no filed event, so such a task is refused. Only the newest filed
  // event counts, and COALESCE turns a missing sorted_by, which compares as NULL, into 0.
  bool bySort = false;
  KESH_TRY(store::FirstRow(
      tx,
      {"SELECT COALESCE(json_valid(data) AND json_extract(data, '$.sorted_by') = 'mirel', 0) FROM "
       "events WHERE "
       "task_id = ? AND kind = 'filed' ORDER BY id DESC LIMIT 1",
       how},
      [&](const store::Stmt& row) { bySort = row.Int64(0) != 0; }, task));
  if (!bySort) return ::kesh::Fail(MakeRefusal(sortSentence()));
  return Ok();
}

}  // namespace

// Checks where the session stands, then that the plan is in motion, and only then the change
// itself. Route, remove and restate have no branch at the end, so a sort asking for one of them
// gets the general refusal.
Status sortAmendRefusal(const Context& ctx, store::Db& tx, const Plan& plan, const AmendPlanReq& req) {
  const std::string standing(TrimSpace(req.Repository));
  std::vector<std::string> fence;
  if (!standing.empty()) {
    std::vector<std::string> keys;
    // The lambda returns a vector that lives as long as the loop; its views point into standing
    // and req.Fence, which outlive it.
    for (std::string_view r : [&] {
           std::vector<std::string_view> all{standing};
           for (const std::string& f : req.Fence) all.push_back(TrimSpace(f));
           return all;
         }()) {
      const std::string k = RepositoryKey(r);
      // Two spellings with the same repository key are entered once, and a name that yields no key
      // is left out.
      if (k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
      keys.push_back(k);
      fence.push_back(k);
    }
  }
  // An empty list of homes sets no limit, and a single blank or matching home is enough. With no
  // standing repository the fence is empty, so only an empty list or a blank home passes.
  bool homes = req.AgentHomes.empty();
  for (const std::string& h : req.AgentHomes) {
    if (TrimSpace(h).empty() || std::find(fence.begin(), fence.end(), RepositoryKey(h)) != fence.end()) homes = true;
  }
  // A plan without a repository can be sorted into from anywhere; otherwise the keys must match,
  // not the spelling.
  const bool here = TrimSpace(plan.Repository).empty() ||
                    (!standing.empty() && RepositoryKey(standing) == RepositoryKey(plan.Repository));
  if (!homes || !here) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is a plan in {}, and this session is standing in {} — mirel amends it on its reason only from the "
        "plan's own repository. {}",
        plan.ID, plan.Repository, standing.empty() ? std::string("no repository") : standing, kAmendNothingChanged)));
  }
  // Drafts are turned away here too, although the owner's words may amend them.
  if (plan.State != "in_motion") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{} is not in motion — mirel sorts an item into a plan only while it is in motion. {}", plan.ID,
        kAmendNothingChanged)));
  }
  // When a step and an order come together only the step is checked here. AmendPlan checks the
  // order later, once it knows whether the step was added.
  if (req.Step) return sortStepRefusal(tx, plan, *req.Step);
  if (req.Edge) return sortEdgeRefusal(ctx, tx, plan, *req.Edge);
  if (req.Settle) return settleSortRefusal(ctx, tx, req.Settle->Key, req.Settle->Outcome, plan);
  return ::kesh::Fail(MakeRefusal(sortSentence()));
}

// Lists the steps whose asked or reached events have an id above after, as full step ids in order
// of first appearance. With plan P-3, events for a, b and a again give P-3/a and P-3/b.
Result<std::vector<std::string>> wokenSince(const Context&, store::Db& tx, std::string_view plan, int64_t after) {
  auto keys = queryAll<std::string>(
      tx, [](const store::Stmt& r) -> Result<std::string> { return r.Text(0); },
      "SELECT json_extract(data, '$.step') FROM plan_events WHERE plan_id = ? AND id > ? AND kind IN ('asked', "
      "'reached') AND json_valid(data) AND json_type(data, '$.step') = 'text' ORDER BY id",
      plan, after);
  if (!keys) return ::kesh::Fail(Wrap(std::move(keys).error(), fmt::format("work: reading what {} woke", plan)));
  std::vector<std::string> out;
  for (const std::string& k : *keys) {
    std::string id = fmt::format("{}/{}", plan, k);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// Takes the failed task off its step so the step can be filed again. The step was loaded before
// the update, so the old id is still at hand for the question and for the event, the place where
// it stays on record.
Result<EventData> restateTx(const Context& ctx, store::Db& tx, const Plan& plan, std::string_view key,
                            const stopWords& w, Time at) {
  KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
  const std::string id = step.ID();
  if (step.Kind != "task" || step.TaskID.empty()) {
    return ::kesh::Fail(
        MakeRefusal(fmt::format("{} is not a filed task step — only a task step whose task failed is restated.", id)));
  }
  const std::string what = fmt::format("work: reading {}", step.TaskID);
  std::string state;
  KESH_TRY(store::FirstRow(
      tx, {"SELECT state FROM tasks WHERE id = ?", what},
      [&](const store::Stmt& row) { state = row.Text(0); }, step.TaskID));
  // An empty state means no task row was found, and that doesn't block the restate.
  if (!state.empty() && state != "failed" && state != "folded" && state != "declined") {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "{}'s task {} is {} — a step is restated only when its task failed, was folded away or was declined.", id,
        step.TaskID, state)));
  }
  auto up = tx.Run(
      "UPDATE plan_steps SET task_id = NULL, updated_at = ? WHERE plan_id = ? AND key = ? AND task_id IS NOT NULL",
      stamp(at), plan.ID, step.Key);
  if (!up) return ::kesh::Fail(Wrap(std::move(up).error(), fmt::format("work: restating {}", id)));
  // The old task's open question is answered with the same words; with no step pointing at that
  // task any more, it would otherwise be left waiting.
  auto answered = answerOpenWith(ctx, tx, w, at, "task_id = ?", {step.TaskID});
  if (!answered) {
    return ::kesh::Fail(Wrap(std::move(answered).error(),
                             fmt::format("work: answering {}'s question with the restate", step.TaskID)));
  }
  return EventData{{"step", rawOf(step.Key)}, {"old_task", rawOf(step.TaskID)}};
}

// Undoes the waits a step's order put on its task, for a task that outlives the step. After is
// turned into full ids, so a and b in P-3 become P-3/a and P-3/b; without an order or a task there
// is nothing to release.
Status releasePointed(const Context&, const Core& s, store::Db& tx, Time at, const Plan& plan,
                      const PlanStep& step, const stopWords& w, std::string_view note) {
  if (step.After.empty() || step.TaskID.empty()) return Ok();
  std::vector<std::string> ids;
  for (const std::string& k : step.After) ids.push_back(plan.ID + "/" + k);
  // An empty note falls back to the one that the stop words build.
  const std::string n = note.empty() ? w.note() : std::string(note);
  const std::string id = step.ID();
  KESH_ASSIGN_OR_RETURN(
      releasedWaits released,
      releaseWaits(s, tx, step.TaskID, id, ids, "removed", n,
                   [&](const std::vector<std::string>& waits) {
                     return fmt::format("the waits that {} put on this ({}) were removed {}.", id,
                                        fmt::join(waits, ", "), n);
                   },
                   at));
  (void)released;
  return Ok();
}

// Takes a step out of the plan in a fixed order: note who waits on it, pass its end on, mark it
// removed, drop its orders and waits, answer its questions, then deal with its task. The early
// reads must stay early, since the later deletes destroy what they look at.
Result<removal> removeTx(const Context& ctx, Core& s, store::Db& tx, const Plan& plan, std::string_view key,
                         const stopWords& w, Time at) {
  if (key == kStartGate) return ::kesh::Fail(MakeRefusal("the plan's own gate is not removed — stop the plan instead."));
  KESH_ASSIGN_OR_RETURN(PlanStep step, liveStep(tx, plan.ID, key));
  const std::string id = step.ID();
  // Read before the task_blocks rows go, because the freed list at the end is built from it.
  KESH_ASSIGN_OR_RETURN(std::vector<QuestionTaskRef> waiting, blockedDependents(ctx, tx, "step", id));
  const std::string note = w.note();
  // A draft's step is passed on too: the tasks that waited only on it would
  // otherwise stay blocked on nothing once its waits are dropped.
  KESH_TRY(afterEnded(s, tx, "step", id, step.Title, "removed", note, at));

  // The row is kept and only marked, so the history can still refer to it; the removed_at
  // condition keeps an earlier mark from being overwritten.
  auto gone = tx.Run(
      "UPDATE plan_steps SET removed_at = ?, updated_at = ? WHERE plan_id = ? AND key = ? AND removed_at IS NULL",
      stamp(at), stamp(at), plan.ID, step.Key);
  if (!gone) return ::kesh::Fail(Wrap(std::move(gone).error(), fmt::format("work: removing {}", id)));
  // Orders are dropped in both directions and not joined up: if b follows a and c follows b,
  // removing b leaves no order between a and c. The loaded step still has its After, which
  // releasePointed reads later.
  auto order = tx.Run("DELETE FROM plan_edges WHERE plan_id = ? AND (step_key = ? OR after_key = ?)", plan.ID,
                      step.Key, step.Key);
  if (!order) return ::kesh::Fail(Wrap(std::move(order).error(), fmt::format("work: dropping {}'s order", id)));
  auto waits = tx.Run("DELETE FROM task_blocks WHERE blocked_by = ? AND blocked_by_kind = 'step'", id);
  if (!waits) return ::kesh::Fail(Wrap(std::move(waits).error(), fmt::format("work: dropping what waited on {}", id)));

  removal out;
  const std::string answering = fmt::format("work: answering {}'s question with the removal", id);
  const std::string cond = "step_plan = ? AND step_key = ?";
  // A launch's closed questions are handed back so that AmendPlan can report them; for other kinds
  // they are answered and not returned.
  if (step.Kind == "launch") {
    auto closed = answerOpenReturning(ctx, tx, w, at, cond, {plan.ID, step.Key});
    if (!closed) return ::kesh::Fail(Wrap(std::move(closed).error(), answering));
    out.Closed = std::move(*closed);
  } else {
    auto n = answerOpenWith(ctx, tx, w, at, cond, {plan.ID, step.Key});
    if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), answering));
  }

  out.Data["step"] = rawOf(step.Key);
  if (!step.TaskID.empty()) {
    // Either the task ends with the step and is recorded as failed, or it lives on, and then the
    // waits this step gave it must be lifted or it would keep waiting on the step's account.
    KESH_ASSIGN_OR_RETURN(planEnding ended, endIfPlansOwn(ctx, s, tx, plan, step, "removed", w, at));
    if (ended.Ended) {
      out.Data["failed"] = rawOf(step.TaskID);
    } else {
      if (!ended.Left.empty()) out.Data["left"] = rawOf(ended.Left);
      KESH_TRY(releasePointed(ctx, s, tx, at, plan, step, w, note));
    }
  }
  if (!waiting.empty()) {
    std::vector<std::string> freed;
    for (const QuestionTaskRef& t : waiting) freed.push_back(t.ID);
    out.Data["freed"] = rawOf(freed);
  }
  return out;
}

// The request's shape is checked before the transaction opens. Inside it the one change runs first
// and collects the events it owes; these are then marked with who asked, ready steps are armed,
// the events are written and the view is read back. A refusal at any point returns before the
// later steps run.
Result<PlanView> Plans::AmendPlan(const Context& ctx, AmendPlanReq req) {
  const std::string words(TrimSpace(req.Words)), reason(TrimSpace(req.Reason));
  std::string via(TrimSpace(req.Via));
  if (via.empty()) via = "relay";
  if (std::find(AnswerDoors.begin(), AnswerDoors.end(), via) == AnswerDoors.end()) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "an amendment comes through the app, the cli, or a relay — {} is none of those.", Quote(req.Via))));
  }
  // A route may carry both; it then goes through on the owner's words, because sorting requires
  // words to be empty.
  if (!words.empty() && !reason.empty() && !req.Route) {
    return ::kesh::Fail(MakeRefusal(fmt::format(
        "send your owner's words in `{}`, or your own reason in `reason` — not both. {}", "words", kAmendNothingChanged)));
  }
  // A reason counts only from a caller marked as sorter. Anyone else who sends a reason without
  // words is refused just below.
  const bool sorting = words.empty() && req.Sorter && !reason.empty();
  if (words.empty() && !sorting) {
    return ::kesh::Fail(
        MakeRefusal("an amendment carries your owner's words, verbatim — none were given, and nothing was changed."));
  }
  if (req.Step && req.Edge && TrimSpace(req.Edge->Step) != TrimSpace(req.Step->Key)) {
    return ::kesh::Fail(MakeRefusal(fmt::format("amend orders the step it changes — {} is not {}. {}",
                                           TrimSpace(req.Edge->Step), TrimSpace(req.Step->Key), kAmendNothingChanged)));
  }
  // A step with its order counts as one change, so step plus order gives 1 and passes, step plus
  // remove gives 2 and is refused, and an empty request gives 0 and is refused too. Blank remove
  // and restate keys count as not given.
  const int changes = (!TrimSpace(req.Remove).empty() ? 1 : 0) + (!TrimSpace(req.Restate).empty() ? 1 : 0) +
                      (req.Step ? 1 : 0) + (req.Edge && !req.Step ? 1 : 0) + (req.Route ? 1 : 0) +
                      (req.Settle ? 1 : 0);
  if (changes != 1) {
    return ::kesh::Fail(
        MakeRefusal("an amendment does one thing — a step, an order, a route, remove, restate or settle."));
  }
  const std::string by = core_.sponsor().first;
  const std::string agent = ToLower(TrimSpace(req.Agent));
  const std::string planID(TrimSpace(req.Plan));
  // The words the shared operations record: the owner's, or the sort's reason.
  const std::string given = sorting ? reason : words;
  const std::string note = amendNote(sorting, by, words, reason);

  PlanView out;
  KESH_TRY(core_.withTxOn(ctx, "work.plan_amend", planID, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(::kesh::work::Plan plan, loadPlanRow(tx, planID));
    if (plan.State == "stopped") {
      return ::kesh::Fail(MakeRefusal(fmt::format("{} is stopped — nothing more changes on it.", plan.ID)));
    }
    // Runs inside the transaction, so the plan and tasks it judges are the ones about to be
    // changed.
    if (sorting) KESH_TRY(sortAmendRefusal(ctx, tx, plan, req));
    // Marks the end of the history before the change, so that wokenSince can later pick out what
    // the amendment woke. A plan without events gives 0.
    auto newest = tx.QueryInt64("SELECT COALESCE(MAX(id), 0) FROM plan_events WHERE plan_id = ?", plan.ID);
    if (!newest) {
      return ::kesh::Fail(Wrap(std::move(newest).error(), fmt::format("work: reading {}'s history", plan.ID)));
    }
    const int64_t amendedAfter = *newest;
    const Time at = core_.now();

    std::vector<owedEvent> owed;
    std::optional<OrderChange> order;
    std::vector<HumanRequest> closed;
    bool stepChanged = false;
    // Shared by a lone order and one that comes with a step. The edge is taken by value because
    // the plan and a missing session are filled in. An order that changes nothing is still
    // reported in the result but owes no event.
    auto orderChange = [&](PutEdgeReq edge) -> Status {
      edge.Plan = plan.ID;
      if (TrimSpace(edge.Session).empty()) edge.Session = req.Session;
      OrderChange change;
      KESH_TRY(putEdgeTx(ctx, core_, tx, edge, true, note, at, change));
      order = change;
      if (change.Added.empty() && change.Removed.empty()) return Ok();
      // If orders were both added and removed, the event is called edge_added and carries both
      // lists.
      EventData data{{"what", rawOf(std::string(change.Added.empty() ? "edge_removed" : "edge_added"))},
                     {"step", rawOf(std::string(TrimSpace(edge.Step)))}};
      if (!change.Added.empty()) data["after"] = rawOf(change.Added);
      if (!change.Removed.empty()) data["removed"] = rawOf(change.Removed);
      if (!change.Freed.empty()) data["freed"] = rawOf(change.Freed);
      owed.push_back({"amended", std::move(data)});
      return Ok();
    };

    if (req.Step) {
      PutStepReq sr = *req.Step;
      sr.Plan = plan.ID;
      sr.Session = req.Session;
      sr.Agent = req.Agent;
      // Read before putStepTx writes, since amendFiledTaskTx needs the step as it was as well as
      // the step as it is.
      KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> was, loadStepTx(tx, plan.ID, TrimSpace(sr.Key)));
      std::optional<std::vector<std::string>> after;
      if (req.Edge) after = req.Edge->After;
      KESH_ASSIGN_OR_RETURN(putStepResult put, putStepTx(ctx, core_, tx, sr, after, true, at));
      // sortStepRefusal lets through a stored step that already points at the same task, so a sort
      // that turns out to edit it can be caught only here, after putStepTx has said what it did.
      if (sorting && put.Kind == "step_edited") return ::kesh::Fail(MakeRefusal(sortSentence()));
      // A step with a filed task has its edit carried over to that task; a step not yet filed has
      // nothing to update.
      if (put.Kind == "step_edited" && was && !put.Step.TaskID.empty()) {
        KESH_ASSIGN_OR_RETURN(filedTaskAmend carried,
                              amendFiledTaskTx(ctx, tx, given, req.Session, plan, *was, put.Step, agent, via, at));
        if (!carried.Word.empty()) put.Data[carried.Word] = rawOf(carried.Task);
      }
      if (!put.Kind.empty()) {
        stepChanged = true;
        put.Data["what"] = rawOf(put.Kind);
        owed.push_back({"amended", std::move(put.Data)});
      }
      if (req.Edge) {
        // A step added in this same call has no event in the history yet, so sortEdgeRefusal
        // couldn't recognise it as a sort's; the check is skipped for it.
        if (sorting && put.Kind != "step_added") KESH_TRY(sortEdgeRefusal(ctx, tx, plan, *req.Edge));
        KESH_TRY(orderChange(*req.Edge));
      }
    } else if (req.Edge) {
      KESH_TRY(orderChange(*req.Edge));
    } else if (req.Route) {
      RouteStepReq rr = *req.Route;
      rr.Plan = plan.ID;
      PlanStep routed;
      KESH_ASSIGN_OR_RETURN(std::optional<EventData> data, routeTx(tx, rr, true, at, routed));
      // No data means the route was already as asked, and no event is owed.
      if (data) {
        (*data)["what"] = rawOf(std::string("routed"));
        owed.push_back({"amended", std::move(*data)});
      }
    } else if (req.Settle) {
      const stopWords w{given, req.Session, via, by, note};
      KESH_ASSIGN_OR_RETURN(std::vector<settleEvent> settled,
                            settleTx(ctx, core_, tx, req.Settle->Key, req.Settle->Outcome, plan, at, w));
      for (settleEvent& e : settled) owed.push_back({std::move(e.Kind), std::move(e.Data)});
    } else if (!TrimSpace(req.Restate).empty()) {
      const stopWords w{"restated: " + given, req.Session, via, by, ""};
      KESH_ASSIGN_OR_RETURN(EventData data, restateTx(ctx, tx, plan, TrimSpace(req.Restate), w, at));
      owed.push_back({"restated", std::move(data)});
    } else {
      const stopWords w{given, req.Session, via, by, ""};
      KESH_ASSIGN_OR_RETURN(removal removed, removeTx(ctx, core_, tx, plan, TrimSpace(req.Remove), w, at));
      owed.push_back({"step_removed", std::move(removed.Data)});
      closed = std::move(removed.Closed);
    }

    // Nothing changed, so the view is returned with no event, no arming and no new approval, and
    // Changed is not set.
    if (owed.empty()) {
      KESH_ASSIGN_OR_RETURN(out, deriveView(tx, plan.ID, nullptr));
      out.Order = order;
      return Ok();
    }
    for (owedEvent& e : owed) {
      if (sorting) {
        // This mark is what sortEdgeRefusal searches for later, so the key and value must stay in
        // step with its query.
        e.Data["sorted_by"] = rawOf(std::string("mirel"));
        e.Data["reason"] = rawOf(reason);
        e.Data["via"] = rawOf(std::string("sort"));
      } else {
        e.Data["instruction"] = rawOf(words);
        e.Data["relayed_by"] = rawOf(req.Session);
        e.Data["via"] = rawOf(via);
      }
      if (!agent.empty()) e.Data["by_agent"] = rawOf(agent);
    }
    // Arming comes before the owed events are written because now_ready is added to the last of
    // them. Drafts are not armed.
    if (plan.State == "in_motion") {
      KESH_ASSIGN_OR_RETURN(bool armed, armReady(core_, tx, plan.ID, req.Session, at));
      (void)armed;
      KESH_ASSIGN_OR_RETURN(std::vector<std::string> woken, wokenSince(ctx, tx, plan.ID, amendedAfter));
      if (!woken.empty()) owed.back().Data["now_ready"] = rawOf(woken);
    }
    for (const owedEvent& e : owed)
      KESH_TRY(appendRecordEvent(tx, kPlanEvents, at, plan.ID, e.Kind, req.Session, e.Data));
    // A changed draft has its approval reopened with a short account of the change, such as
    // "step_added a; edge_added a". Events without a "what" use their kind, as in "restated a".
    if (plan.State == "draft") {
      std::vector<std::string> parts;
      for (const owedEvent& e : owed) {
        std::string what = textOf(e.Data, "what");
        if (what.empty()) what = e.Kind;
        parts.push_back(fmt::format("{} {}", what, textOf(e.Data, "step")));
      }
      KESH_ASSIGN_OR_RETURN(std::optional<HumanRequest> reasked,
                            reopenApproval(tx, plan.ID, fmt::format("{}", fmt::join(parts, "; ")), req.Session, at));
      (void)reasked;
    }
    // Read after the writes and inside the same transaction, so the view includes them.
    KESH_ASSIGN_OR_RETURN(out, getPlanOn(ctx, tx, plan.ID));
    out.Sorted = sorting;
    out.Changed = true;
    out.StepChanged = stepChanged;
    out.Order = order;
    out.AmendedAfter = amendedAfter;
    for (const HumanRequest& q : closed) {
      Answered a;
      a.Question = q;
      auto [sv, found] = out.Step(q.StepKey);
      // The question's step may have left the view with its removal; the answer then carries an
      // empty step.
      a.Step = found ? sv : StepView{};
      a.Repository = plan.Repository;
      a.ClosedBy = "removal";
      out.Closed.push_back(std::move(a));
    }
    return Ok();
  }));
  return out;
}

}  // namespace kesh::work
