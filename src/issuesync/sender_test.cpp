#include "issuesync/sender.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "forge/gh_run.h"
#include "issuesync/pass.h"
#include "issuesync/testdata/send_world.h"
#include "supervise/errors.h"

namespace kesh::issuesync {
namespace {

using testdata::SendRepo;

class SenderTest : public testdata::SendWorld {};

// A budget of 0 or less stops the loop over repositories before its first outbox read, so the
// value comes back as given, even -2. The queued close proves that there was something to send.
TEST_F(SenderTest, ABudgetOfZeroReadsNoRowsAndKeepsIt) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "close", R"({"state_reason":"completed"})", "close|" + task + "|x");
  for (int64_t budget : {0, -2}) {
    SCOPED_TRACE(budget);
    EXPECT_EQ(Step(budget), (std::pair<bool, int64_t>{false, budget}));
  }
  EXPECT_EQ(mirror->calls["DueOutbox"], 0);
  EXPECT_TRUE(writes.Calls().empty());
}

// The switches are read before any outbox, so a failure there returns early with the full budget
// of 3 and no DueOutbox call.
TEST_F(SenderTest, UnreadableSwitchesSendNothingAndKeepTheBudget) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "close", R"({"state_reason":"completed"})", "close|" + task + "|x");
  mirror->failSwitches = true;
  EXPECT_EQ(Step(3), (std::pair<bool, int64_t>{false, 3}));
  EXPECT_TRUE(Logged("issues: reading repositories for labels: work: reading the mirror switches: planted"));
  EXPECT_EQ(mirror->calls["DueOutbox"], 0);
}

// Decoding fails before a handler is chosen, so no call is made and the budget stays at 3. The row
// is parked with its tries still at 0, because the store is told to park it rather than to count
// towards the limit.
TEST_F(SenderTest, AnUnreadablePayloadParksAtOnceWithOneLine) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  const int64_t id = Queue(task, web, "close", "{not json", "close|" + task + "|x");
  EXPECT_EQ(Step(3), (std::pair<bool, int64_t>{false, 3}));
  EXPECT_TRUE(writes.Calls().empty());
  EXPECT_EQ(Rows(task).back(), "close close|" + task + "|x 0 parked");
  EXPECT_TRUE(LastError(id).starts_with("the queued payload could not be read: ")) << LastError(id);
  const auto parked = LogsOf("issues: close|" + task + "|x parked: the queued payload could not be read: ");
  EXPECT_EQ(parked.size(), 1u);
  EXPECT_TRUE(Logged("issues: " + task + ": a send is parked; Health shows it"));
  EXPECT_EQ(host->marked, (std::vector<std::string>{"work"}));
}

// Both ops fall through to sendWait, which records and logs nothing. Only the last two rows are
// compared, since the task may hold earlier ones.
TEST_F(SenderTest, AssignAndEditRowsStayDueUntouchedAndUnlogged) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "assign", "{}", "assign|" + task);
  Queue(task, web, "edit", "{}", "edit|" + task);
  const size_t logs = host->logs.size();
  EXPECT_EQ(Step(3), (std::pair<bool, int64_t>{false, 3}));
  EXPECT_EQ(host->logs.size(), logs);
  EXPECT_TRUE(writes.Calls().empty());
  const auto rows = Rows(task);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 2, rows.end()),
            (std::vector<std::string>{"assign assign|" + task + " 0 due", "edit edit|" + task + " 0 due"}));
}

// With no gh on the PATH the first create cannot start, and that failure ends the whole step. One
// log line and one DueOutbox call show that the second repository was not tried, and both rows
// keep 0 tries.
TEST_F(SenderTest, ACreateWithGhMissingIsNotCountedAndEndsTheStep) {
  const std::string a = SendRepo("a"), b = SendRepo("b");
  On(a);
  On(b);
  const std::string ta = FileFor("k1", a), tb = FileFor("k2", b);
  env.SetPath({env.Folder("no-gh-here")});
  outputs::ResetLastGHForTests();
  EXPECT_EQ(Step(3).first, false);
  ASSERT_EQ(Rows(ta).size(), 1u);
  EXPECT_TRUE(Rows(ta)[0].ends_with(" 0 due")) << Rows(ta)[0];
  EXPECT_TRUE(Rows(tb)[0].ends_with(" 0 due")) << Rows(tb)[0];
  const auto lines = LogsOf("issues: create|");
  ASSERT_EQ(lines.size(), 1u) << Join(host->logs, "\n");
  EXPECT_NE(lines[0].find(": not sent, still due: "), std::string::npos) << lines[0];
  EXPECT_EQ(mirror->calls["DueOutbox"], 1) << "the step ended before the second repository";
  EXPECT_EQ(mirror->calls["OutboxFailed"], 0);
}

// The planted failure comes after GitHub has been reached, so it counts as a try instead of
// leaving the row unsent. The first failure gives 1 try and marks no topic, because a topic is
// marked only when the row parks. Setting tries to 7 and next_at to now makes the row due again,
// so the next failure is the eighth and parks it.
TEST_F(SenderTest, ACommentFailingAfterItsListingCountsATryAndParksOnTheLastOne) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  const std::string key = "comment|" + task + "|e1";
  const int64_t id = Queue(task, web, "comment", R"({"text":"Half way."})", key);
  github.Fail("CommentIssue");
  (void)Step(5);
  EXPECT_EQ(Rows(task).back(), "comment " + key + " 1 due");
  const auto failed = LogsOf("issues: " + key + " failed (try 1): ");
  ASSERT_EQ(failed.size(), 1u) << Join(host->logs, "\n");
  EXPECT_EQ(failed[0], "issues: " + key + " failed (try 1): " + LastError(id));
  EXPECT_TRUE(host->marked.empty());

  // The store's eighth try parks it.
  Run(fmt::format("UPDATE issue_outbox SET tries = 7, next_at = '{}' WHERE id = {}", work::stamp(now), id));
  (void)Step(5);
  EXPECT_EQ(Rows(task).back(), "comment " + key + " 8 parked");
  EXPECT_EQ(LogsOf("issues: " + key + " failed (try 8): ").size(), 1u);
  EXPECT_TRUE(Logged("issues: " + task + ": a send is parked; Health shows it"));
  EXPECT_EQ(host->marked, (std::vector<std::string>{"work"}));
}

// The third field of the switch, its target, is empty. The sender keeps no memory of having said
// so, hence two steps give two lines.
TEST_F(SenderTest, AnEmptyTargetIsToldOnEveryPass) {
  const std::string web = SendRepo("web");
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), now, {web, "github", "", "", "/src/x"}));
  const std::string line = "issues: " + web + ": not sent, still due: mirror target is empty";
  (void)Step(3);
  (void)Step(3);
  EXPECT_EQ(LogsOf(line).size(), 2u);
}

// Three rows are pending: the create from filing the task, the comment and the labels. One store
// call parks them together, with no try counted and the same refusal text on each. The second step
// finds 0 rows to park and therefore logs nothing.
TEST_F(SenderTest, APublicRepositoryParksItsPendingRowsOnce) {
  const std::string web = SendRepo("web");
  Mirror(web);
  Poll(web, {.GateReason = "public", .GatedAt = now - kMinute});
  const std::string task = FileFor("k1", web);  // its create
  Queue(task, web, "comment", R"({"text":"a"})", "comment|" + task + "|e1");
  Queue(task, web, "labels", R"({"add":["kesh"]})", "labels|" + task + "|0");
  EXPECT_EQ(Step(3), (std::pair<bool, int64_t>{false, 3}));
  EXPECT_EQ(host->logs, (std::vector<std::string>{"issues: " + web + ": 3 sends parked; Health shows them"}));
  EXPECT_EQ(host->marked, (std::vector<std::string>{"work"}));
  for (const std::string& r : Rows(task)) EXPECT_TRUE(r.ends_with(" 0 parked")) << r;
  EXPECT_EQ(Strings("SELECT DISTINCT last_error FROM issue_outbox"),
            (std::vector<std::string>{"GitHub mirroring refused: public repository"}));
  EXPECT_TRUE(writes.Calls().empty());
  EXPECT_TRUE(github.Calls().empty());

  (void)Step(3);
  EXPECT_EQ(host->logs.size(), 1u) << "nothing was left to park";
}

// The budget of 1 minus three calls gives -2, reported as 2 calls past the allowance. The first
// close still ends done, so sent is true. A left of 0 or less then stops the second row of the
// same repository and also the other repository, whose issue 6 stays open.
TEST_F(SenderTest, ABudgetOverrunIsToldOnceAndStopsEveryLaterRow) {
  const std::string a = SendRepo("a"), b = SendRepo("b");
  On(a);
  On(b);
  const std::string ta = Linked("k1", a, 5), tb = Linked("k2", b, 6);
  // A close with words, tried before, lists the comments, writes one and
  // closes: three calls.
  const int64_t first = Queue(ta, a, "close", R"({"text":"Done.","state_reason":"completed"})", "close|" + ta + "|x");
  Run(fmt::format("UPDATE issue_outbox SET started_at = '{}' WHERE id = {}", work::stamp(now - kHour), first));
  Queue(ta, a, "close", R"({"state_reason":"completed"})", "close|" + ta + "|y");
  Queue(tb, b, "close", R"({"state_reason":"completed"})", "close|" + tb + "|x");
  const auto [sent, left] = Step(1);
  EXPECT_TRUE(sent);
  EXPECT_EQ(left, -2);
  EXPECT_EQ(LogsOf("issues: close|" + ta + "|x: ran 2 calls past the pass's allowance; the rest of this pass asks "
                   "GitHub nothing"),
            (std::vector<std::string>{"issues: close|" + ta +
                                      "|x: ran 2 calls past the pass's allowance; the rest of this pass asks GitHub "
                                      "nothing"}));
  EXPECT_EQ(Rows(ta).back(), "close close|" + ta + "|y 0 due");
  EXPECT_EQ(Rows(tb).back(), "close close|" + tb + "|x 0 due");
  EXPECT_EQ(writes.Issue(b, 6).state, "open");
}

// An outcome that the store fails to record is logged and the row stays due. The first close did
// reach GitHub, so the step reports true although the row was not marked.
TEST_F(SenderTest, StoreErrorsWhileRecordingAreLoggedAndTheRowIsTriedAgain) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  const std::string done = "close|" + task + "|x", failing = "close|" + task + "|y";
  Queue(task, web, "close", R"({"state_reason":"completed"})", done);
  mirror->failOutbox = {"OutboxSent"};
  EXPECT_TRUE(Step(5).first);
  EXPECT_TRUE(Logged("issues: marking " + done + " sent: work: marking an outbox row sent: planted"));
  EXPECT_EQ(Rows(task).back(), "close " + done + " 0 due");

  mirror->failOutbox = {"OutboxFailed"};
  // Marks the first row done by hand so that only the new close is due in the second half.
  Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE idempotency_key = '{}'", work::stamp(now), done));
  Queue(task, web, "close", R"({"state_reason":"completed"})", failing);
  writes.Fail("EditIssue", Error("gh: EditIssue: HTTP 502: Bad Gateway"));
  (void)Step(5);
  // The log says try 1 because it is worked out from the row as read, while the stored count stays
  // at 0 because the write failed.
  EXPECT_TRUE(Logged("issues: counting a failed send of " + failing + ": work: counting a failed send: planted"));
  EXPECT_EQ(LogsOf("issues: " + failing + " failed (try 1): ").size(), 1u);
  EXPECT_EQ(Rows(task).back(), "close " + failing + " 0 due");
}

// The deadline error counts a try on the first row and spends one call, taking the budget from 5
// to 4. It also ends the step, so the second repository's close is never attempted and keeps 0
// tries.
TEST_F(SenderTest, AFailureMeaningGitHubCannotBeReachedEndsTheStep) {
  const std::string a = SendRepo("a"), b = SendRepo("b");
  On(a);
  On(b);
  const std::string ta = Linked("k1", a, 5), tb = Linked("k2", b, 6);
  Queue(ta, a, "close", R"({"state_reason":"completed"})", "close|" + ta + "|x");
  Queue(tb, b, "close", R"({"state_reason":"completed"})", "close|" + tb + "|x");
  writes.Fail("EditIssue", Error(kErrDeadlineExceeded));
  const auto [sent, left] = Step(5);
  EXPECT_FALSE(sent);
  EXPECT_EQ(left, 4);
  EXPECT_EQ(Rows(ta).back(), "close close|" + ta + "|x 1 due");
  EXPECT_EQ(Rows(tb).back(), "close close|" + tb + "|x 0 due");
  EXPECT_EQ(writes.Calls(), (std::vector<std::string>{"EditIssue"}));
}

// The not-started error is wrapped, so it has to be found inside the chain. It costs no budget and
// counts no try, and the second close is skipped: EditIssue is called once.
TEST_F(SenderTest, ACallThatNeverRanIsNotCountedAndSkipsTheRepository) {
  const std::string web = SendRepo("web");
  On(web);
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "close", R"({"state_reason":"completed"})", "close|" + task + "|x");
  Queue(task, web, "close", R"({"state_reason":"completed"})", "close|" + task + "|y");
  writes.Fail("EditIssue", Wrap(Error(supervise::kErrNotStarted), "gh: EditIssue"));
  const auto [sent, left] = Step(5);
  EXPECT_FALSE(sent);
  EXPECT_EQ(left, 5) << "a call that never ran costs nothing";
  EXPECT_EQ(LogsOf("issues: close|" + task + "|x: not sent, still due: ").size(), 1u) << Join(host->logs, "\n");
  EXPECT_EQ(writes.Calls(), (std::vector<std::string>{"EditIssue"})) << "the rest of the repository waits";
  const auto rows = Rows(task);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 2, rows.end()),
            (std::vector<std::string>{"close close|" + task + "|x 0 due", "close close|" + task + "|y 0 due"}));
}

}  // namespace
}  // namespace kesh::issuesync

namespace kesh::issuesync {
namespace {

// Goes through PollIssues instead of calling the step directly, to show that the whole pass
// reaches the sender. The poll recorded a minute ago leaves nothing to read, so gh sees no calls
// while the close is still sent.
TEST_F(SenderTest, TheIssuePassSendsWhatIsDue) {
  const std::string web = SendRepo("web");
  On(web);
  Poll(web, {.PolledAt = now - kMinute});
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "close", R"({"state_reason":"completed"})", "close|" + task + "|x");
  lease.reset();
  EXPECT_TRUE(PollIssues(*host, Context::Background(), now, PassSettings{3, 5 * kMinute, ""}));
  EXPECT_EQ(writes.Issue(web, 5).state, "closed");
  EXPECT_EQ(Rows(task).back(), "close close|" + task + "|x 0 done");
  EXPECT_TRUE(gh.Calls().empty()) << "nothing was due to be read";
}

}  // namespace
}  // namespace kesh::issuesync
