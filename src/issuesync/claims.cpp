/*
 * Publishes, settles and releases this machine's claim on a mirrored GitHub issue. publishClaim
 * posts the claim comment first and lets publishLost read the comments back to see whose claim
 * stands. Only a winner goes on to assign itself and add labels, so a loser has just its comment
 * to take away. release undoes a claim, but leaves assignee and labels alone when a newer claim
 * may own them.
 */
#include "issuesync/claims.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "issuesync/create.h"
#include "issuesync/host.h"
#include "issuesync/send_context.h"
#include "work/mirror/issue_claims.h"
#include "work/core/repository.h"

namespace kesh::issuesync {

std::string claimComment(const work::IssueClaim& c, std::string_view holder) {
  return fmt::format("{}\nTaken by {} on {}.", work::ClaimLine(c, false), holder, c.Name);
}

std::string releasedComment(const work::IssueClaim& c) {
  return work::ClaimLine(c, true) + "\nReleased in Kesh \u2014 this task is free to take again.";
}

std::string lostClaimWords(std::string_view task, const work::IssueClaim& winner, std::string_view ourLogin,
                           std::string_view ourMachine) {
  wire::TakenBy t;
  t.logins = {winner.Login};
  t.mac = winner.Name;
  // Logins are compared without regard to case. The same login on a different machine id reads as
  // the owner's other machine, not as another person.
  t.own_other_mac = EqualFold(winner.Login, ourLogin) && winner.Machine != ourMachine;
  return work::Sentence(t, task) +
         " Its claim on GitHub came first, so your claim here ended \u2014 call `work available`.";
}

Status outboxSend::publishClaim(const Context& ctx, const work::OutboxRow& row, int64_t number,
                                const std::string& agent, const work::Attempt& attempt) {
  auto login = call(ctx, [&] { return outputs::ViewerLogin()(ctx); });
  if (!login) return Fail(std::move(login).error());
  // The comment id is 0 because the comment does not exist yet.
  const work::IssueClaim ours{0, machineID(), *login, machineName()};
  const std::string holder = attempt.Agent.empty() ? agent : attempt.Agent;
  // The comment has to be up before the race is judged, since publishLost looks for it. A retry
  // that finds its marker already on the issue posts nothing.
  KESH_TRY(commentOnce(ctx, row, number, claimComment(ours, holder)));

  auto lost = publishLost(ctx, row, number, *login);
  if (!lost) return Fail(std::move(lost).error());
  // A lost race still counts as a finished send: publishLost has ended the claim here, so nothing
  // is left to assign or label.
  if (*lost) return Ok();

  const std::vector<std::string> me{*login};
  KESH_TRY(call(ctx, [&] { return outputs::AddAssignees()(ctx, issueKey, number, me); }));
  // The assignees are read back because GitHub can accept the request without keeping the login.
  // The error is not final, so the row can be tried again.
  auto assignees = call(ctx, [&] { return outputs::IssueAssignees()(ctx, issueKey, number); });
  if (!assignees) return Fail(std::move(assignees).error());
  if (std::find(assignees->begin(), assignees->end(), *login) == assignees->end())
    return Fail(makeSendError(fmt::format("GitHub did not keep {} as the assignee of #{}", *login, number), false));

  const std::vector<std::string> labels = issueLabels(agent, work::RepositoryKey(repo.Key), true, keys);
  KESH_TRY(ensureLabels(ctx, labels));
  if (Status s = call(ctx, [&] { return outputs::AddLabels()(ctx, issueKey, number, labels); }); !s) {
    // Drops what was remembered as ensured for this repository, so the next try does not rely on
    // it.
    e->Mem().issuePoll.forgetEnsured(issueKey);
    return s;
  }
  return Ok();
}

// Returns true when another claim stands, after ending ours locally and trying to delete its
// comment. An error means the race is still undecided or the loss could not be recorded.
Result<bool> outboxSend::publishLost(const Context& ctx, const work::OutboxRow& row, int64_t number,
                                     const std::string& login) {
  outputs::CommentList l = listComments(ctx, number);
  if (!l.status) return Fail(std::move(l.status).error());
  const std::string marker = work::SendMarker(row.IdempotencyKey);
  // Points into l.comments, so l must stay unchanged while it is used. If several comments carry
  // the marker, the last one listed is taken.
  const outputs::IssueComment* ours = nullptr;
  for (const outputs::IssueComment& c : l.comments)
    if (c.Body.find(marker) != std::string::npos) ours = &c;
  if (ours == nullptr)
    return Fail(makeSendError(fmt::format("GitHub did not show the claim comment on #{} yet", number), false));

  auto assignees = call(ctx, [&] { return outputs::IssueAssignees()(ctx, issueKey, number); });
  if (!assignees) return Fail(std::move(assignees).error());
  const std::string me = machineID();
  const work::StandingResult standing = work::StandingClaim(l.comments, *assignees, {ours->ID, kClaimWindow, me});
  // Id 0 means that no claim stands, which is no loss for us either.
  if (standing.Claim.CommentID == 0 || standing.Claim.CommentID == ours->ID) return false;

  // Recorded even when the pass runs out of time: GitHub already shows
  // the other claim first.
  const Context record = WithoutCancel(ctx);
  // Done before the comment is deleted: if this fails, the comment is still there for a retry to
  // find and reach the same verdict.
  auto session = st->EndLostClaim(record, row.Task);
  if (!session)
    return Fail(makeSendError("the lost claim could not be ended here: " + session.error().text(), false));
  if (!session->empty() && tell) tell(row.Task, *session, lostClaimWords(row.Task, standing.Claim, login, me), now);

  const int64_t id = ours->ID;
  Status gone = call(ctx, [&] { return outputs::DeleteComment()(ctx, issueKey, id); });
  if (!gone && !Is(gone.error(), outputs::kErrCommentGone)) {
    e->Log(fmt::format("issues: {}: deleting the losing claim comment {}: {}", row.Task, id,
                       outputs::SafeForgeError(gone.error())));
    // A failed deletion does not bring the claim back. The release is queued for a later send,
    // under the context that outlives cancellation, and the result stays true.
    if (Status q = st->QueueClaimRelease(record, row.Task, {id, me, login, machineName()}, false); !q)
      e->Log(fmt::format("issues: {}: queueing the release of comment {}: {}", row.Task, id, q.error().text()));
  }
  return true;
}

Status outboxSend::release(const Context& ctx, const work::OutboxRow& row, int64_t n, const outboxPayload& p) {
  std::string login = p.Login;
  // The login goes into both the rewritten comment and the assignee removal. Looking it up costs a
  // call even when the checks below then find nothing to do.
  if (login.empty()) {
    auto viewer = call(ctx, [&] { return outputs::ViewerLogin()(ctx); });
    if (!viewer) return Fail(std::move(viewer).error());
    login = *viewer;
  }
  auto check = st->ReleaseCheck(ctx, row.Task);
  if (!check) return Fail(std::move(check).error());
  // An id of 0 names no particular comment and so matches whatever claim is stored.
  const bool same = p.CommentID == 0 || p.CommentID == check->Stored.CommentID;
  // The task is held again under the same claim, so this release is out of date and must not touch
  // the issue.
  if (check->Held && same && !p.CommentOnly) return Ok();

  if (p.CommentID > 0) {
    const std::string body = releasedComment({p.CommentID, p.Machine, login, p.Name});
    Status s = call(ctx, [&] { return outputs::EditComment()(ctx, issueKey, p.CommentID, body); });
    // A comment that is already gone needs no rewriting, so the rest of the release goes on.
    if (!s && !Is(s.error(), outputs::kErrCommentGone)) return s;
  }
  // With another claim stored, or the task held again, the assignee and labels may belong to the
  // newer claim. Only the old comment was ours to change.
  if (p.CommentOnly || !same || check->Held) return Ok();

  const std::vector<std::string> who{login};
  KESH_TRY(call(ctx, [&] { return outputs::RemoveAssignees()(ctx, issueKey, n, who); }));
  for (const std::string& raw : p.Remove) {
    const std::string label(TrimSpace(raw));
    if (label.empty()) continue;
    KESH_TRY(call(ctx, [&] { return outputs::RemoveLabel()(ctx, issueKey, n, label); }));
  }
  return Ok();
}

}  // namespace kesh::issuesync
