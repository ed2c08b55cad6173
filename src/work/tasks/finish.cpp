// Handing off, completing and failing a task: the holder's finish, late
// results after the session lost the task, and the release of what waited
// on it. Inside the Tasks methods the house's error helper is written
// ::kesh::Fail, since the verb Fail shadows it.

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "work/tasks/folds.h"
#include "work/core/ids.h"
#include "work/mirror/issue_ended.h"
#include "work/mirror/mirror_writes.h"
#include "work/plans/plan_arm.h"
#include "work/core/plan_model.h"
#include "work/core/questionfacts.h"
#include "work/core/records.h"
#include "work/core/refstate.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/plans/plans.h"
#include "work/tasks/tasks.h"
#include "work/core/touched.h"
#include "work/core/requests.h"
#include "work/core/verdicts.h"

namespace kesh::work {
namespace {


// The first column of every row, as text.
Result<std::string> firstText(const store::Stmt& st) { return st.Text(0); }

// The late result's words on the session's ended attempt, and the
// request's checkpoint when it gives one.
Status amendLateAttempt(store::Db& tx, const Attempt& a, std::string_view note, const finishReq& r) {
  // The note is overwritten whole, so callers pass the old note already joined with the new words.
  // Without a checkpoint in the request the three checkpoint columns are left alone, so a late
  // completion, which carries none, does not erase what the attempt had stored.
  auto upd = r.checkpoint.empty()
                 ? tx.Run("UPDATE attempts SET note = ? WHERE task_id = ? AND n = ?", note, a.TaskID, a.N)
                 : tx.Run("UPDATE attempts SET note = ?, checkpoint_path = ?, checkpoint_branch = ?, "
                          "checkpoint_sha = ? WHERE task_id = ? AND n = ?",
                          note, r.checkpoint, r.branch, r.sha, a.TaskID, a.N);
  if (!upd) {
    return ::kesh::Fail(
        Wrap(std::move(upd).error(), fmt::format("work: recording a late result on {}", a.TaskID)));
  }
  return Ok();
}

std::string JoinNote(std::string_view old, std::string_view add) {
  // The outer std::string copies the trimmed text while the joined temporary it was cut from still
  // exists.
  return std::string(TrimSpace(std::string(old) + " · " + std::string(add)));
}

}  // namespace

// Builds the sentence used in attempt notes and in the addendum on a fold's target. An outcome of
// "completed" with the note "done" and a blank ended_by gives "a late completed arrived after the
// attempt ended: done"; a non-blank ended_by is quoted in brackets, with the usage limit told
// apart from a session's end.
std::string lateArrived(std::string_view outcome, std::string_view note, std::string_view ended_by) {
  const std::string_view by = TrimSpace(ended_by);
  std::string s = by.empty()
                      ? fmt::format("a late {} arrived after the attempt ended", outcome)
                      : fmt::format("a late {} arrived after Kesh's daemon ended the attempt {} ({})",
                                    outcome,
                                    AtUsageLimit(by) ? "at its usage limit" : "with its session", by);
  if (!note.empty()) s += fmt::format(": {}", note);
  return s;
}

// The task must have at least one open blocker, or the sentence would name nothing; both callers
// test that first.
Error completeBeforeBlockers(const Task& t) {
  const std::string open = Join(t.OpenBlockers, ", ");
  return MakeRefusal(
      fmt::format("{} waits on {}, which is still open — complete {} first.", t.ID, open, open), t.ID);
}

// Finds the active tasks that wait on this one and are held by the same session and agent, judged
// by heldAs. Handing off refuses while the list is not empty.
Result<std::vector<std::string>> Tasks::heldDependents(store::Db& tx, std::string_view task,
                                                        std::string_view session,
                                                        std::string_view agent) {
  // A task waits on this one directly, or on a live plan step filed as it.
  const std::string what = fmt::format("work: reading what waits on {}", task);
  std::vector<std::string> blockers{std::string(task)};
  auto steps = stepsOfTasks(tx, blockers);
  if (!steps) return ::kesh::Fail(Wrap(std::move(steps).error(), what));
  for (const taskStep& s : (*steps)[std::string(task)]) blockers.push_back(s.Plan + "/" + s.Key);
  // The blockers are bound as one JSON array and unpacked by json_each, so the statement stays the
  // same however many steps were filed as this task.
  auto ids = json::Encode(blockers);
  if (!ids) return ::kesh::Fail(Wrap(std::move(ids).error(), what));
  auto listed = queryAll<std::string>(
      tx, firstText,
      "SELECT DISTINCT t.id FROM tasks AS t JOIN task_blocks AS b ON b.task_id = t.id "
      "WHERE t.state = 'active' AND b.blocked_by IN (SELECT value FROM json_each(?)) ORDER BY t.id",
      *ids);
  if (!listed) return ::kesh::Fail(Wrap(std::move(listed).error(), what));
  const std::vector<std::string>& waiting = *listed;
  std::vector<std::string> out;
  for (const std::string& id : waiting) {
    auto a = activeAttempt(tx, id);
    if (!a) return ::kesh::Fail(Wrap(std::move(a).error(), what));
    if (heldAs(a->has_value(), session, agent, *a ? **a : Attempt{})) out.push_back(id);
  }
  // ORDER BY compares ids as text, which puts T-10 before T-9, so the final order is left to
  // sortIDs.
  sortIDs(out);
  return out;
}

Result<Task> Tasks::Handoff(const Context& ctx, HandoffReq req) {
  if (TrimSpace(req.Checkpoint).empty()) {
    return ::kesh::Fail(MakeRefusal(
        "a handoff names the checkpoint the next session reads — none was given. write it in the "
        "worktree you are working in, commit it with your work, and call this again.",
        req.Task));
  }
  // The positional values are event, outcome and end state, then whether dependents are released.
  // A hand-off releases none, because the work is not over, and its "ready" turns into "blocked"
  // in finish if the task still has open blockers.
  finishReq r{req.Task, req.Session, "handed_off", "handed_off", "ready", false,
              req.Checkpoint, req.Branch, req.SHA, req.Note, {}, {}};
  r.data["checkpoint"] = rawOf(req.Checkpoint);
  r.data["branch"] = rawOf(req.Branch);
  r.data["sha"] = rawOf(req.SHA);
  return finish(ctx, r);
}

Result<Task> Tasks::Complete(const Context& ctx, CompleteReq req) {
  finishReq r{req.Task, req.Session, "completed", "completed", "completed", true,
              "", "", "", req.Note, {}, req.FindingsDone};
  // No outputs are written as an explicit empty array, so the event field is a list in both cases
  // and finish can decode it as one.
  r.data["outputs"] = req.Outputs.empty() ? json::Raw::Trusted("[]") : rawOf(req.Outputs);
  return finish(ctx, r);
}

Result<Task> Tasks::Fail(const Context& ctx, FailReq req) {
  if (TrimSpace(req.Reason).empty()) {
    return ::kesh::Fail(MakeRefusal(
        fmt::format("a failure states its reason — {} cannot be failed silently.", req.Task), req.Task));
  }
  // The reason travels twice: as the note, which goes on the attempt and to the mirrored issue,
  // and as the event's own "reason" field.
  finishReq r{req.Task, req.Session, "failed", "failed", "failed", true, "", "", "", req.Reason, {}, {}};
  r.data["reason"] = rawOf(req.Reason);
  return finish(ctx, r);
}

// Tries the cases in a fixed order: the live holder, a task ended by its plan, one closed on
// GitHub, an expired attempt on a folded task, any other expired attempt, and last the refusal for
// a session that does not hold the task. Each case returns, so a later one can rely on the earlier
// ones not applying.
Result<Task> Tasks::finish(const Context& ctx, const finishReq& r) {
  Task out;
  // Carries a refusal that must reach the caller although the writes are kept. Failing inside the
  // transaction would roll back the late words, so those branches set this, return Ok and let it
  // commit.
  std::optional<Error> late_refusal;
  const std::string kind = "work." + r.event;
  // The pull requests a hand-off's or completion's words name, kept as the
  // session's own report on whichever task takes the result.
  std::vector<Ref> named_prs;
  // A failure's words are not searched for pull requests. Outputs that do not decode as a list of
  // strings are passed over without failing the finish.
  if (r.outcome == "completed" || r.outcome == "handed_off") {
    std::vector<std::string> words{r.note};
    if (auto it = r.data.find("outputs"); it != r.data.end()) {
      if (auto v = json::Decode<std::vector<std::string>>(it->second.bytes)) {
        words.insert(words.end(), v->begin(), v->end());
      }
    }
    named_prs = PRRefsIn(words);
  }
  Status done = core_.withTxOn(ctx, kind, "", [&](store::Db& tx) -> Status {
    // Keeps a refusal from an earlier run of this body from surviving, should the transaction run
    // it again.
    late_refusal.reset();
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, r.task));
    // Only a failure may end a task that is waiting on a question; completing it or handing it off
    // is refused until the answer is recorded.
    if (t.State == "waiting_for_human" && r.outcome != "failed") {
      return ::kesh::Fail(MakeRefusal(
          fmt::format("{} is waiting on a question — if you already have the answer, record it "
                      "first with `work answer`.",
                      t.ID),
          t.ID));
    }
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> live, activeAttempt(tx, t.ID));
    const Time at = core_.now();
    auto move_to_end = [&](const Task& task) -> Status {
      std::string state = r.endState;
      // Only "ready" is adjusted. A hand-off of a task that still waits on T-3 goes to "blocked",
      // while "completed" and "failed" are stored as given.
      if (state == "ready" && !task.OpenBlockers.empty()) state = "blocked";
      return setState(tx, task.ID, state, at);
    };
    // The mirrored issue's comment and close, for the endings that close it.
    auto queue_ending = [&](const Task& task) -> Status {
      // A hand-off leaves the task going, so nothing is queued for its issue.
      if (r.outcome != "completed" && r.outcome != "failed") return Ok();
      std::vector<std::string> outputs;
      if (auto it = r.data.find("outputs"); it != r.data.end()) {
        if (auto v = json::Decode<std::vector<std::string>>(it->second.bytes)) outputs = std::move(*v);
      }
      return queueIssueEnding(tx, at, task.ID, task.Repository, r.outcome, r.note, outputs);
    };
    auto record_prs = [&](std::string_view on) -> Status {
      if (named_prs.empty()) return Ok();
      return recordTouchedTx(tx, on, std::vector<std::string>{}, named_prs, "session", r.session, at);
    };
    auto reload = [&](bool tally) -> Status {
      // Reloads the task the caller named, even when the result was recorded on another one. The
      // findings tally is added only when asked for.
      KESH_ASSIGN_OR_RETURN(out, loadTask(core_, tx, t.ID));
      if (tally) {
        KESH_ASSIGN_OR_RETURN(out.Findings, findingsTally(tx, t.ID));
      }
      return Ok();
    };

    // The normal path: this session holds the live attempt. Its refusals come before the first
    // write.
    if (live && live->Session == r.session) {
      if (r.outcome == "completed" && !t.OpenBlockers.empty())
        return ::kesh::Fail(completeBeforeBlockers(t));
      if (r.outcome == "handed_off") {
        // If this session also holds T-6, which waits on T-5, T-5 cannot be handed off until T-6
        // has been. Otherwise the session would keep working on a task whose blocker it has given
        // up.
        KESH_ASSIGN_OR_RETURN(std::vector<std::string> held,
                              heldDependents(tx, t.ID, r.session, live->Agent));
        if (!held.empty()) {
          const std::string list = Join(held, ", ");
          return ::kesh::Fail(MakeRefusal(
              fmt::format("{} cannot be handed off while you hold {}, which waits on it — hand "
                          "off {} first (the last task of your group first).",
                          t.ID, list, list),
              t.ID));
        }
      }
      KESH_TRY(markFindingsDone(tx, t.ID, r.session, r.findings, at));
      KESH_TRY(endAttempt(tx, *live, r.outcome, at, Checkpoint{r.checkpoint, r.branch, r.sha}, r.note));
      KESH_TRY(move_to_end(t));
      // The request is const, so the attempt number is added to a copy of its event data.
      EventData data = r.data;
      data["attempt"] = rawOf(live->N);
      KESH_TRY(appendEvent(tx, at, r.event, t.ID, r.session, data));
      KESH_TRY(record_prs(t.ID));
      KESH_TRY(queue_ending(t));
      if (r.outcome == "handed_off") KESH_TRY(queueReleaseAfterEvent(tx, t.ID));
      // Runs after the task has its end state, so whatever is released finds this blocker already
      // ended.
      if (r.unblocks) KESH_TRY(afterEnded(core_, tx, "task", t.ID, t.Title, r.outcome, r.note, at));
      return reload(true);
    }

    // From here on the session is not the live holder, and its latest attempt decides whether its
    // words still count.
    KESH_ASSIGN_OR_RETURN(std::optional<Attempt> mine, lastAttemptOf(tx, t.ID, r.session));
    // A former holder's or asker's words after the task's plan ended it
    // are kept once, and the finish is still refused.
    KESH_ASSIGN_OR_RETURN(std::optional<planFact> by_plan, endedByPlan(ctx, tx, t.ID));
    if (by_plan) {
      if (r.outcome == "completed" || r.outcome == "failed") {
        // The attempt number must match as well as the session, so words from an older attempt of
        // the same session are not taken for those of the holder the plan cut off.
        const bool holder = mine && by_plan->Holder == r.session && by_plan->Attempt == mine->N;
        const bool asker = !by_plan->Asker.empty() && by_plan->Asker == r.session;
        if (holder || asker) {
          KESH_TRY(lateOnPlanEnd(ctx, tx, t.ID, holder ? mine->N : by_plan->Attempt, r, *by_plan, at));
        }
      }
      // Set for hand-offs too, although only a completion or failure has its words kept above.
      late_refusal = planRefusal(t.ID, *by_plan);
      return Ok();
    }
    // A former holder's or asker's words after GitHub ended the task.
    if (r.outcome == "completed" || r.outcome == "failed") {
      KESH_ASSIGN_OR_RETURN(std::optional<closeFact> closed, closedOnGitHub(ctx, tx, t.ID));
      if (closed) {
        // An attempt that expired counts only when the close fact says the holder had expired by
        // then; one that ended as completed or failed counts directly. Session and attempt number
        // must match in either case.
        const bool holder = mine && closed->Holder == r.session && closed->Attempt == mine->N &&
                            (mine->Outcome == "completed" || mine->Outcome == "failed" ||
                             (mine->Outcome == "expired" && closed->HolderExpired));
        const bool asker = !closed->Asker.empty() && closed->Asker == r.session;
        if ((holder || asker) && mine) {
          KESH_ASSIGN_OR_RETURN(std::string reply, lateOnGitHubClose(ctx, tx, t, *mine, r, *closed, at));
          KESH_TRY(reload(false));
          // Set after the reload, which replaces the whole of out and would drop the reply.
          out.Reply = reply;
          return Ok();
        }
        // Nothing has been written on this path, so the refusal can be returned from inside the
        // transaction.
        return ::kesh::Fail(closedRefusal(t.ID, *closed));
      }
    }
    if (mine && mine->Outcome == "expired" && t.State == "folded") {
      // FoldedInto is the task named in the fold and end is where foldEnd arrives. The addendum
      // and pull requests go on end, while this task keeps its own note and event.
      KESH_ASSIGN_OR_RETURN(std::string end, foldEnd(tx, t.ID));
      const std::string arrived = lateArrived(r.outcome, r.note, mine->EndedBy);
      KESH_TRY(amendLateAttempt(tx, *mine,
                                JoinNote(mine->Note, fmt::format("{} — {} had been folded into {}, so "
                                                                 "it is recorded on {}",
                                                                 arrived, t.ID, t.FoldedInto, end)),
                                r));
      EventData data = r.data;
      data["attempt"] = rawOf(mine->N);
      data["late"] = rawOf(true);
      data["superseded"] = rawOf(false);
      data["folded_into"] = rawOf(t.FoldedInto);
      data["recorded_on"] = rawOf(end);
      KESH_TRY(appendEvent(tx, at, r.event, t.ID, r.session, data));
      KESH_TRY(record_prs(end));

      std::string description = fmt::format(
          "{} — attempt {} by {} ({}).", arrived, mine->N,
          r.session.empty() ? std::string("this session") : r.session,
          mine->Agent.empty() ? std::string("a session with no agent") : mine->Agent);
      if (!r.checkpoint.empty())
        description += " checkpoint: " + r.checkpoint + checkpointPlace(r.branch, r.sha) + ".";
      const std::string title = fmt::format("late result on {}, folded into {}", t.ID, t.FoldedInto);
      // One key per task, attempt and outcome, such as "late|T-4|2|completed". A result sent again
      // meets the same key and the insert does nothing.
      const std::string key = fmt::format("late|{}|{}|{}", t.ID, mine->N, r.outcome);
      const std::string add_what = fmt::format("work: recording {}'s late result on {}", t.ID, end);
      auto added = tx.Run(
          "INSERT INTO task_addenda (task_id, kind, title, summary, description, acceptance, "
          "by_session, by_agent, discovered_from, from_task, idempotency_key, at) VALUES (?, "
          "'add_to', ?, NULL, ?, '', ?, ?, NULL, ?, ?, ?) ON CONFLICT(idempotency_key) DO NOTHING",
          end, title, description, r.session, mine->Agent, t.ID, key, stamp(at));
      if (!added) return ::kesh::Fail(Wrap(std::move(added).error(), add_what));
      // Zero rows means the addendum was already there, so end is neither touched nor given a
      // second event. The row id is read only after a real insert.
      if (*added > 0) {
        const int64_t addendum = tx.LastInsertRowid();
        KESH_TRY(touch(tx, end, at));
        EventData ad;
        ad["addendum"] = rawOf(addendum);
        ad["kind"] = rawOf(std::string("add_to"));
        ad["title"] = rawOf(title);
        ad["by_agent"] = rawOf(mine->Agent);
        ad["from_task"] = rawOf(t.ID);
        ad["late"] = rawOf(true);
        KESH_TRY(appendEvent(tx, at, "addendum_added", end,
                             r.session.empty() ? std::string("an unbound session") : r.session, ad));
      }
      // The task's own end belongs to the fold, so the caller is told where the result went rather
      // than that the finish succeeded.
      late_refusal = MakeRefusal(
          fmt::format("{} was folded into {} while you held it; your result is recorded on {}. {} "
                      "did not end with it — its work goes on on {}.",
                      t.ID, t.FoldedInto, end, t.ID, end),
          t.ID);
      return reload(false);
    }
    if (mine && mine->Outcome == "expired") {
      // The late result is history only when someone else has taken the task up since. Otherwise
      // it may still settle the task below.
      const bool superseded = live.has_value() || t.State == "active";
      const std::string sentence =
          lateArrived(r.outcome, r.note, mine->EndedBy) +
          (superseded ? " — a second attempt was already active, so this stays in the history only"
                      : " — nobody had re-claimed the task, so it closes with this result");
      KESH_TRY(amendLateAttempt(tx, *mine, JoinNote(mine->Note, sentence), r));
      // A task that is neither ready nor blocked, for instance one already completed, keeps its
      // state and is only touched. A late hand-off can pass this test too: it puts the task back
      // to "ready" or "blocked", and the event then gets no "closes" mark.
      const bool closes = !superseded && (t.State == "ready" || t.State == "blocked");
      EventData data = r.data;
      data["attempt"] = rawOf(mine->N);
      data["late"] = rawOf(true);
      data["superseded"] = rawOf(superseded);
      if (closes && (r.outcome == "completed" || r.outcome == "failed")) data["closes"] = rawOf(true);
      KESH_TRY(appendEvent(tx, at, r.event, t.ID, r.session, data));
      KESH_TRY(record_prs(t.ID));
      if (closes) {
        // Failing here also rolls back the amended note and the event written just above, so a
        // late completion of a task with open blockers leaves no trace.
        if (r.outcome == "completed" && !t.OpenBlockers.empty())
          return ::kesh::Fail(completeBeforeBlockers(t));
        KESH_TRY(markFindingsDone(tx, t.ID, r.session, r.findings, at));
        KESH_TRY(move_to_end(t));
        // A late close leaves the task ended as surely as the holder's own.
        KESH_TRY(queue_ending(t));
        if (r.unblocks) KESH_TRY(afterEnded(core_, tx, "task", t.ID, t.Title, r.outcome, r.note, at));
      } else {
        KESH_TRY(touch(tx, t.ID, at));
      }
      // The findings tally comes along only when this result settled the task.
      return reload(closes);
    }
    // Reached when the session never had an attempt here, or when its last one did not end as
    // expired.
    return ::kesh::Fail(notHoldingRefusal(core_, ctx, tx, t.ID, r.session, live.has_value(), live ? *live : Attempt{}));
  });
  // A failed transaction is reported first, since its writes were rolled back and the late
  // refusal's claim that a result was recorded would not hold.
  if (!done) return ::kesh::Fail(std::move(done).error());
  if (late_refusal) return ::kesh::Fail(std::move(*late_refusal));
  return out;
}

}  // namespace kesh::work
