/*
 * Takes a claim in three stages: local reads that decide whether GitHub is involved at all, the
 * exchange of claims on the issue, and last the store's own Claim. Until the claim comment is
 * posted, claimMirrored can return an unhandled result and leave the work to its caller. From then
 * on, a path that gives up either deletes that comment or hands it to queueRelease, and returns a
 * refusal. GitHub calls run under one shared deadline, while local records are written with a
 * context that ignores cancellation.
 */
#include "worktool/claim_mirrored.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "forge/gh_run.h"
#include "forge/issue_calls.h"
#include "platform/team_machine.h"
#include "work/mirror/issue_claims.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"
#include "work/core/verdicts.h"
#include "worktool/caller.h"

namespace kesh::worktool {

namespace {

// Begins with a newline so that the rewritten claim line above it keeps the first line of the
// comment to itself.
constexpr std::string_view kReleasedByLaterClaim = "\nReleased by Kesh — a later claim by the same login replaced it.";

// Setting handled stops the caller from running the store's Claim after a refusal; claimed stays
// empty, so err is the only outcome.
mirroredClaim claimRefused(Error err) {
  mirroredClaim out;
  out.handled = true;
  out.err = std::move(err);
  return out;
}

// Logins are compared without regard to case, so Octo and octo are the same account.
bool claimLoginAmong(const std::vector<std::string>& logins, std::string_view login) {
  return std::any_of(logins.begin(), logins.end(), [&](const std::string& l) { return EqualFold(l, login); });
}

// unconfirmed with reason words already safe to show.
Error claimUnconfirmedWords(const Context& ctx, work::IssueMirror& mirror, std::string_view task, Time polledAt,
                            const std::string& reason) {
  // A zero time means that no poll has succeeded yet, so there is no moment to name.
  const std::string github =
      polledAt == Time{} ? std::string("not reached yet") : "not reached since " + work::ClockWords(polledAt);
  // The caller may have given up by now, and the note must still be written. If that fails, the
  // refusal is returned all the same.
  if (Status s = mirror.RecordClaimUnconfirmed(WithoutCancel(ctx), task, reason); !s)
    Log(fmt::format("work: recording the unconfirmed claim of {}: {}", task, s.error().text()));
  return MakeRefusal(fmt::format("{} was not claimed: Kesh cannot confirm nobody else has it; GitHub {} ({}). Try "
                                 "again in a minute, or take other work.",
                                 task, github, reason),
                     std::string(task));
}

}  // namespace

// Returns a reference to the one stored function, so assigning to the result replaces it for later
// callers. The default ignores the state folder.
std::function<std::string(const std::string&)>& machineNameOf() {
  static std::function<std::string(const std::string&)> fn = [](const std::string&) {
    return platform::MachineName();
  };
  return fn;
}

void queueRelease(const Context& ctx, work::IssueMirror& mirror, std::string_view task,
                  const work::IssueClaim& claim, bool assigned) {
  if (Status s = mirror.QueueClaimRelease(WithoutCancel(ctx), task, claim, assigned); !s)
    Log(fmt::format("work: queueing the release of {}'s claim: {}", task, s.error().text()));
}

Error unconfirmed(const Context& ctx, work::IssueMirror& mirror, std::string_view task, Time polledAt,
                  const Error& cause) {
  return claimUnconfirmedWords(ctx, mirror, task, polledAt, outputs::SafeForgeError(cause));
}

mirroredClaim claimMirrored(const Context& ctx, const std::string& state_dir, work::Store& store,
                            const work::ClaimReq& req) {
  work::IssueMirror* mirror = store.Capabilities().mirror;
  // Without a mirror or a task name there is nothing to confirm, and the store's own Claim gives
  // the answer.
  if (mirror == nullptr) return {};
  const std::string task(TrimSpace(req.Task));
  if (task.empty()) return {};
  // Its text promises that nothing was sent to GitHub, so it may be used only before the first
  // GitHub write below.
  auto readRefusal = [&task](const Error& err) {
    return claimRefused(MakeRefusal(fmt::format("{} was not claimed: Kesh could not read its record here ({}). "
                                                "Nothing was sent to GitHub; try again in a moment.",
                                                task, err.text()),
                                    task));
  };

  Result<std::optional<work::IssueLink>> link = mirror->IssueOf(ctx, task);
  if (!link) return readRefusal(link.error());
  if (!*link) return {};
  const work::IssueLink& issue = **link;

  work::TaskDetail detail;
  if (Status got = store.Get(ctx, task, detail); !got) return readRefusal(got.error());
  // A session that already has an open attempt goes straight to the store, so repeating a claim
  // posts no second comment.
  for (const work::Attempt& a : detail.Attempts)
    if (!a.EndedAt && a.Session == req.Session) return {};

  Result<std::optional<work::MirrorRepo>> sw = mirror->MirrorRepo(ctx, detail.Task.Repository);
  if (!sw) return readRefusal(sw.error());
  // The issue must lie in the repository that the mirror targets now; a link left from another
  // target does not count as mirrored.
  const bool mirrored = *sw && (*sw)->Store == "github" && (*sw)->FileReason.empty() &&
                        work::RepositoryKey((*sw)->TargetKey) == work::RepositoryKey(issue.Key);
  if (!mirrored) {
    Result<std::string> gone = mirror->UnmirroredRefusal(ctx, task);
    if (!gone) return readRefusal(gone.error());
    // A non-empty text refuses the claim here, while an empty one lets the store claim the task as
    // an ordinary one.
    if (!gone->empty()) return claimRefused(MakeRefusal(*gone, task));
    return {};
  }
  const Time polledAt = (*sw)->PolledAt;

  // Tasks that are not ready, belong to another agent, are parked or are reserved for another
  // session are left to the store before any comment is posted for them.
  if (detail.Task.State != "ready" || !EqualFold(detail.Task.Assignment, TrimSpace(req.Agent)) ||
      issue.LabelState == "parked")
    return {};
  if (!detail.Task.ReservedFor.empty() && detail.Task.ReservedFor != req.Session) return {};

  auto [gh, cancelGitHub] = WithTimeout(ctx, kClaimGitHubDeadline);
  // Cancels the deadline context on every return below, early or late.
  struct claimCancelOnExit {
    CancelFunc& cancel;
    ~claimCancelOnExit() { cancel(); }
  } cancelOnExit{cancelGitHub};
  // After GitHub has been written to, the local records must follow even if the caller goes away.
  const Context bookkeeping = WithoutCancel(ctx);
  const std::string& repo = issue.Key;
  const int64_t number = issue.Number;
  auto fail = [&](const Error& cause) { return claimRefused(unconfirmed(ctx, *mirror, task, polledAt, cause)); };

  Result<std::string> login = outputs::ViewerLogin()(gh);
  if (!login) return fail(login.error());

  work::IssueClaim me;
  // The machine id tells apart two machines that share one login; the name is only for people to
  // read.
  me.Machine = machineIDOf() ? machineIDOf()(state_dir) : std::string();
  me.Login = *login;
  me.Name = machineNameOf() ? machineNameOf()(state_dir) : std::string();
  if (Status s = mirror->RecordMirrorIdentity(bookkeeping, me.Machine, me.Login, Now()); !s)
    Log(fmt::format("work: recording this machine's GitHub identity: {}", s.error().text()));

  // The first line is the form ParseClaimLine reads back from other machines' comments; the second
  // is for people.
  const std::string body =
      work::ClaimLine(me, false) + "\n" + fmt::format("Taken by {} on {}.", ToLower(TrimSpace(req.Agent)), me.Name);
  Result<int64_t> posted = outputs::CommentIssue()(gh, repo, number, body);
  if (!posted) return fail(posted.error());
  me.CommentID = *posted;

  auto release = [&](bool assigned) { queueRelease(ctx, *mirror, task, me, assigned); };
  // Listing must come after posting. If two machines post comments 41 and 42 and each then reads,
  // the one with 42 sees 41 and gives way; reading first could show both an empty issue.
  outputs::CommentList listed = outputs::ListComments()(gh, repo, number);
  if (!listed.status) {
    release(false);
    return fail(listed.status.error());
  }
  Result<std::vector<std::string>> assignees = outputs::IssueAssignees()(gh, repo, number);
  if (!assignees) {
    release(false);
    return fail(assignees.error());
  }

  const work::StandingResult standing =
      work::StandingClaim(listed.comments, *assignees, {me.CommentID, kClaimRaceWindow, me.Machine});
  if (!standing.Found) {
    release(false);
    // A full list may end before this claim's comment. Trying again would not shorten it, so this
    // refusal suggests other work instead.
    if (static_cast<int64_t>(listed.comments.size()) >= outputs::kListCommentsCap)
      return claimRefused(MakeRefusal(
          fmt::format("{} was not claimed: its GitHub issue #{} has more than {} comments, more than Kesh reads, so "
                      "Kesh cannot see whose claim came first. Nothing was claimed here; take other work, or ask a "
                      "person to close the issue and file it anew.",
                      task, number, outputs::kListCommentsCap),
          task));
    return claimRefused(
        claimUnconfirmedWords(ctx, *mirror, task, polledAt, "GitHub did not show the claim comment it took"));
  }

  if (standing.Claim.CommentID != me.CommentID) {
    // Another claim came first.
    if (Status s = outputs::DeleteComment()(gh, repo, me.CommentID); !s) {
      Log(fmt::format("work: deleting {}'s losing claim comment {}: {}", task, me.CommentID,
                      outputs::SafeForgeError(s.error())));
      // Queued only when the delete failed; after a successful delete nothing is left to undo, as
      // no assignee or label has been set yet.
      release(false);
    }
    wire::TakenBy holder;
    holder.logins = {standing.Claim.Login};
    holder.mac = standing.Claim.Name;
    // The same login on a different machine gets its own wording, since the holder is then the
    // caller's own account elsewhere.
    holder.own_other_mac = EqualFold(standing.Claim.Login, me.Login) && standing.Claim.Machine != me.Machine;
    return claimRefused(MakeRefusal(work::Sentence(holder, task) +
                                        " Its claim on GitHub came first; nothing was claimed here — call `work "
                                        "available`.",
                                    task));
  }

  // This machine holds the claim on GitHub.
  for (const outputs::IssueComment& c : listed.comments) {
    // Leaves this claim's comment and later ones alone: with 42 as ours, only comments up to 41
    // can be released.
    if (c.ID >= me.CommentID) continue;
    std::optional<work::ParsedClaim> p = work::ParseClaimLine(c.Body);
    // The login must match both inside the claim line and as the comment's author, so a line in
    // someone else's comment that names this login is not edited.
    if (!p || p->Released || !EqualFold(p->Claim.Login, me.Login) || !EqualFold(c.Author, me.Login)) continue;
    if (Status s = outputs::EditComment()(gh, repo, c.ID, work::ClaimLine(p->Claim, true) +
                                                                std::string(kReleasedByLaterClaim));
        !s) {
      release(false);
      return fail(s.error());
    }
  }
  // Taken from the list read before the assignment, so it is true only when this claim adds the
  // login; an assignment that was already there is not reported as ours to undo. It is set before
  // the call because a failed call may still have taken effect.
  const bool assigned = !claimLoginAmong(*assignees, me.Login);
  if (Status s = outputs::AddAssignees()(gh, repo, number, {me.Login}); !s) {
    release(assigned);
    return fail(s.error());
  }
  // GitHub can accept the request and still leave out a login that may not be assigned, so the
  // list is read back.
  Result<std::vector<std::string>> kept = outputs::IssueAssignees()(gh, repo, number);
  if (!kept) {
    release(assigned);
    return fail(kept.error());
  }
  if (!claimLoginAmong(*kept, me.Login)) {
    release(assigned);
    return claimRefused(claimUnconfirmedWords(
        ctx, *mirror, task, polledAt, fmt::format("GitHub did not keep {} as the assignee of #{}", me.Login, number)));
  }
  if (Status s = outputs::AddLabels()(gh, repo, number, {std::string(kInProgressLabel)}); !s) {
    release(assigned);
    return fail(s.error());
  }
  // The deadline may pass after the last call has succeeded; a late claim is given up here, before
  // the store records it.
  if (Status late = gh.Err(); !late) {
    release(assigned);
    return fail(late.error());
  }

  Result<work::Claimed> claimed = store.Claim(bookkeeping, req);
  if (!claimed) {
    // The store can still refuse, for instance if the task changed meanwhile. Its own words are
    // returned, and what was written on GitHub is queued to be undone.
    release(assigned);
    return claimRefused(claimed.error());
  }
  // The claim already stands in both places, so a failure here is logged and success is still
  // returned.
  if (Status s = mirror->SetIssueClaim(bookkeeping, task, me); !s)
    Log(fmt::format("work: recording {}'s claim: {}", task, s.error().text()));
  mirroredClaim out;
  out.handled = true;
  out.claimed = std::move(*claimed);
  return out;
}

}  // namespace kesh::worktool
