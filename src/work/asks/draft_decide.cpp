/*
 * Turns a decision on a draft, relayed from the owner or made by mirel, into a filed or declined
 * task. FileDraft and WithdrawDraft both run through decideDraft, which checks the request, then
 * loads the draft, tests who may decide it and applies the result in one transaction. A non-empty
 * Instruction means the owner's words are being relayed, and it closes the draft's open questions;
 * without one, refuseSort has to accept the caller as mirel sorting an item. The refusal helpers,
 * the lookup of a waiting question and declineDraftTx also serve the question path in
 * draft_ask.cpp.
 */
#include "work/asks/draft_decide.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/detail.h"
#include "work/asks/drafts.h"
#include "work/plans/plan_reads.h"
#include "work/core/questions.h"
#include "work/core/repository.h"
#include "work/asks/asks.h"

namespace kesh::work {
namespace {

constexpr std::string_view kNothingChanged = "Nothing changed.";

// The last sentence of a refusal tells the caller that no state was touched, so it has to fit the
// action that was refused.
std::string closingFor(std::string_view action) {
  return action == "fold" ? std::string("Nothing was folded.") : std::string(kNothingChanged);
}

// Used by refuseSort for a caller that is not the sorter. It names the `instruction` field because
// that is the one way such a caller can get the decision through.
std::string ownersWordsSentence(std::string_view action, std::string_view draft) {
  if (action == "fold") {
    return fmt::format(
        "{} is a draft — it is folded into an open task only on your owner's words, in `instruction`. Nothing "
        "was folded.",
        draft);
  }
  return fmt::format(
      "{} acts only on your owner's own words: put what they said, verbatim, in `instruction` — never your own "
      "judgement. Nothing changed.",
      action);
}

// The plan part of a step id: the text before its first "/".
std::string planOfStep(std::string_view from) {
  // An id without a slash comes back whole, since find then returns npos: "P-2/build" gives "P-2",
  // and "P-2" gives "P-2".
  const std::string_view s = TrimSpace(from);
  return std::string(s.substr(0, s.find('/')));
}

Error refusalOn(std::string_view task, std::string sentence) {
  return MakeRefusal(std::move(sentence), std::string(task));
}

}  // namespace

// Each ended state gets its own wording, and the last sentence takes all the others to be filed
// tasks. An active T-4 that someone tries to withdraw gives "it is filed already and active now;
// only a draft can be withdrawn". A new ended state needs its own line above that one.
std::string notADraftSentence(std::string_view action, const Task& t) {
  if (t.State == "failed" || t.State == "completed")
    return fmt::format("{} is not a draft — it {} already. Nothing changed.", t.ID, t.State);
  if (t.State == "folded")
    return fmt::format("{} is not a draft — it was folded into {}. Nothing changed.", t.ID, t.FoldedInto);
  if (t.State == "declined") return fmt::format("{} is not a draft — it was declined already. Nothing changed.", t.ID);
  return fmt::format("{} is not a draft — it is filed already and {} now; only a draft can be {}. Nothing changed.",
                     t.ID, t.State, action == "withdraw" ? "withdrawn" : "filed");
}

// Builds one sentence from parts that may be blank. With actor and subject "mirel", verb "ask
// about", task T-7, no standing and homes a and b, it reads "mirel cannot ask about T-7 here: this
// session is standing in no repository Kesh can place, and mirel is declared in a and b.",
// followed by the closing.
std::string standingRefusal(std::string_view task, std::string_view actor, std::string_view verb,
                            std::string_view standing, const std::vector<std::string>& homes,
                            std::string_view subject, std::string_view closing) {
  std::string what(verb);
  if (!task.empty()) what += " " + std::string(task);
  const std::string declared = homes.empty() ? std::string("declared nowhere") : "declared in " + Join(homes, " and ");
  const std::string where = standing.empty() ? std::string("no repository Kesh can place") : std::string(standing);
  return fmt::format("{} cannot {} here: this session is standing in {}, and {} is {}. {}", actor, what, where,
                     subject, declared, closing);
}

Result<std::optional<int64_t>> waitingQuestionOn(store::Db& tx, std::string_view task) {
  const std::string what = fmt::format("work: reading {}'s open question", task);
  // MIN gives one row, NULL without an open question.
  KESH_ASSIGN_OR_RETURN(
      auto id,
      store::FirstValue<std::optional<int64_t>>(
          tx, {"SELECT MIN(id) FROM human_requests WHERE task_id = ? AND answer IS NULL", what},
          task));
  // Flattens two levels of optional: the outer one is about the row and the inner one about NULL.
  // Either being empty means that no question waits; with several open, the lowest id is returned.
  return id.value_or(std::nullopt);
}

Result<std::string> liveStepOfTask(store::Db& tx, std::string_view plan, std::string_view task) {
  const std::string what = fmt::format("work: reading which step of {} points at {}", plan, task);
  // Removed steps are left out, so a step that once pointed at the task does not count. If several
  // live steps do, the first by position is named.
  KESH_ASSIGN_OR_RETURN(
      std::optional<std::string> key,
      store::FirstValue<std::string>(tx,
                                     {"SELECT key FROM plan_steps WHERE plan_id = ? AND task_id = "
                                      "? AND removed_at IS NULL ORDER BY position, key "
                                      "LIMIT 1",
                                      what},
                                     plan, task));
  // An empty key means that no live step points at the task; refuseSort relies on this.
  return key.value_or(std::string());
}

Status refuseAwayFromPlan(store::Db& tx, const std::vector<std::string>& fence, std::string_view verb,
                          std::string_view item, std::string_view from, std::string_view closing) {
  // If the plan row cannot be loaded, that error is returned as it is and not worded as a refusal
  // about standing.
  KESH_ASSIGN_OR_RETURN(Plan plan, loadPlanRow(tx, planOfStep(from)));
  // Only the first entry of the fence is compared with the plan's repository; having that
  // repository further down the list does not help.
  const std::string standing = fence.empty() ? std::string() : fence.front();
  if (standsInPlanRepository(standing, plan.Repository)) return Ok();
  return ::kesh::Fail(refusalOn(
      item, fmt::format("{} is an item of {} in {}, and this session is standing in {} — mirel {} it only from the "
                        "plan's own repository. {}",
                        item, plan.ID, plan.Repository, standing.empty() ? std::string("no repository") : standing,
                        verb, closing)));
}

// The checks run from who is asking to what the draft is tied to: sorter, kind of draft, reason,
// standing, plan repository, open question, live step. The first that fails decides the message,
// so reordering them changes what callers are told.
Status refuseSort(store::Db& tx, const std::vector<std::string>& fence, const Task& draft, const DraftDecision& by,
                  std::string_view action) {
  const std::string closing = closingFor(action);
  const bool item = draft.ForMirel();
  const bool reason = !TrimSpace(by.Reason).empty();
  auto refuse = [&](std::string sentence) { return ::kesh::Fail(refusalOn(draft.ID, std::move(sentence))); };
  if (!by.Sorter) {
    // A caller that is not the sorter but gives a reason on mirel's item is trying to decide in
    // mirel's place, so it is told whose item this is. Other callers are simply asked for the
    // owner's words.
    if (item && reason) {
      return refuse(fmt::format(
          "{} waits for mirel to sort — only mirel decides it on its own words. Relay your owner's words in "
          "`instruction`, or leave it to mirel. {}",
          draft.ID, closing));
    }
    return refuse(ownersWordsSentence(action, draft.ID));
  }
  if (!item) {
    return refuse(fmt::format(
        "{} is your owner's draft, not an item for mirel to sort — it is decided on their words in `instruction`. {}",
        draft.ID, closing));
  }
  if (!reason) {
    return refuse(fmt::format(
        "mirel sorts {} on its own words: say why in `reason` — onto which step, or why it is parked. {}", draft.ID,
        closing));
  }
  if (!BelongsInFence(fence, by.AgentHomes)) {
    const std::string agent = ToLower(TrimSpace(by.Agent));
    const std::string who = agent.empty() ? std::string("mirel") : agent;
    return refuse(standingRefusal(draft.ID, who, action, TrimSpace(by.Repository), by.AgentHomes, who, closing));
  }
  KESH_TRY(refuseAwayFromPlan(tx, fence, "sorts", draft.ID, draft.DraftedFrom, closing));
  // Once the owner has been asked, mirel may not settle the draft first. Relayed words take
  // another path in decideDraft, where they close the question instead.
  KESH_ASSIGN_OR_RETURN(std::optional<int64_t> waiting, waitingQuestionOn(tx, draft.ID));
  if (waiting) {
    return refuse(fmt::format("your owner was asked about {} (question {}) — their answer decides it. {}", draft.ID,
                              *waiting, closing));
  }
  // Filing keeps the task alive, so a plan step may go on pointing at it. The other actions end
  // the draft, and a live step would be left pointing at an ended task, so they continue to the
  // check below.
  if (action == "file") return Ok();
  const std::string plan = planOfStep(draft.DraftedFrom);
  KESH_ASSIGN_OR_RETURN(std::string key, liveStepOfTask(tx, plan, draft.ID));
  if (key.empty()) return Ok();
  // Names the step in full, such as "P-2/build points at T-7", so the caller knows what to remove
  // first.
  return refuse(fmt::format("{}/{} points at {} — remove that step first, with your owner's words. {}", plan, key,
                            draft.ID, closing));
}

// Answers the draft's open questions with the relayed words, so none is left waiting on a decision
// that has been made. The closed questions are returned because decideDraft reports each of them
// to its caller.
Result<std::vector<HumanRequest>> closeDraftQuestions(const Core& s, store::Db& tx, std::string_view task,
                                                      std::string_view words, std::string_view session,
                                                      std::string_view via, Time now) {
  auto closed = answerOpenReturning(Context::Background(), tx,
                                    stopWords{std::string(words), std::string(session), std::string(via),
                                              s.sponsor().first, ""},
                                    now, "task_id = ?", {std::string(task)});
  if (!closed) return ::kesh::Fail(Wrap(std::move(closed).error(), fmt::format("work: closing the questions on {}", task)));
  return closed;
}

// Runs inside the caller's transaction, for an owner's direct answer as well as a relayed or
// sorted withdrawal. The draft passed in is a copy from before the change, which is why the task
// is loaded again for the result.
Result<Task> declineDraftTx(Core& s, store::Db& tx, std::string_view actor, const EventData& data,
                            std::string_view reason, const Task& draft, Time now) {
  KESH_TRY(setState(tx, draft.ID, "declined", now));
  // Works on a copy, so the caller's data is not altered when the drafting session is added.
  EventData declined = data;
  declined["drafted_by"] = rawOf(draft.DraftedBy);
  KESH_TRY(appendEvent(tx, now, "declined", draft.ID, actor, declined));
  // A declined draft never gets an issue; its pending link is the store's
  // own row, so no GitHub write goes with it.
  auto dropped = tx.Run("DELETE FROM task_issue WHERE task_id = ?", draft.ID);
  // A store without the task_issue table has no link to drop, so that one error is passed over and
  // the decline goes on.
  if (!dropped && !noSuchTable(dropped.error()))
    return ::kesh::Fail(Wrap(std::move(dropped).error(), fmt::format("work: dropping {}'s issue link", draft.ID)));
  // Comes after the state change and the event, so whatever follows from the ending finds the task
  // already declined.
  KESH_TRY(afterEnded(s, tx, "task", draft.ID, draft.Title, "declined", reason, now));
  return loadTask(s, tx, draft.ID);
}

namespace {

// Takes the decision by value and trims it in place, so a field of spaces counts as empty in every
// test below.
Result<DraftDecided> decideDraft(Core& s, const Context& ctx, DraftDecision d, std::string_view action) {
  d.Task = std::string(TrimSpace(d.Task));
  d.Instruction = std::string(TrimSpace(d.Instruction));
  d.Session = std::string(TrimSpace(d.Session));
  d.Reason = std::string(TrimSpace(d.Reason));
  d.Agent = ToLower(TrimSpace(d.Agent));
  const std::string id = d.Task;
  auto refuse = [&](std::string sentence) { return ::kesh::Fail(refusalOn(id, std::move(sentence))); };
  if (id.empty())
    return ::kesh::Fail(MakeRefusal(fmt::format("{} names the draft in `task` — none was given. {}", action,
                                                kNothingChanged)));
  // The instruction alone selects the relay path, so a reason sent with it would be lost without a
  // word. Refusing makes the caller say whose decision it is.
  if (!d.Instruction.empty() && !d.Reason.empty()) {
    return refuse(fmt::format("send your owner's words in `{}`, or your own reason in `reason` — not both. {}",
                              "instruction", kNothingChanged));
  }
  // The session id is needed on both paths: it is the actor on the events, and on a relay it is
  // recorded as relayed_by.
  if (d.Session.empty()) return refuse(fmt::format("{} needs the relaying session's id. {}", action, kNothingChanged));
  KESH_TRY(s.refuseIfEnded(d.Session, id, std::string(action) + " " + id));

  // With neither an instruction nor a reason this is false, and refuseSort then turns the request
  // down with the message that fits the caller.
  const bool relaying = !d.Instruction.empty();
  const std::string standing(TrimSpace(d.Repository));
  const std::vector<std::string> fence = Fence(standing, d.Fence);
  DraftDecided out;
  Status done = s.withTxOn(ctx, action == "file" ? "work.file" : "work.withdraw", id, [&](store::Db& tx) -> Status {
    // Starts the body from an empty result, because out.Answered is appended to further down and
    // would keep entries from an earlier run.
    out = DraftDecided{};
    auto loaded = loadTask(s, tx, id);
    if (!loaded) {
      // A missing task becomes a refusal the caller can read; other load errors are passed on
      // unchanged.
      if (Is(loaded.error(), kErrNotFound)) return refuse(fmt::format("there is no task {}. {}", id, kNothingChanged));
      return ::kesh::Fail(std::move(loaded).error());
    }
    const Task& t = *loaded;
    if (t.State != "draft") return refuse(notADraftSentence(action, t));
    if (!relaying) {
      KESH_TRY(refuseSort(tx, fence, t, d, action));
    } else if (d.Session != t.DraftedBy) {
      // The session that made the draft may relay from anywhere. Any other session must pass both
      // tests: standing where its agent belongs, and having the draft's repository within its
      // fence.
      if (!BelongsInFence(fence, d.AgentHomes)) {
        return refuse(standingRefusal(id, d.Agent.empty() ? "this session" : d.Agent, action, standing, d.AgentHomes,
                                      d.Agent.empty() ? "it" : d.Agent, kNothingChanged));
      }
      if (!InFence(fence, t.Repository)) {
        return refuse(fmt::format(
            "{} is a draft in {}, and this session is standing in {} — a draft is decided by the session that made "
            "it, or from where it could be claimed. {}",
            id, t.Repository, standing.empty() ? std::string("no repository") : standing, kNothingChanged));
      }
    }

    // One time serves the closed questions, the state change and the events, so the parts of one
    // decision carry the same stamp.
    const Time now = s.now();
    EventData data;
    std::vector<HumanRequest> closed;
    if (relaying) {
      data["instruction"] = rawOf(d.Instruction);
      data["relayed_by"] = rawOf(d.Session);
      data["via"] = rawOf(std::string("relay"));
      // The questions are closed before the draft is filed or declined. The sorting path has
      // nothing to close, since refuseSort has already refused if a question was waiting.
      KESH_ASSIGN_OR_RETURN(closed, closeDraftQuestions(s, tx, id, d.Instruction, d.Session, "relay", now));
    } else {
      data["sorted_by"] = rawOf(std::string("mirel"));
      data["reason"] = rawOf(d.Reason);
      data["via"] = rawOf(std::string("sort"));
      out.Sorted = true;
    }
    if (!d.Agent.empty()) data["by_agent"] = rawOf(d.Agent);
    const std::string whose = relaying ? "on your owner's words" : "on mirel's words";
    if (action == "file") {
      // The sentence takes the state from the returned task, so it reports whichever state filing
      // led to.
      KESH_ASSIGN_OR_RETURN(out.Task, fileDraftTx(s, tx, id, now, d.Session, data));
      out.Sentence =
          fmt::format("filed {} for {} {} — it is {} now.", id, out.Task.Assignment, whose, out.Task.State);
    } else {
      // The reason differs by path, so the ending says whether the owner refused the draft or
      // mirel parked it.
      KESH_ASSIGN_OR_RETURN(out.Task, declineDraftTx(s, tx, d.Session, data,
                                                     relaying ? "your owner said not to file it" : "mirel parked it",
                                                     t, now));
      out.Sentence = fmt::format("withdrew {} — it ends as declined {} and is never filed.", id, whose);
    }
    // Built after the decision so that each closed question is returned with the task as it now
    // stands, filed or declined. WasDraft is set because that task no longer shows that it was a
    // draft when the question was asked.
    for (HumanRequest& q : closed) {
      Answered a;
      a.Task = out.Task;
      a.Question = std::move(q);
      a.WasDraft = true;
      a.Repository = out.Task.Repository;
      out.Answered.push_back(std::move(a));
    }
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

}  // namespace

Result<DraftDecided> Asks::FileDraft(const Context& ctx, DraftDecision d) {
  return decideDraft(core_, ctx, std::move(d), "file");
}

Result<DraftDecided> Asks::WithdrawDraft(const Context& ctx, DraftDecision d) {
  return decideDraft(core_, ctx, std::move(d), "withdraw");
}

}  // namespace kesh::work
