// The create verb: a filing's shape and names checked, then, in one
// immediate transaction, the replay of its key or a new task T-n with its
// blockers and its creation event.

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "journal/in_context.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/tasks/addenda.h"
#include "work/core/detail.h"
#include "work/asks/drafts.h"
#include "work/core/guidance.h"
#include "work/core/ids.h"
#include "work/mirror/mirror_writes.h"
#include "work/core/plan_derive.h"
#include "work/plans/plans.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/tasks/tasks.h"
#include "work/core/touched.h"
#include "work/core/requests.h"

namespace kesh::work {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// NULL for a blank text, else the text as passed.
std::optional<std::string> OrNull(std::string_view s) {
  if (TrimSpace(s).empty()) return std::nullopt;
  return std::string(s);
}

constexpr std::string_view kUnbound = "an unbound session";

// A blocker in one of these four states no longer holds a task back, so a failed or declined
// blocker releases what waits on it just as a completed one does. Any other state, "draft"
// included, counts as open.
bool EndedState(std::string_view state) {
  return state == "completed" || state == "failed" || state == "folded" || state == "declined";
}

}  // namespace

Tasks::Tasks(Core& core, Asks& asks) : core_(core), asks_(asks) {}

// Every condition must hold: a relayed instruction, an add_to, a plan filing or a blank session
// each make the filing a plain one. SessionLive is only tested for being set, not called. The
// fields are trimmed here as they are read, so the answer is the same before and after Create
// tidies the draft.
bool Tasks::WouldDraft(const Draft& d) const {
  return core_.options().SessionLive && TrimSpace(d.Instruction).empty() && TrimSpace(d.AddTo).empty() &&
         TrimSpace(d.FromPlan).empty() && !TrimSpace(d.BySession).empty() &&
         !TrimSpace(d.Assignment).empty();
}

Result<Task> Tasks::Create(const Context& ctx, Draft d) {
  // The draft is a by-value copy, so tidying it leaves the caller's own untouched. Trimming the
  // key lets a retry with stray spaces meet the same stored filing, and the lowercased assignment
  // is the form that is checked, stored and put in the event.
  d.Title = Trimmed(d.Title);
  d.Summary = Trimmed(d.Summary);
  d.IdempotencyKey = Trimmed(d.IdempotencyKey);
  d.Repository = Trimmed(d.Repository);
  d.Assignment = ToLower(TrimSpace(d.Assignment));
  if (d.Title.empty())
    return ::kesh::Fail(MakeRefusal("a work item needs a title — one line saying what is to be done."));
  if (d.Assignment.empty())
    return ::kesh::Fail(MakeRefusal("a work item needs an assignment — the agent this work is FOR."));
  // These three refusals come before the transaction, so even a retry whose key already filed a
  // task must still carry a title, an assignment and the key.
  if (d.IdempotencyKey.empty()) {
    return ::kesh::Fail(MakeRefusal(
        "a work item needs an idempotency key, so a retried call returns the task it already "
        "created instead of a second one."));
  }
  // This runs ahead of the replay lookup, so an assignment that fails it is refused whatever the
  // key filed before.
  KESH_TRY(core_.checkDeclared(d.Assignment));
  d.Instruction = Trimmed(d.Instruction);
  // Decided once, after the instruction is trimmed. It later settles whether why_separate is
  // required, the stored state, drafted_by and whether an issue is queued.
  const bool draft = WouldDraft(d);

  // Both live outside the lambda because they must outlast the transaction: out carries the
  // result, and paused carries a judgement whose own transaction is rolled back.
  Task out;
  std::optional<errPaused> paused;
  Status done = core_.withTxOn(ctx, "work.create", "", [&](store::Db& tx) -> Status {
    // One derivation per plan for the whole filing: the check, then the
    // step blockers' states, all on this transaction's reads.
    deriveMemo memo;
    // A retried call: what the key filed before, whatever this draft says.
    KESH_ASSIGN_OR_RETURN(Replayed replay, replayTx(core_, tx, d.IdempotencyKey));
    // The replay is answered before the repository, length and blocker checks, so a retry is not
    // refused over words that no longer matter. An add_to under a key that already filed a task is
    // refused instead, since returning that task would look as if the new words had been added to
    // it.
    if (replay.Task) {
      if (!TrimSpace(d.AddTo).empty())
        return ::kesh::Fail(MakeRefusal(AddToAfterFiled(replay.Task->ID, TrimSpace(d.AddTo)), replay.Task->ID));
      out = std::move(*replay.Task);
      return Ok();
    }
    if (replay.Addendum) {
      out = std::move(*replay.Addendum);
      return Ok();
    }
    // A retry that does not answer the stored pause gets the stored sentence and close task back,
    // without being judged again.
    if (replay.Pause && !AnswersPause(d.AddTo, d.LinkTo.has_value(), d.SeparateFrom))
      return ::kesh::Fail(MakePause(replay.Pause->Sentence, replay.Pause->CloseTask));

    if (auto local = builtins::LocalOf(d.Assignment); local && !d.LaneDeclared)
      return ::kesh::Fail(MakeRefusal(local->NoTaskStep()));
    if (d.Repository.empty()) {
      return ::kesh::Fail(MakeRefusal(fmt::format(
          "a work item needs the repository it is in, and none was given for {} — an agent is a "
          "name IN a repository, so a task addressed to the name alone has no one reader. Say "
          "which with `repository`, or file it from a session working in that repository.",
          d.Assignment)));
    }
    // The title was already found non-empty, so only its cap is checked. An empty summary is
    // caught before its own cap check so that it gets the refusal for a missing one.
    KESH_TRY(checkCapped(d.Title, titleProfile()));
    if (d.Summary.empty()) return ::kesh::Fail(summaryMissing());
    KESH_TRY(checkCapped(d.Summary, summaryProfile()));
    // Trimmed first, so a reason of spaces counts as none. Only drafts must give it, but any
    // filing that does has it kept in the creation event.
    d.WhySeparate = Trimmed(d.WhySeparate);
    if (draft && d.WhySeparate.empty()) {
      return ::kesh::Fail(MakeRefusal(
          "a filing that becomes a draft needs `why_separate`.\n\ncreate: one or two sentences on "
          "why this should be a task of its own rather than part of the work you are doing now — "
          "who owns it, and why it does not belong in your change. Required when the filing "
          "becomes a draft: your owner reads it when you ask them whether to file it."));
    }
    // Empty when the filing answers no plan step. When set, it adds the plan fields to the event
    // and has the step attached to the new task further down.
    KESH_ASSIGN_OR_RETURN(std::optional<PlanStep> planStep, checkPlanFiling(ctx, tx, d, &memo));
    // An add_to filing ends in this branch: no T-n is taken, no task row is written and no pause
    // is judged. Its two contradictions are refused before addAddendum writes anything.
    if (!TrimSpace(d.AddTo).empty()) {
      if (!d.SeparateFrom.empty()) {
        return ::kesh::Fail(MakeRefusal(
            "a create says add_to or separate_from, not both: add_to puts your words on that "
            "task, separate_from files a task of its own."));
      }
      if (d.LinkTo) {
        return ::kesh::Fail(MakeRefusal(
            "add_to puts these words on an open task, and link_to files a new task as an "
            "existing issue — say one of them, not both."));
      }
      KESH_ASSIGN_OR_RETURN(out, addAddendum(core_, tx, core_.now(), d));
      return Ok();
    }
    // A retry answering a pause is checked and judged against the repository stored with that
    // pause. The task row still takes the repository of the draft.
    const std::string issue_repository =
        replay.Pause && !replay.pauseRepository.empty() ? replay.pauseRepository : d.Repository;
    KESH_TRY(checkSeparate(tx, d, issue_repository));
    std::optional<outputs::CachedIssue> link_to;
    if (d.LinkTo) {
      KESH_ASSIGN_OR_RETURN(outputs::CachedIssue issue, linkAtFiling(tx, d));
      link_to = std::move(issue);
    }
    // A retry that answers a pause is weighed on the stored labels unless it
    // brings labels of its own.
    Draft weighed = d;
    // Only the labels are replaced, so other parts of a judgement the filer sent, such as
    // Unjudged, stay. The change is made on a copy, which leaves relatedCheck below reading the
    // draft as it was filed.
    if (replay.Pause && (!d.Judged || d.Judged->Labels.empty())) {
      weighed.Judged = d.Judged.value_or(Judgment{});
      weighed.Judged->Labels = replay.pauseLabels;
    }
    KESH_ASSIGN_OR_RETURN(pauseJudged judged, judgePause(core_, tx, issue_repository, weighed));
    // The pause is moved out before failing because the failure rolls the transaction back. The
    // error returned here never reaches the filer: the block after the transaction sees paused set
    // and builds its own.
    if (judged.paused) {
      paused = std::move(judged.paused);
      return ::kesh::Fail(MakePause(paused->sentence, ""));
    }

    const Time now = core_.now();
    // The id is taken before the blocker checks because the circle check and the refusals need a
    // name for the new task. A refusal below therefore names a task that is never stored.
    KESH_ASSIGN_OR_RETURN(std::string id, nextCounterID(tx, "tasks", "T-"));
    const std::vector<std::string> blocked_by = dedupe(d.BlockedBy);
    for (const std::string& b : blocked_by) {
      // Step ids may come only through BlockedBySteps, where the edge is written with the kind
      // 'step'. Here one would be stored as a 'task' edge.
      if (SplitStepID(b).ok) {
        return ::kesh::Fail(MakeRefusal(fmt::format(
            "{} cannot be blocked by {} through blocked_by — a plan's start writes step edges.", id,
            b)));
      }
    }
    const std::vector<std::string> step_blockers = dedupe(d.BlockedBySteps);
    // Both kinds of blocker are tested together, as a circle can run through tasks and plan steps
    // alike. The stored edges are read only when there is something to test.
    if (!blocked_by.empty() || !step_blockers.empty()) {
      std::vector<std::string> all = blocked_by;
      all.insert(all.end(), step_blockers.begin(), step_blockers.end());
      KESH_ASSIGN_OR_RETURN(auto graph, blockEdges(tx));
      if (auto closes = WouldCircle(graph, id, all)) {
        return ::kesh::Fail(MakeRefusal(fmt::format(
            "{} cannot be blocked by {} — that would make a circle, and a circle of blocked work "
            "never starts.",
            id, *closes)));
      }
    }
    // Every blocker gets an edge row, but only those not yet ended land here. With T-3 completed
    // and T-4 active, two rows are written, this list is just T-4 and the task starts "blocked";
    // with T-3 alone it starts "ready".
    std::vector<std::string> open_blockers;
    for (const std::string& b : step_blockers) {
      KESH_ASSIGN_OR_RETURN(std::optional<StepView> sv, stepView(core_, tx, &memo, b));
      // A step that yields no view is counted as open, while a task blocker that cannot be found
      // refuses the filing.
      if (!sv || !sv->Ended) open_blockers.push_back(b);
    }
    for (const std::string& b : blocked_by) {
      const std::string what = fmt::format("work: reading blocker {}", b);
      KESH_ASSIGN_OR_RETURN(
          std::optional<std::string> state,
          store::FirstValue<std::string>(tx, {"SELECT state FROM tasks WHERE id = ?", what}, b));
      if (!state) {
        return ::kesh::Fail(MakeRefusal(fmt::format("{} cannot be blocked by {} — there is no such task.",
                                            id, b)));
      }
      if (!EndedState(*state)) open_blockers.push_back(b);
    }
    d.DiscoveredFrom = Trimmed(d.DiscoveredFrom);
    if (!d.DiscoveredFrom.empty()) {
      auto n = tx.QueryInt64("SELECT COUNT(*) FROM tasks WHERE id = ?", d.DiscoveredFrom);
      if (!n) return ::kesh::Fail(Wrap(std::move(n).error(), "work: reading discovered_from"));
      if (*n == 0) {
        return ::kesh::Fail(MakeRefusal(fmt::format(
            "{} says it was discovered from {}, and there is no such task.", id, d.DiscoveredFrom)));
      }
    }

    const std::string drafted_from = draft ? draftedFromStep(core_, tx, d) : std::string();
    // Draft wins over blocked, so a draft with open blockers is stored as "draft"; its blockers
    // still get their edges and are listed in the event.
    const std::string state = draft ? "draft" : open_blockers.empty() ? "ready" : "blocked";
    const auto [sponsor, sponsor_provenance] = core_.sponsor();
    const std::string at = stamp(now);
    const std::string session = Trimmed(d.BySession);
    // The 22 columns take 21 bound values, because summary_tier is the literal 'declared'. The
    // BindAll below must keep this column order, with the timestamp given twice for created_at and
    // updated_at.
    auto ins = tx.Prepare(
        "INSERT INTO tasks (id, title, summary, summary_tier, description, acceptance, assignment, "
        "sponsor, state, created_by_session, created_by_agent, discovered_from, created_at, "
        "updated_at, repository, repository_key, filer_repository, filer_runtime, "
        "filer_definition, filer_machine, drafted_by, drafted_from) VALUES (?, ?, ?, 'declared', "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!ins) return ::kesh::Fail(Wrap(std::move(ins).error(), fmt::format("work: inserting {}", id)));
    const std::string key = RepositoryKey(d.Repository);
    ins->BindAll(id, d.Title, d.Summary, d.Description, d.Acceptance, d.Assignment, sponsor, state,
                 d.BySession, d.ByAgent, OrNull(d.DiscoveredFrom), at, at, d.Repository,
                 OrNull(key), OrNull(d.Filer.Repository), OrNull(d.Filer.Runtime),
                 OrNull(d.Filer.Definition), OrNull(d.Filer.Machine),
                 draft ? std::optional<std::string>(d.BySession) : std::nullopt, drafted_from);
    if (auto r = ins->Run(); !r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: inserting {}", id)));
    for (const std::string& b : blocked_by) {
      auto r = tx.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'task')",
                      id, b);
      if (!r) {
        return ::kesh::Fail(Wrap(std::move(r).error(),
                         fmt::format("work: recording that {} is blocked by {}", id, b)));
      }
    }
    // Task and step edges share one table, and blocked_by_kind is what tells a task id from a step
    // id there.
    for (const std::string& b : step_blockers) {
      auto r = tx.Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'step')", id, b);
      if (!r) {
        return ::kesh::Fail(Wrap(std::move(r).error(),
                         fmt::format("work: recording that {} is blocked by {}", id, b)));
      }
    }

    EventData data;
    data["idempotency_key"] = rawOf(d.IdempotencyKey);
    data["assignment"] = rawOf(d.Assignment);
    data["repository"] = rawOf(d.Repository);
    data["filer"] = rawOf(d.Filer);
    data["sponsor"] = rawOf(sponsor);
    data["sponsor_provenance"] = rawOf(sponsor_provenance);
    data["created_by_agent"] = rawOf(d.ByAgent);
    // blocked_by keeps all the task blockers named, while open_blockers is a snapshot of the tasks
    // and steps still open at filing.
    data["blocked_by"] = rawOf(blocked_by);
    data["open_blockers"] = rawOf(open_blockers);
    data["discovered_from"] = rawOf(d.DiscoveredFrom);
    data["state"] = rawOf(state);
    data["related_check"] = rawOf(relatedCheck(d));
    if (!d.Instruction.empty()) {
      data["instruction"] = rawOf(d.Instruction);
      data["relayed_by"] = rawOf(d.BySession);
    }
    if (!d.WhySeparate.empty()) data["why_separate"] = rawOf(d.WhySeparate);
    if (draft) data["drafted_by"] = rawOf(d.BySession);
    if (!drafted_from.empty()) data["drafted_from"] = rawOf(drafted_from);
    if (planStep) {
      data["from_plan"] = rawOf(d.FromPlan);
      data["plan_step"] = rawOf(d.PlanStep);
      if (!step_blockers.empty()) data["blocked_by_steps"] = rawOf(step_blockers);
    }
    const std::string by = session.empty() ? std::string(kUnbound) : session;
    // Written before the step, relation and reference writes, so a refs_recorded event for this
    // task always follows its creation.
    KESH_TRY(appendEvent(tx, now, "task_created", id, by, data));
    if (planStep) KESH_TRY(attachStep(ctx, tx, *planStep, id, session, now));
    for (const Label& l : judged.related) KESH_TRY(relate(tx, id, l.Task, "related", l.Sentence, "judged", by, now));
    KESH_TRY(separate(tx, id, now, d));
    const std::vector<Ref> refs = ExtractRefs("", d.Title, d.Description, d.Acceptance);
    const std::vector<std::string> paths =
        ExtractPaths(d.Title + "\n" + d.Description + "\n" + d.Acceptance);
    KESH_ASSIGN_OR_RETURN(touchedCounts touched, foldTouched(tx, id, paths, refs, "text", now));
    // No event is written when the fold counts nothing. When it counts something, the event lists
    // all the references and paths extracted from the text, not just the counted ones.
    if (touched.paths > 0 || touched.refs > 0) {
      EventData rec;
      rec["source"] = rawOf(std::string("text"));
      rec["refs"] = rawOf(refs);
      rec["paths"] = rawOf(paths);
      KESH_TRY(appendEvent(tx, now, "refs_recorded", id, session.empty() ? kUnbound : session, rec));
    }
    std::optional<IssueLink> link;
    if (link_to) {
      link.emplace();
      link->Key = key;
      link->Number = link_to->Number;
      link->NodeID = link_to->NodeID;
      link->URL = link_to->URL;
      link->State = link_to->State;
      link->LinkedAt = now;
      KESH_TRY(linkIssueTx(tx, id, *link));
    }
    // Read back after the link and the other writes, so the caller and queueIssueCreate see the
    // task as stored. A draft queues no issue.
    KESH_ASSIGN_OR_RETURN(out, loadTask(core_, tx, id));
    if (!draft) KESH_TRY(queueIssueCreate(tx, now, out, link, link_to.has_value(), d.IdempotencyKey));
    return Ok();
  });
  // Tested before done, which holds a failure too in this case and would otherwise return the
  // version without the close task.
  if (paused) {
    // Stored after the rollback, so a paused filing leaves nothing else. The
    // request's receipt stays out of it: the filer was answered with a
    // refusal, and a resent request must meet the pause again, not a reply
    // kept as if something had been filed.
    const Context unreceipted = journal::WithPending(ctx, nullptr);
    // A failure to store the pause is only warned about; the filer still gets the pause itself.
    if (Status recorded = recordPause(core_, unreceipted, d.IdempotencyKey, *paused); !recorded) {
      core_.warnf(fmt::format("kesh: the paused filing under key {} could not be recorded, so a bare retry is judged "
                        "again: {}\n",
                        Quote(d.IdempotencyKey), recorded.error().text()));
    }
    std::string close;
    // The first label of either kind wins and the rest are ignored. For related T-4, part_of T-7,
    // same_fix T-9 the close task is T-7; with neither kind present it stays empty.
    for (const Label& l : paused->labels) {
      if (l.Label == "same_fix" || l.Label == "part_of") {
        close = l.Task;
        break;
      }
    }
    return ::kesh::Fail(MakePause(paused->sentence, std::move(close)));
  }
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// The order of the cases decides the wording. Separation comes first, so a separated filing whose
// judgement failed with "timeout" reads "separated; unjudged: timeout". Blank entries in
// SeparateFrom do not count as separation.
std::string relatedCheck(const Draft& d) {
  const bool separated = std::any_of(d.SeparateFrom.begin(), d.SeparateFrom.end(),
                                     [](const std::string& s) { return !TrimSpace(s).empty(); });
  if (separated) {
    if (d.Judged && !d.Judged->Unjudged.empty()) return "separated; unjudged: " + d.Judged->Unjudged;
    return "separated";
  }
  // A linked filing that also carries a judgement falls through and is described by that judgement
  // instead.
  if (d.LinkTo && !d.Judged) return fmt::format("linked as issue #{}", d.LinkTo->Number);
  if (!d.Judged) return "unjudged: this door does not judge filings";
  if (!d.Judged->Unjudged.empty()) return "unjudged: " + d.Judged->Unjudged;
  return "judged";
}

}  // namespace kesh::work
