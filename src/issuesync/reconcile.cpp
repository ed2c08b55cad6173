/*
 * Brings local tasks in line with what GitHub now says about their issues, and tells the session
 * holding a task when its claim ends. reconcileIssuesLeft walks the switched-on repositories and
 * hands each changed pair of task and issue to pair, which reads the issue, treats it as seen,
 * reopens it or just refreshes the link. For an open task, seen settles a close first, and
 * otherwise labels, then words, then the link. The link holds what was last acted on, so it is
 * refreshed last, and a step that answers leave keeps the difference for a later pass. Reads from
 * GitHub draw on one budget carried from repository to repository.
 */
#include "issuesync/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "issuesync/host.h"
#include "supervise/errors.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_ended.h"
#include "work/mirror/issue_labels.h"
#include "work/mirror/issue_pickup.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/verbs.h"
#include "work/core/verdicts.h"

namespace kesh::issuesync {

namespace {

constexpr std::string_view kReconcileInProgress = "kesh:in-progress";

// A draft is neither ended nor open here, so reconciling does nothing for it beyond refreshing its
// link.
bool ReconcileOpenState(std::string_view state) { return !work::IsEndedState(state) && state != "draft"; }

// Only an open task is worth a read from GitHub: one whose issue has no copy, or whose copy is
// marked as missing. For ended tasks the answer is false whatever the copy says.
bool ReconcileNeedsRead(const work::IssueChange& c) {
  return ReconcileOpenState(c.TaskState) && (!c.HasCopy || !IsZero(c.MissingSince));
}

// The daemon's log, so each line carries its time.
void ReconcileStderr(const std::string& line) { kesh::Log(line); }

// For agent builder this gives {"add":["kesh","agent:builder"]}, the payload of a labels row in
// the outbox.
std::string LabelsPayload(const std::string& agent) {
  std::string out = "{\"add\":[";
  json::AppendString(out, "kesh", false);
  out += ',';
  json::AppendString(out, "agent:" + agent, false);
  out += "]}";
  return out;
}

}  // namespace

// Keeps an empty result as well, so a repository without a checkout or without agents is not
// looked up again while the memo lives. The key is folded first, so two spellings of one
// repository share an entry.
const std::set<std::string>& declaredMemo::of(MirrorSteps& steps, const work::MirrorRepo& row) {
  const std::string key = work::RepositoryKey(row.Key);
  auto it = m.find(key);
  if (it == m.end()) {
    std::set<std::string> names;
    if (!row.MainCheckout.empty()) names = steps.declaredIn(row);
    it = m.emplace(key, std::move(names)).first;
  }
  return it->second;
}

void declaredMemo::sayEmpty(Host& host, std::string_view key, std::string_view judge) {
  // Indexing creates the flag as false on first use, so the line is logged once for each judging
  // repository and not once for every task it would have judged.
  bool& once = said[work::RepositoryKey(judge)];
  if (once) return;
  once = true;
  host.Log(fmt::format("issues: {}: {}: no declared agents could be read; agent labels on its tasks are not judged",
                       key, judge));
}

// With everything known the text reads "T-1 was closed on GitHub by bob as", then the reason and
// the time. A deleted or moved issue has its own sentence, and an unknown closer or time is left
// out.
std::string closedMessage(std::string_view task, const work::IssueStateChange& c) {
  constexpr std::string_view tail = ". Your claim ended with it; call `work available`.";
  if (c.StateReason == "deleted_or_moved") {
    return std::string(task) + " ended because its issue was deleted or moved on GitHub" + std::string(tail);
  }
  std::string out = std::string(task) + " was closed on GitHub";
  if (!c.By.empty()) out += " by " + c.By;
  out += " as " + work::CloseReasonWords(c.StateReason, c.DuplicateOf);
  if (!IsZero(c.At)) out += " at " + work::ClockWords(c.At);
  out += tail;
  return out;
}

// True when the copy was read no later than Kesh last sent labels, so it may still show the labels
// from before that edit. Sent at 10:00 and seen at 10:00 counts as older; seen at 10:01 does not.
// Without seen labels or a sending time there is nothing to compare.
bool labelsOlderThanKesh(const work::IssueChange& c) {
  return c.Link.AgentLabelsSeen && !IsZero(c.Link.LabelsSentAt) && !(c.CopySeenAt > c.Link.LabelsSentAt);
}

// Keeps the ordinary labels in order and replaces the agent ones, whatever their case: bug and
// Agent:b with agent:a given become bug and agent:a.
std::vector<std::string> withAgentLabels(const std::vector<std::string>& labels,
                                         const std::vector<std::string>& agentLabels) {
  std::vector<std::string> out;
  for (const std::string& l : labels) {
    if (!ToLower(l).starts_with("agent:")) out.push_back(l);
  }
  out.insert(out.end(), agentLabels.begin(), agentLabels.end());
  return out;
}

void reconcile::log(const std::string& line) { e.Log(line); }

// Callers take a unit before they call GitHub. It is returned only when the breaker was open or
// the command never started; other failures keep it spent, so a failing GitHub cannot be asked
// without end in one pass.
void reconcile::giveBack(const Error& err) {
  if (Is(err, supervise::kErrOpen) || Is(err, supervise::kErrNotStarted)) ++budget;
}

// Answers false also when there is no store or the task cannot be read, so callers then go on as
// if no open task were there. The lock covers fetching the store pointer, not the read.
bool reconcile::open(const Context& ctx, const std::string& task) {
  work::Store* w = nullptr;
  e.Locked([&] { w = e.Work(); });
  if (w == nullptr) return false;
  work::TaskDetail d;
  if (Status s = w->Get(ctx, task, d); !s) return false;
  return ReconcileOpenState(d.Task.State);
}

// No value means that no switch may judge this repository's labels; an empty set means that one
// may but its agents could not be read. labels() judges in neither case, so an unreadable checkout
// does not park tasks.
std::optional<std::set<std::string>> reconcile::declaredFor(const std::string& repository) {
  MirrorSteps& steps = *e.Mem().steps;
  auto [judge, found] = steps.judgingSwitch(rows, repository, repo.Key);
  if (!found) return std::nullopt;
  const std::set<std::string>& names = declared->of(steps, judge);
  if (names.empty()) declared->sayEmpty(e, repo.Key, judge.Key);
  return names;
}

// Gives no result to the caller: the task has already changed by now, and a message that cannot be
// delivered must not undo that. What became of it goes to the daemon's log.
void reconcile::tell(const std::string& task, const std::string& session, const std::string& words) {
  auto [q, known] = e.automatedQueryFor(session);
  if (!known) {
    ReconcileStderr(fmt::format("kesh: {} changed on GitHub; Kesh has no record of {} to tell\n", task, session));
    return;
  }
  q.Ask = words;
  const messaging::AutomatedResult r = e.sendAutomated(e.StateDir(), q, now);
  if (r.Sent) {
    ReconcileStderr(fmt::format("kesh: told {} that {} changed on GitHub\n", session, task));
  } else {
    ReconcileStderr(fmt::format("kesh: {} changed on GitHub; could not tell {}: {}\n", task, session, r.Why));
  }
}

// Called after the task was ended, with the holder as it was before. The task is read again, and
// the session is told only if its own attempt ended as completed or failed; an attempt that had
// already ended some other way gets no message about the close.
void reconcile::tellEnded(const Context& ctx, work::IssueChange c, const std::string& words) {
  if (c.Holder.empty()) return;
  work::Store* w = nullptr;
  e.Locked([&] { w = e.Work(); });
  if (w == nullptr) return;
  work::TaskDetail d;
  if (Status s = w->Get(ctx, c.Task, d); !s || !work::IsEndedState(d.Task.State)) return;
  for (const work::Attempt& a : d.Attempts) {
    if (a.Session != c.Holder || !a.EndedAt || (a.Outcome != "completed" && a.Outcome != "failed")) continue;
    tell(c.Task, a.Session, words);
    return;
  }
}

// Records the copy on the link, so the same difference is not acted on again. The number is taken
// from the link, and a failed write is logged and counts as no change.
bool reconcile::refresh(const Context& ctx, work::IssueChange c) {
  if (!c.HasCopy) return false;
  outputs::CachedIssue copy = c.Copy;
  copy.Number = c.Link.Number;
  auto changed = st.RefreshIssueLink(ctx, c.Task, copy);
  if (!changed) {
    log(fmt::format("issues: {}: recording what was read of {}: {}", repo.Key, c.Task, changed.error().text()));
    return false;
  }
  return *changed;
}

// Changes nothing but the labels: state, reason and time are the link's own values handed back. A
// full refresh here would also record parts of the copy that have not been handled yet.
Status reconcile::recordLabels(const Context& ctx, work::IssueChange c, const std::vector<std::string>& labels) {
  outputs::CachedIssue i;
  i.Number = c.Link.Number;
  i.State = c.Link.State;
  i.StateReason = c.Link.StateReason;
  i.UpdatedAt = c.Link.RemoteUpdatedAt;
  i.Labels = labels;
  auto changed = st.RefreshIssueLink(ctx, c.Task, i);
  if (!changed) return Fail(std::move(changed).error());
  return Ok();
}

bool reconcile::readIssue(const Context& ctx, work::IssueChange c) {
  const int64_t number = c.Link.Number;
  --budget;
  auto read = outputs::ReadIssue()(ctx, repo.Key, number);
  if (!read) {
    giveBack(read.error());
    log(fmt::format("issues: {}: reading #{}: {}", repo.Key, number, outputs::SafeForgeError(read.error())));
    return false;
  }
  // An answer from another repository means the issue was transferred, and it is treated like a
  // missing one: the task ends and its holder is told.
  if (!read->Found || !outputs::SameGitHubRepository(read->Repository, repo.Key)) {
    const work::IssueStateChange gone{.Key = repo.Key, .Number = number, .State = "closed",
                                      .StateReason = "deleted_or_moved"};
    if (Status s = st.EndByIssue(ctx, c.Task, gone); !s) {
      log(fmt::format("issues: {}: {} {}: {}", repo.Key, "ending", c.Task, s.error().text()));
      return false;
    }
    tellEnded(ctx, c, closedMessage(c.Task, gone));
    return true;
  }
  // Only the copy is stored here. The pair is not reconciled further in this call; a later pass
  // finds it with its copy and goes through seen.
  auto n = st.ApplyIssuePage(ctx, repo.Key, {read->Issue}, now);
  if (!n) {
    log(fmt::format("issues: {}: {} {}: {}", repo.Key, "copying the read issue of", c.Task, n.error().text()));
    return false;
  }
  return true;
}

reconcile::closed reconcile::endClosed(const Context& ctx, const work::IssueChange& c,
                                       const work::IssueStateChange& ch) {
  // If the store cannot end the task, leave keeps the link unrefreshed, so the close is still new
  // on the next pass. The holder is told only after the end is written.
  if (Status s = st.EndByIssue(ctx, c.Task, ch); !s) {
    log(fmt::format("issues: {}: ending {}: {}", repo.Key, c.Task, s.error().text()));
    return {.leave = true};
  }
  tellEnded(ctx, c, closedMessage(c.Task, ch));
  return {.ended = true, .wrote = true};
}

reconcile::closed reconcile::close(const Context& ctx, work::IssueChange c) {
  const int64_t number = c.Link.Number;
  work::IssueStateChange ch{.Key = repo.Key,
                            .Number = number,
                            .State = c.Copy.State,
                            .StateReason = c.Copy.StateReason,
                            .By = c.Copy.ClosedBy,
                            .At = c.Copy.ClosedAt,
                            .DuplicateOf = 0,
                            .UpdatedAt = c.Copy.UpdatedAt};
  // Closes other than duplicates need nothing more from GitHub, so they are settled even when the
  // budget is used up.
  if (ch.StateReason != "duplicate") return endClosed(ctx, c, ch);

  // Waits an hour after a question that brought no answer: asked at 10:00, it may be asked again
  // from 11:00.
  if ((!IsZero(c.Link.DuplicateAskedAt) && now - c.Link.DuplicateAskedAt < kHour) || budget <= 0) {
    return {.leave = true};
  }
  --budget;
  auto dup = outputs::DuplicateOf()(ctx, repo.Key, number);
  if (!dup) {
    giveBack(dup.error());
    log(fmt::format("issues: {}: asking what #{} duplicates: {}", repo.Key, number,
                    outputs::SafeForgeError(dup.error())));
    return {.leave = true};
  }
  // The time is recorded only when GitHub answered without naming an issue. A failed call returned
  // earlier, so it can be tried again on the next pass without the hour's wait.
  if (*dup <= 0) {
    if (Status s = st.MarkDuplicateAsked(ctx, c.Task, now); !s) {
      log(fmt::format("issues: {}: recording the question about #{}: {}", repo.Key, number, s.error().text()));
    }
    return {.leave = true};
  }
  const int64_t d = *dup;
  ch.DuplicateOf = d;
  auto target = st.TaskOfIssue(ctx, repo.Key, d);
  if (!target) return {.leave = true};

  // The issue it duplicates already has another open task, so this task is folded into that one
  // and the work goes on in one place.
  if (!target->empty() && *target != c.Task && open(ctx, *target)) {
    work::Store* w = nullptr;
    e.Locked([&] { w = e.Work(); });
    Result<work::Folded> folded =
        w ? w->Fold(ctx, work::FoldReq{.Tasks = {c.Task},
                                       .Into = *target,
                                       .Instruction = "closed on GitHub as a duplicate by " +
                                                      (ch.By.empty() ? std::string("a person") : ch.By),
                                       .Via = "forge"})
          : Result<work::Folded>(Fail(Code::kUnavailable, "no work store is open"));
    if (folded) return {.ended = true, .wrote = true};
    // A refusal is the store's firm answer that these two cannot be folded, so the task ends as an
    // ordinary closed duplicate. Other errors may pass, and those are left for another try.
    if (AsRefusal(folded.error()) != nullptr) return endClosed(ctx, c, ch);
    log(fmt::format("issues: {}: folding {} into {}: {}", repo.Key, c.Task, *target, folded.error().text()));
    return {.leave = true};
  }

  // No other open task stands for issue d, so this task stays alive and follows d from now on.
  if (Status s = st.RepointIssue(ctx, c.Task, d, now); !s) {
    log(fmt::format("issues: {}: re-pointing {} to #{}: {}", repo.Key, c.Task, d, s.error().text()));
    return {.leave = true};
  }
  // Leave is set although something was written: the link now points at d, and the caller's
  // refresh would write the old issue's state over it.
  closed out{.leave = true, .wrote = true};
  auto cached = st.CachedIssue(ctx, repo.Key, d);
  if (cached && *cached && (*cached)->State == "closed") {
    const outputs::CachedIssue& t = **cached;
    const work::IssueStateChange dc{.Key = repo.Key,
                                    .Number = d,
                                    .State = t.State,
                                    .StateReason = t.StateReason,
                                    .By = t.ClosedBy,
                                    .At = t.ClosedAt,
                                    .UpdatedAt = t.UpdatedAt};
    if (Status s = st.EndByIssue(ctx, c.Task, dc); s) {
      tellEnded(ctx, c, closedMessage(c.Task, dc));
      out.ended = true;
    } else {
      log(fmt::format("issues: {}: ending {} with #{}: {}", repo.Key, c.Task, d, s.error().text()));
      // The re-point copied d's close onto the link; put "open" back so the
      // close is read again next pass.
      outputs::CachedIssue again;
      again.Number = d;
      again.State = "open";
      again.Labels = t.Labels;
      if (auto r = st.RefreshIssueLink(ctx, c.Task, again); !r) {
        log(fmt::format("issues: {}: leaving {} unread: {}", repo.Key, c.Task, r.error().text()));
      }
    }
  }
  return out;
}

Status reconcile::reopen(const Context& ctx, work::IssueChange c) {
  const int64_t number = c.Link.Number;
  KESH_ASSIGN_OR_RETURN(std::string holder, st.TaskOfIssue(ctx, repo.Key, number));
  // Someone else's open task already has the issue, so no new one is made. Returning Ok lets pair
  // refresh the old link, and the reopening is then done with.
  if (!holder.empty() && holder != c.Task && open(ctx, holder)) return Ok();
  const std::string repository = c.Repository.empty() ? repo.Key : c.Repository;
  outputs::CachedIssue issue = c.Copy;
  issue.Number = number;
  // The key rests on the link's RemoteUpdatedAt, which pair moves on only after reopen succeeds.
  // If linking or queueing fails below, the next try builds the same key and so does not ask for a
  // different task.
  KESH_ASSIGN_OR_RETURN(work::Task t, st.CreateFromIssue(ctx, repository, issue, c.Assignment,
                                                         work::ReopenKey(repo.Key, number, c.Link.RemoteUpdatedAt)));
  work::IssueLink l;
  l.Key = repo.Key;
  l.Number = number;
  l.NodeID = c.Copy.NodeID;
  l.URL = c.Copy.URL;
  l.State = c.Copy.State;
  l.StateReason = c.Copy.StateReason;
  l.RemoteUpdatedAt = c.Copy.UpdatedAt;
  l.LastSyncedAt = now;
  // The labels on the reopened issue are the starting point, so only a later change to them is
  // judged.
  l.AgentLabels = work::AgentLabelsOf(c.Copy.Labels);
  l.AgentLabelsSeen = true;
  if (auto f = work::ParseIssueFooter(c.Copy.Body)) {
    l.FilerAgent = f->Agent;
    l.FilerMac = f->Mac;
  }
  KESH_TRY(st.LinkIssue(ctx, t.ID, l));
  work::OutboxRow row;
  row.Task = t.ID;
  row.Key = repo.Key;
  row.Op = "labels";
  row.Payload = LabelsPayload(t.Assignment);
  // The key is fixed by task and issue, for example labels|T-9|7, so a repeated attempt names the
  // same row.
  row.IdempotencyKey = fmt::format("labels|{}|{}", t.ID, number);
  auto queued = st.EnqueueOutbox(ctx, nullptr, row);
  if (!queued) return Fail(std::move(queued).error());
  log(fmt::format("issues: {}: #{} reopened; {} is its task now", repo.Key, number, t.ID));
  return Ok();
}

reconcile::labelled reconcile::labels(const Context& ctx, work::IssueChange c) {
  auto pending = st.HasUnsentOutbox(ctx, c.Task, "labels");
  // While Kesh's own label edit is still waiting to go out, GitHub's labels are behind and must
  // not be judged. If the outbox cannot be read, the same caution applies.
  if (!pending || *pending) return {.leave = true};
  bool wrote = false;
  const std::vector<std::string> read = work::AgentLabelsOf(c.Copy.Labels);
  // Labels are judged once a first set is on record, and then for one of three reasons: they
  // changed, the task is parked and its agent may have been declared since, or the link has no
  // remote time yet.
  const bool judged = c.Link.AgentLabelsSeen &&
                      (read != c.Link.AgentLabels || c.Link.LabelState == "parked" || IsZero(c.Link.RemoteUpdatedAt));
  if (judged) {
    if (auto names = declaredFor(c.Repository); names && !names->empty()) {
      std::string one;
      // Only a single agent label names somebody. With none or several, one stays empty and the
      // task takes the parking branch below.
      if (read.size() == 1) {
        one = read.front();
        if (one.starts_with("agent:")) one.erase(0, 6);
      }
      const bool declared = !one.empty() && names->contains(one);
      if (declared && one != c.Assignment) {
        auto ended = st.ReassignFromIssue(ctx, c.Task, one, now);
        if (!ended) {
          log(fmt::format("issues: {}: moving {} to {}: {}", repo.Key, c.Task, one, ended.error().text()));
          return {.leave = true};
        }
        if (!ended->empty()) {
          tell(c.Task, *ended,
               fmt::format("{} moved to {} because its agent label was changed on GitHub; your attempt ended "
                           "with it — call `work available`.",
                           c.Task, one));
        }
        wrote = true;
      } else if (declared) {
        if (c.Link.LabelState == "parked") {
          if (Status s = st.MarkLabelState(ctx, c.Task, ""); !s) {
            log(fmt::format("issues: {}: offering {} again: {}", repo.Key, c.Task, s.error().text()));
            return {.leave = true};
          }
          wrote = true;
        }
      } else if (c.Link.LabelState != "parked") {
        // The new labels are recorded before parking. If parking then fails, the old ones are put
        // back, since otherwise the next pass would see no change and the task would stay offered
        // to the wrong agent.
        if (Status s = recordLabels(ctx, c, read); !s) {
          log(fmt::format("issues: {}: recording the labels of {}: {}", repo.Key, c.Task, s.error().text()));
          return {.leave = true};
        }
        if (Status s = st.MarkLabelState(ctx, c.Task, "parked"); !s) {
          log(fmt::format("issues: {}: parking {}: {}", repo.Key, c.Task, s.error().text()));
          if (Status r = recordLabels(ctx, c, c.Link.AgentLabels); !r) {
            log(fmt::format("issues: {}: restoring the labels of {}: {}", repo.Key, c.Task, r.error().text()));
          }
          return {.leave = true};
        }
        if (!c.Holder.empty()) {
          tell(c.Task, c.Holder,
               fmt::format("{} is offered to nobody now: its agent label on GitHub no longer names one agent; your "
                           "attempt ended with it — call `work available`.",
                           c.Task));
        }
        wrote = true;
      }
    }
  }
  // The label is stale when nobody holds the task here and nobody is assigned on GitHub. c.Holder
  // is the value from before this call, so a task whose holder was just moved off keeps the label
  // for now. A failure to queue is logged and does not hold back the rest.
  if (c.Holder.empty() && c.Copy.Assignees.empty() &&
      std::find(c.Copy.Labels.begin(), c.Copy.Labels.end(), kReconcileInProgress) != c.Copy.Labels.end()) {
    if (Status s = st.QueueLabelRemoval(ctx, c.Task, repo.Key, {std::string(kReconcileInProgress)}, c.Copy.UpdatedAt);
        s) {
      wrote = true;
    } else {
      log(fmt::format("issues: {}: queueing the removal of {} on {}: {}", repo.Key, kReconcileInProgress, c.Task,
                      s.error().text()));
    }
  }
  return {.wrote = wrote};
}

bool reconcile::seen(const Context& ctx, work::IssueChange c) {
  // Only a close the link has not recorded yet is new. When close asks to leave it, the refresh is
  // skipped so that the difference stays visible.
  if (c.Copy.State == "closed" && c.Link.State != "closed") {
    const closed r = close(ctx, c);
    if (r.leave) return r.wrote;
    (void)refresh(ctx, c);
    return true;
  }
  labelled l;
  if (labelsOlderThanKesh(c)) {
    // Puts the link's agent labels into the copy, so that the refresh below does not record the
    // outdated ones as read.
    c.Copy.Labels = withAgentLabels(c.Copy.Labels, c.Link.AgentLabels);
  } else {
    l = labels(ctx, c);
  }
  const work::IssueWords words{.Title = c.Copy.Title, .Body = c.Copy.Body, .Structured = false,
                               .UpdatedAt = c.Copy.UpdatedAt, .Live = false};
  // Comes before the refresh on purpose: once the link has the copy's time, words that failed to
  // be written would no longer look new.
  if (Status s = st.UpdateWordsFromIssue(ctx, c.Task, words); !s) {
    log(fmt::format("issues: {}: {} {}: {}", repo.Key, "writing the words of", c.Task, s.error().text()));
    return l.wrote;
  }
  if (l.leave) return l.wrote;
  const bool refreshed = refresh(ctx, c);
  return l.wrote || refreshed;
}

// The order of the questions matters: an open task with a missing copy must be read before its old
// contents are trusted, and without budget it waits untouched.
bool reconcile::pair(const Context& ctx, work::IssueChange c) {
  if (ReconcileOpenState(c.TaskState)) {
    if (!ReconcileNeedsRead(c)) return seen(ctx, c);
    if (budget > 0) return readIssue(ctx, c);
    return false;
  }
  // An ended task whose link says closed while the copy says open has had its issue reopened. A
  // draft, or an issue that another open task already covers, does not count.
  if (c.TaskState != "draft" && c.Link.State == "closed" && c.HasCopy && c.Copy.State == "open" &&
      !c.OtherOpenTask) {
    // While this task's own close is unsettled, an open copy may simply be older than that close,
    // and taking it for a reopening would bring back finished work.
    auto unsettled = st.HasUnsettledOutbox(ctx, c.Task, "close");
    if (!unsettled || *unsettled) return false;
    if (Status s = reopen(ctx, c); !s) {
      log(fmt::format("issues: {}: {} {}: {}", repo.Key, "reopening the issue of", c.Task, s.error().text()));
      return false;
    }
    (void)refresh(ctx, c);
    return true;
  }
  return refresh(ctx, c);
}

// Returns whether something was changed and how much of the budget is left. A cancelled context
// stops between two tasks, so what was done until then still counts.
std::pair<bool, int64_t> reconcileIssuesLeft(Host& host, const Context& ctx, work::IssueMirror& store,
                                             const std::vector<work::MirrorRepo>& rows, int64_t budget, Time now) {
  // One memo serves all rows, so a repository that judges labels for several of them has its
  // agents read once in a pass.
  declaredMemo memo;
  bool changed = false;
  for (const work::MirrorRepo& row : rows) {
    if (ctx.IsDone()) break;
    if (!row.On) continue;
    auto changes = store.IssueChanges(ctx, row.Key);
    if (!changes) {
      host.Log(fmt::format("issues: {}: reading what changed: {}", row.Key, changes.error().text()));
      continue;
    }
    if (changes->empty()) continue;
    // Issues that need a read from GitHub go first and the rest keep the store's order.
    std::stable_sort(changes->begin(), changes->end(), [](const work::IssueChange& a, const work::IssueChange& b) {
      return ReconcileNeedsRead(a) && !ReconcileNeedsRead(b);
    });
    reconcile r{host, store, row, budget, now, rows, &memo};
    for (work::IssueChange& c : *changes) {
      if (ctx.IsDone()) break;
      if (r.pair(ctx, std::move(c))) changed = true;
    }
    // What this repository left goes to the next: of 5 units, two reads leave 3.
    budget = r.budget;
  }
  return {changed, budget};
}

}  // namespace kesh::issuesync
