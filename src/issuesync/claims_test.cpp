/*
 * Drives outboxSend's create and release against a fake GitHub, with one or two machines that each
 * have their own store. The tests compare what is left on the issue, which forge calls were made,
 * and what the store and the sessions were told. The fixture shares the fake, the context and the
 * clock between machines, so login, machine name and time are set just before the step that needs
 * them. Clearing the call list at the right moment separates set-up calls from the ones under
 * test.
 */
#include "issuesync/claims.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "issuesync/send_context.h"
#include "issuesync/testdata/outbox_fixture.h"
#include "work/mirror/issue_body.h"

namespace kesh::issuesync {
namespace {

using outputs::ghfake::FakeGitHub;
using testdata::kOutboxRepo;
using testdata::OutboxTest;

// Spelled out by hand instead of built with lostClaimWords, so a change of wording shows up here.
// It starts with a blank because it follows another sentence.
const std::string kClosing = " Its claim on GitHub came first, so your claim here ended \u2014 call `work available`.";

// Compares whole entries, so a call recorded with its arguments is not found by its bare name.
bool Has(const std::vector<std::string>& calls, const std::string& name) {
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

// Both cases force the same interleaving by replacing the ListComments hook: a has posted its
// comment but not yet judged the race when b runs from start to end.
TEST_F(OutboxTest, TwoMachinesClaimingWithinAMinuteLeaveTheFirstCommentStanding) {
  struct Case {
    const char* name;
    std::string bobLogin;
    std::string heard;  // after the task id
  } cases[] = {
      {"another person", "bob", " is taken by ann on ann-laptop."},
      {"one login on both", "ann", " is held on your other machine, ann-laptop."},
  };
  // Numbers the machines, and doubles as the expected issue count, since the cases share one
  // repository and add one issue each.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = kOutboxRepo;
    ++i;
    testdata::SendMachine& a = Machine("a" + std::to_string(i));
    testdata::SendMachine& b = Machine("b" + std::to_string(i));
    a.Switch(repo, "");
    b.Switch(repo, "");
    // The same filing on both machines: the same marker.
    const std::string ta = a.File(std::string("shared ") + c.name), tb = b.File(std::string("shared ") + c.name);
    a.ClaimAs(ta, "ses_a");
    b.ClaimAs(tb, "ses_b");
    const work::OutboxRow rowA = a.Row(ta, "create"), rowB = b.Row(tb, "create");

    // Machine b runs its whole create between a's comment and a's check.
    std::vector<std::string> bCalls;
    // Starts as a failure, so the test cannot pass if the hook never runs b.
    Status bDone = Fail(Error("b never ran"));
    outboxSend sb = b.Send(50);
    const outputs::ListCommentsFn listing = outputs::ListComments();
    bool interleaved = false;
    outputs::ListComments() = [&](outputs::Ctx x, outputs::Repo r, int64_t n) {
      // The flag is set before b starts, because b's create lists comments through this same hook
      // and would otherwise enter the block again without end.
      if (!std::exchange(interleaved, true)) {
        FakeGitHub::Acting bob(c.bobLogin);
        Name("bob-desktop");
        // The call list is shared, so everything recorded from this index on, until b returns,
        // belongs to b.
        const size_t before = github.Calls().size();
        reachAnswer got = sb.create(ctx, rowB, Payload(rowB));
        bDone = got.status;
        const std::vector<std::string> all = github.Calls();
        bCalls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // The name is put back before a resumes, because a still has its own claim to judge.
        Name("ann-laptop");
      }
      return listing(x, r, n);
    };
    FakeGitHub::Acting ann("ann");
    github.ClearCalls();
    outboxSend sa = a.Send(50);
    reachAnswer got = sa.create(ctx, rowA, Payload(rowA));
    // Restored before the first ASSERT: a failing one leaves the test, and the hook would then
    // hold references to locals that are gone.
    outputs::ListComments() = listing;

    ASSERT_TRUE(got.status) << got.status.error().text();
    ASSERT_TRUE(bDone) << bDone.error().text();
    ASSERT_EQ(github.Issues(repo).size(), static_cast<size_t>(i)) << "b found a's issue by its marker";
    const int64_t n = github.Issues(repo).back().Number;
    const outputs::ghfake::FakeIssue issue = github.gh.Issue(repo, n);
    ASSERT_EQ(issue.comments.size(), 1u) << "the loser deleted its comment";
    // The id is 0 here as in publishClaim, which builds the text before the comment exists. The
    // send marker follows after an empty line.
    EXPECT_EQ(issue.comments[0].Body,
              claimComment({0, sa.machineID(), "ann", "ann-laptop"}, "builder") + "\n\n" +
                  work::SendMarker(rowA.IdempotencyKey));
    EXPECT_EQ(issue.assignees, std::vector<std::string>{"ann"});
    EXPECT_TRUE(std::is_permutation(issue.labels.begin(), issue.labels.end(),
                                    std::vector<std::string>{"kesh", "agent:builder", "repo:shop", "kesh:in-progress"}
                                        .begin()));

    // The loser assigned and labelled nothing, ended its attempt and told
    // its session.
    EXPECT_TRUE(Has(bCalls, "CommentIssue"));
    EXPECT_TRUE(Has(bCalls, "DeleteComment"));
    EXPECT_FALSE(Has(bCalls, "AddAssignees"));
    EXPECT_FALSE(Has(bCalls, "AddLabels"));
    EXPECT_EQ(b.Query("SELECT outcome FROM attempts WHERE task_id = '" + tb + "'"), "handed_off");
    // The winner's attempt is still open, so losing ended the claim on b's side alone.
    EXPECT_EQ(a.Query("SELECT COUNT(*) FROM attempts WHERE task_id = '" + ta + "' AND ended_at IS NULL"), "1");
    ASSERT_EQ(b.told.size(), 1u);
    EXPECT_EQ(b.told[0].task, tb);
    EXPECT_EQ(b.told[0].session, "ses_b");
    EXPECT_EQ(b.told[0].words, tb + c.heard + kClosing);
    EXPECT_TRUE(a.told.empty());
  }
}

// Carol's claim comment is older than ours but she is never assigned. Such a claim beats ours up
// to and including 60 seconds, the value of kClaimWindow, and at 61 seconds it no longer does.
TEST_F(OutboxTest, AnOlderUnassignedClaimCountsOnlyWithinTheWindow) {
  struct Case {
    Duration after;
    bool lost;
  } cases[] = {{30 * kSecond, true}, {60 * kSecond, true}, {61 * kSecond, false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    testdata::SendMachine& a = Machine("a" + std::to_string(++i));
    a.Switch(kOutboxRepo, "");
    const std::string t = a.File("k" + std::to_string(i));
    const work::OutboxRow row = a.Row(t, "create");
    // Opened with nobody working on it: nothing to claim.
    FakeGitHub::Acting ann("ann");
    outboxSend open = a.Send(50);
    ASSERT_TRUE(open.create(ctx, row, Payload(row)).status);
    const int64_t n = github.Issues(kOutboxRepo).back().Number;

    const Time planted = now;
    // The fake's clock dates the comments: carol's gets the planted time, and ours, posted after
    // the clock moves on, gets that time plus the case's gap.
    github.gh.SetNow(planted);
    github.gh.Post(kOutboxRepo, n, "carol",
                   work::ClaimLine({0, "m_carol", "carol", "carol-mac"}, false) + "\nTaken by builder on carol-mac.");
    github.gh.SetNow(planted + c.after);

    // Linked already: the same create row only publishes the claim.
    a.ClaimAs(t, "ses_a");
    // Leaves only the calls of the second create, so the checks below can show that it neither
    // looked for the issue nor opened another.
    github.ClearCalls();
    outboxSend s = a.Send(50);
    reachAnswer got = s.create(ctx, a.Row(t, "create"), Payload(row));
    ASSERT_TRUE(got.status) << got.status.error().text();
    EXPECT_TRUE(got.reached);
    EXPECT_FALSE(Has(github.Calls(), "AskIssuePage"));
    EXPECT_FALSE(Has(github.Calls(), "CreateIssue"));
    // Only a winner gets as far as assigning itself, so this call tells the two outcomes apart.
    EXPECT_EQ(Has(github.Calls(), "AddAssignees"), !c.lost);
    EXPECT_EQ(a.told.size(), c.lost ? 1u : 0u);
    if (c.lost) {
      EXPECT_EQ(a.told[0].words, t + " is taken by carol on carol-mac." + kClosing);
    }
    // Without this the next case would open its issue at the shifted time.
    github.gh.SetNow(now);
  }
}

// The fake accepts assignments but does not keep them, so each try fails at the read-back, after
// the comment is up. That gives a second try with a comment of its own to find.
TEST_F(OutboxTest, ARetriedClaimWritesNoSecondCommentAndAnAssigneeMustStay) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  a.ClaimAs(t, "ses_a");
  github.gh.DropAssignments();
  FakeGitHub::Acting ann("ann");
  work::OutboxRow row = a.Row(t, "create");
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  // The send failed, yet GitHub was reached: the issue and the comment both exist.
  EXPECT_TRUE(got.reached);
  ASSERT_NE(asSendError(got.status.error()), nullptr) << got.status.error().text();
  EXPECT_EQ(sendErrorWords(got.status.error()), "GitHub did not keep ann as the assignee of #1");
  EXPECT_FALSE(asSendError(got.status.error())->final);

  // Records the failure on the row, which raises its Tries to 1, and the clock then moves two
  // minutes on before the row is read again.
  auto parked = a.store->Capabilities().mirror->OutboxFailed(ctx, row.ID, sendErrorWords(got.status.error()), now, false);
  ASSERT_TRUE(parked);
  now += 2 * kMinute;
  row = a.Row(t, "create");
  ASSERT_EQ(row.Tries, 1);
  github.ClearCalls();
  outboxSend again = a.Send(50);
  got = again.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  // The first ListComments finds the marker, so nothing is posted. The second, with
  // IssueAssignees, settles the race, and the last two calls assign and read back. These six calls
  // take the budget from 50 to 44.
  EXPECT_EQ(github.Calls(), (std::vector<std::string>{"ViewerLogin", "ListComments", "ListComments", "IssueAssignees",
                                                      "AddAssignees", "IssueAssignees"}));
  EXPECT_EQ(again.left, 44);
  EXPECT_EQ(github.gh.Issue(kOutboxRepo, 1).comments.size(), 1u);
}

TEST_F(OutboxTest, AClaimCommentNotListedYetIsRetried) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  a.ClaimAs(t, "ses_a");
  FakeGitHub::Acting ann("ann");
  // The comment is posted but left out of the listing, as when GitHub is slow to show it. Without
  // its id the race cannot be judged, so the send must stop before assigning anyone and be open to
  // a retry.
  github.gh.HideNextComment();
  const work::OutboxRow row = a.Row(t, "create");
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  EXPECT_EQ(sendErrorWords(got.status.error()), "GitHub did not show the claim comment on #1 yet");
  EXPECT_FALSE(asSendError(got.status.error())->final);
  EXPECT_FALSE(Has(github.Calls(), "AddAssignees"));
}

// The claim is lost whether or not the comment can be deleted. The create succeeds, the attempt
// ends, and a queued row carries the clean-up.
TEST_F(OutboxTest, ALoserWhoseCommentWillNotGoQueuesItsRelease) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  const work::OutboxRow row = a.Row(t, "create");
  FakeGitHub::Acting ann("ann");
  outboxSend open = a.Send(50);
  // Opens the issue before the task is claimed, so that carol's comment is the first one on it.
  ASSERT_TRUE(open.create(ctx, row, Payload(row)).status);
  github.gh.Post(kOutboxRepo, 1, "carol", work::ClaimLine({0, "m_carol", "carol", "carol-mac"}, false));
  github.gh.Assign(kOutboxRepo, 1, "carol");
  github.gh.Fail("DeleteComment");
  a.ClaimAs(t, "ses_a");
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, a.Row(t, "create"), Payload(row));
  ASSERT_TRUE(got.status) << got.status.error().text();
  const std::vector<outputs::IssueComment> comments = github.gh.Issue(kOutboxRepo, 1).comments;
  ASSERT_EQ(comments.size(), 2u);
  // Comments are kept in posting order: carol's at index 0, ours at index 1.
  const int64_t ours = comments[1].ID;
  EXPECT_TRUE(std::find(a.host->logs.begin(), a.host->logs.end(),
                        "issues: " + t + ": deleting the losing claim comment " + std::to_string(ours) +
                            ": the forge request failed") != a.host->logs.end());
  // The key holds the comment id, so the queued release is tied to this one comment.
  EXPECT_EQ(a.Query("SELECT idempotency_key FROM issue_outbox WHERE op = 'unassign' AND task_id = '" + t + "'"),
            "unassign|" + t + "|c" + std::to_string(ours));
  EXPECT_EQ(a.Query("SELECT outcome FROM attempts WHERE task_id = '" + t + "'"), "handed_off");
  // Our login was never added, and carol's assignment is untouched.
  EXPECT_EQ(github.gh.Issue(kOutboxRepo, 1).assignees, std::vector<std::string>{"carol"});
}

// Runs release on stored claims in different states and compares the exact calls. The cases cover
// its early returns and both full releases, with the comment present and with it gone.
TEST_F(OutboxTest, AReleaseUndoesOnlyWhatIsStillOurs) {
  struct Case {
    const char* name;
    bool held;
    bool commentExists;
    bool superseded;
    bool commentOnly;
    bool loginGiven;
    std::vector<std::string> calls;  // after the label set-up
  };
  // In the second case the login lookup is spent before the held check ends the release. A
  // superseded or comment-only release stops after EditComment, while a comment that is gone does
  // not stop the assignee and label removal.
  const Case cases[] = {
      {"held here by the same claim", true, true, false, false, true, {}},
      {"held here, login not given", true, true, false, false, false, {"ViewerLogin"}},
      {"superseded", false, true, true, false, true, {"EditComment"}},
      {"comment gone on GitHub", false, false, false, false, true,
       {"EditComment", "RemoveAssignees #1 ann", "RemoveLabel #1 kesh:in-progress"}},
      {"comment only", false, true, false, true, true, {"EditComment"}},
      {"released", false, true, false, false, true,
       {"EditComment", "RemoveAssignees #1 ann", "RemoveLabel #1 kesh:in-progress"}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testdata::SendMachine& a = Machine("m" + std::to_string(++i));
    a.Switch(kOutboxRepo, "");
    const std::string t = a.File("k");
    work::IssueLink link;
    link.Key = kOutboxRepo;
    link.Number = 1;
    link.URL = "https://github.com/acme/shop/issues/1";
    link.State = "open";
    ASSERT_TRUE(a.store->Capabilities().mirror->LinkIssue(ctx, t, link));
    const std::string repo = kOutboxRepo + "-" + std::to_string(i);  // each case its own issue
    // Unless a comment is posted, this stays an id that the issue does not have, so EditComment
    // finds nothing to edit.
    int64_t comment = 5000 + i;
    if (c.commentExists) comment = github.gh.Post(repo, 1, "ann", "<!-- kesh:claim machine=m login=ann -->");
    // For the superseded case the stored id is 100 higher than the one in the payload, so release
    // sees a different claim on the task.
    ASSERT_TRUE(a.store->Capabilities().mirror->SetIssueClaim(ctx, t, {c.superseded ? comment + 100 : comment, "m", "ann", "laptop"}));
    if (c.held) a.ClaimAs(t, "ses_a");

    outboxPayload p;
    p.Login = c.loginGiven ? "ann" : "";
    p.CommentID = comment;
    p.Machine = "m";
    p.Name = "laptop";
    p.CommentOnly = c.commentOnly;
    // The padded label must be trimmed to match, and the empty one skipped, so the two entries
    // lead to a single RemoveLabel call.
    p.Remove = {" kesh:in-progress ", ""};
    work::OutboxRow row;
    row.Task = t;
    FakeGitHub::Acting ann("ann");
    github.ClearCalls();
    outboxSend s = a.Send(50);
    // Points the send at this case's own repository, where its comment was posted.
    s.issueKey = repo;
    Status done = s.release(ctx, row, 1, p);
    ASSERT_TRUE(done) << done.error().text();
    // The two fakes keep their calls apart, so compare them unordered.
    std::vector<std::string> calls = github.Calls(), want = c.calls;
    std::sort(calls.begin(), calls.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(calls, want);
    // Each forge call takes one from the budget of 50, so a full release with three calls leaves
    // 47.
    EXPECT_EQ(s.left, 50 - static_cast<int64_t>(c.calls.size()));
    // The text is checked only where a comment exists and was edited. That leaves out the case
    // without calls, the one that only looked up the login, and the one whose comment is gone.
    if (c.commentExists && !c.calls.empty() && c.calls.back() != "ViewerLogin") {
      const auto comments = github.gh.Issue(repo, 1).comments;
      ASSERT_EQ(comments.size(), 1u);
      EXPECT_EQ(comments[0].Body, "<!-- kesh:claim machine=m login=ann released name=laptop -->\n"
                                  "Released in Kesh \u2014 this task is free to take again.");
    }
  }
}

}  // namespace
}  // namespace kesh::issuesync
