/*
 * Carries out one outbox row against the GitHub issue its task is linked to. onIssue looks up the
 * link, puts the issue's repository key into the send context and dispatches on the row's
 * operation. The label and rewrite handlers also record what was sent, under a context that
 * ignores cancellation. An answer either waits, which leaves the row for later, or is done, and
 * then its status tells success from failure.
 */
#include "issuesync/on_issue.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "forge/issue_calls.h"
#include "issuesync/host.h"
#include "issuesync/create.h"
#include "work/mirror/issue_body.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "work/verbs.h"

namespace kesh::issuesync {

namespace {

onIssueAnswer onIssueDone() { return {sendDone, false, {}}; }
onIssueAnswer onIssueWait() { return {sendWait, false, {}}; }
onIssueAnswer onIssueFailed(Error e, bool reached) { return {sendDone, reached, Fail(std::move(e))}; }
onIssueAnswer onIssueEnd(Status s, bool reached) { return {sendDone, reached, std::move(s)}; }

bool onIssueHasFold(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& x : list) {
    if (EqualFold(x, s)) return true;
  }
  return false;
}

bool onIssueAgentLabel(std::string_view label) {
  constexpr std::string_view kPrefix = "agent:";
  return label.size() >= kPrefix.size() && EqualFold(label.substr(0, kPrefix.size()), kPrefix);
}

// The task in full through the work store; a store that is not open fails
// like a failed read.
Status onIssueTask(outboxSend& s, const Context& ctx, std::string_view task, work::TaskDetail& out) {
  Status got = s.work == nullptr ? Fail(Error("the work store is not open")) : s.work->Get(ctx, task, out);
  if (!got) return Fail(makeSendError("the task could not be read: " + got.error().text(), false));
  return Ok();
}

bool onIssueHeld(const work::TaskDetail& td) {
  for (auto it = td.Attempts.rbegin(); it != td.Attempts.rend(); ++it) {
    if (it->Live()) return true;
  }
  return false;
}

struct onIssueWords {
  std::string title;
  std::string body;
  bool settled = false;  // ended or a draft: nothing to rewrite
};

// Builds the title and body the issue should show, from the task as stored now. markerKey has to
// be the one the create filed, because the marker is part of the body that later gets compared. An
// ended or draft task comes back settled with empty words, so settled must be checked first.
Result<onIssueWords> onIssueWanted(outboxSend& s, const Context& ctx, std::string_view task,
                                   std::string_view markerKey) {
  work::TaskDetail td;
  KESH_TRY(onIssueTask(s, ctx, task, td));
  onIssueWords w;
  if (work::IsEndedState(td.Task.State) || td.Task.State == "draft") {
    w.settled = true;
    return w;
  }
  w.title = td.Task.Title;
  w.body = issueBody(td, work::TaskMarker(markerKey, td.Task.Repository));
  return w;
}

bool onIssueSameAsLink(const onIssueWords& w, const work::IssueLink& link) {
  return work::SameWords(w.title, link.WordsTitle) && work::SameWords(w.body, link.WordsBody);
}

onIssueAnswer onIssueClose(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const outboxPayload& p,
                           const work::IssueLink& link) {
  constexpr std::string_view kClose = "close|";
  // The comment and the close of one event share the rest of their key: close|t1|e4 waits while
  // comment|t1|e4 is unsettled. A key without the prefix has no partner and skips the wait.
  if (row.IdempotencyKey.starts_with(kClose)) {
    auto unsettled = s.st->OutboxUnsettled(ctx, "comment|" + row.IdempotencyKey.substr(kClose.size()));
    if (!unsettled) return onIssueFailed(std::move(unsettled).error(), false);
    if (*unsettled) return onIssueWait();
  }
  const std::string body = s.commentBody(ctx, p);
  // The close's own text goes out first, so a failed comment leaves the issue open for the retry.
  if (!body.empty()) {
    if (Status c = s.commentOnce(ctx, row, link.Number, body); !c) return onIssueEnd(std::move(c), true);
  }
  Status closed;
  // Closing as a duplicate needs the other issue's number. With DuplicateOf 0 the reason becomes
  // not_planned, like any other reason that is neither empty nor completed.
  if (p.StateReason == "duplicate" && p.DuplicateOf > 0) {
    closed = s.call(ctx, [&] { return outputs::CloseAsDuplicate()(ctx, s.issueKey, link.Number, p.DuplicateOf); });
  } else {
    outputs::IssueEdit edit;
    edit.State = "closed";
    edit.StateReason = p.StateReason.empty() || p.StateReason == "completed" ? "completed" : "not_planned";
    closed = s.call(ctx, [&] { return outputs::EditIssue()(ctx, s.issueKey, link.Number, edit); });
  }
  return onIssueEnd(std::move(closed), true);
}

// Builds the wanted labels from the task's present state plus the payload's additions, adds them,
// then takes off the requested removals and those that parked label rows left undone. Names
// compare without regard to case, and a wanted label beats a removal.
onIssueAnswer onIssueLabels(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const outboxPayload& p,
                            const work::IssueLink& link) {
  work::TaskDetail td;
  if (Status got = onIssueTask(s, ctx, row.Task, td); !got) return onIssueEnd(std::move(got), false);
  const bool held = onIssueHeld(td);
  const bool parked = link.LabelState == "parked";

  // A parked link gets no agent label: the assignment is passed as empty here, and the loop below
  // drops agent: labels from the payload in any case.
  std::vector<std::string> labels = issueLabels(parked ? std::string() : td.Task.Assignment,
                                                work::RepositoryKey(td.Task.Repository), held, s.keys);
  for (const std::string& raw : p.Add) {
    const std::string label(TrimSpace(raw));
    if (label.empty() || onIssueHasFold(labels, label)) continue;
    if (parked && onIssueAgentLabel(label)) continue;
    labels.push_back(label);
  }

  std::vector<std::string> candidates = p.Remove;
  std::vector<int64_t> parkedRows;
  // While the link is parked, older removals stay with their rows for a later write to pick up.
  if (!parked) {
    auto left = s.st->ParkedLabelRemovals(ctx, row.Task, link.Key, link.Number);
    if (!left) {
      return onIssueFailed(makeSendError("the parked label sends could not be read: " + left.error().text(), false),
                           false);
    }
    candidates.insert(candidates.end(), left->Labels.begin(), left->Labels.end());
    parkedRows = std::move(left->Rows);
  }
  std::vector<std::string> removals;
  for (const std::string& raw : candidates) {
    const std::string label(TrimSpace(raw));
    // Wanted {kesh, agent:b} with candidates {agent:a, Agent:A, KESH} leaves only agent:a to
    // remove.
    if (label.empty() || onIssueHasFold(labels, label) || onIssueHasFold(removals, label)) continue;
    removals.push_back(label);
  }

  if (Status ensured = s.ensureLabels(ctx, labels); !ensured) return onIssueEnd(std::move(ensured), true);
  if (!labels.empty()) {
    Status added = s.call(ctx, [&] { return outputs::AddLabels()(ctx, s.issueKey, link.Number, labels); });
    if (!added) {
      // If a label remembered as present has since gone from GitHub, only forgetting it makes the
      // next try ensure it again.
      s.e->Mem().issuePoll.forgetEnsured(s.issueKey);
      return onIssueEnd(std::move(added), true);
    }
  }
  // GitHub has been changed by now, so the records must be written even when the pass is cancelled
  // or runs out of time.
  const Context keep = WithoutCancel(ctx);
  // Recorded before the removals, because a failed requested removal returns early and would leave
  // the additions unrecorded.
  if (Status r = s.st->RecordSentLabels(keep, row.Task, link.Number, labels, {}, s.now, false); !r) {
    s.e->Log(fmt::format("issues: {}: recording the labels added: {}", row.Task, r.error().text()));
  }

  std::vector<std::string> removed;
  bool staleStuck = false;
  for (const std::string& label : removals) {
    Status gone = s.call(ctx, [&] { return outputs::RemoveLabel()(ctx, s.issueKey, link.Number, label); });
    if (gone) {
      removed.push_back(label);
      continue;
    }
    // A removal this row asked for fails the row, so it is tried again. One inherited from a
    // parked row must not hold this row up: it is logged, and staleStuck keeps the parked rows
    // unsettled for the next labels write.
    if (onIssueHasFold(p.Remove, label)) return onIssueEnd(std::move(gone), true);
    s.e->Log(fmt::format("issues: {}: removing the stale {} a parked send left: {}", row.Task, label,
                         gone.error().text()));
    staleStuck = true;
  }
  if (Status r = s.st->RecordSentLabels(keep, row.Task, link.Number, labels, removed, s.now, true); !r) {
    s.e->Log(fmt::format("issues: {}: recording the labels sent: {}", row.Task, r.error().text()));
  }
  if (!staleStuck && !parkedRows.empty()) {
    if (Status r = s.st->SettleParkedLabels(keep, row.Task, parkedRows, s.now); !r) {
      s.e->Log(fmt::format("issues: {}: settling the parked label sends: {}", row.Task, r.error().text()));
    }
  }
  return onIssueDone();
}

onIssueAnswer onIssueComment(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const outboxPayload& p,
                             const work::IssueLink& link) {
  const std::string body = s.commentBody(ctx, p);
  if (body.empty()) return onIssueDone();
  return onIssueEnd(s.commentOnce(ctx, row, link.Number, body), true);
}

}  // namespace

onIssueAnswer onIssue(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const outboxPayload& p) {
  auto link = s.st->IssueOf(ctx, row.Task);
  if (!link) return onIssueFailed(std::move(link).error(), false);
  // Its create comes first.
  if (!link->has_value()) return onIssueWait();
  const work::IssueLink& l = **link;
  // Set before any handler runs: the GitHub calls address s.issueKey, and the issue may live in
  // another repository than the row's.
  s.issueKey = l.Key;
  if (row.Op == "close") return onIssueClose(s, ctx, row, p, l);
  if (row.Op == "labels") return onIssueLabels(s, ctx, row, p, l);
  if (row.Op == "reword") return reword(s, ctx, row, l);
  if (row.Op == "comment") return onIssueComment(s, ctx, row, p, l);
  if (row.Op == "unassign") return onIssueEnd(s.release(ctx, row, l.Number, p), true);
  return onIssueWait();
}

// Weighs three versions of the words: what the task wants, what the link last recorded and what
// GitHub shows. Wanted equal to recorded costs no call, and wanted equal to shown costs one read.
// A caller other than onIssue must set s.issueKey first, since the calls here use it.
onIssueAnswer reword(outboxSend& s, const Context& ctx, const work::OutboxRow& row, const work::IssueLink& link) {
  if (link.SupersededBy != 0) return onIssueDone();
  auto marker = s.st->FiledMarker(ctx, row.Task);
  if (!marker) return onIssueFailed(std::move(marker).error(), false);
  if (!marker->second) return onIssueDone();
  const std::string& markerKey = marker->first;

  auto wanted = onIssueWanted(s, ctx, row.Task, markerKey);
  if (!wanted) return onIssueFailed(std::move(wanted).error(), false);
  if (wanted->settled || onIssueSameAsLink(*wanted, link)) return onIssueDone();

  const int64_t n = link.Number;
  auto read = s.call(ctx, [&] { return outputs::ReadIssue()(ctx, s.issueKey, n); });
  if (!read) return onIssueFailed(std::move(read).error(), true);
  if (!read->Found) {
    return onIssueFailed(makeSendError(fmt::format("issue #{} could not be read on GitHub before rewriting it", n),
                                       false),
                         true);
  }
  const outputs::CachedIssue& gh = read->Issue;
  const Context keep = WithoutCancel(ctx);
  // A retry also ends here when the rewrite went through but recording it failed: one read and no
  // second write.
  if (work::SameWords(gh.Title, wanted->title) && work::SameWords(gh.Body, wanted->body)) {
    return onIssueEnd(s.st->RecordSentWords(keep, row.Task, n, gh.Title, gh.Body, gh.UpdatedAt), true);
  }
  if (!work::SameWords(gh.Title, link.WordsTitle) || !work::SameWords(gh.Body, link.WordsBody)) {
    // Someone edited the issue on GitHub: their words go into the task
    // first, so the rewrite below carries them instead of erasing them.
    work::IssueWords edited{gh.Title, gh.Body, false, gh.UpdatedAt, true};
    if (Status u = s.st->UpdateWordsFromIssue(ctx, row.Task, edited); !u) return onIssueEnd(std::move(u), true);
    // The link passed in was read before the edit was taken in, so the rebuilt words are compared
    // with a fresh copy. If they match it, nothing is left to write.
    auto again = s.st->IssueOf(ctx, row.Task);
    if (!again) return onIssueFailed(std::move(again).error(), true);
    if (!again->has_value()) return onIssueDone();
    auto rebuilt = onIssueWanted(s, ctx, row.Task, markerKey);
    if (!rebuilt) return onIssueFailed(std::move(rebuilt).error(), true);
    if (rebuilt->settled || onIssueSameAsLink(*rebuilt, **again)) return onIssueDone();
    wanted = std::move(rebuilt);
  }
  auto at = s.call(ctx, [&] { return outputs::RewordIssue()(ctx, s.issueKey, n, wanted->title, wanted->body); });
  if (!at) return onIssueFailed(std::move(at).error(), true);
  return onIssueEnd(s.st->RecordSentWords(keep, row.Task, n, wanted->title, wanted->body, *at), true);
}

}  // namespace kesh::issuesync
