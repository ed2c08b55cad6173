#include "issuesync/on_issue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "issuesync/create.h"
#include "issuesync/testdata/send_world.h"

namespace kesh::issuesync {
namespace {

using testdata::SendRepo;

class OnIssueTest : public testdata::SendWorld {
 public:
  void SetUp() override {
    SendWorld::SetUp();
    web = SendRepo("web");
    On(web);
  }
  // Compares the exact spelling, unlike the sender, which ignores case.
  bool HasLabel(const std::string& repo, int64_t n, const std::string& label) {
    const auto labels = writes.Issue(repo, n).labels;
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  work::TaskDetail Detail(const std::string& task) {
    // The helpers and tests here reset lease before they call the store directly; new ones should
    // keep that order.
    lease.reset();
    work::TaskDetail td;
    Status s = store->Get(Context::Background(), task, td);
    EXPECT_TRUE(s) << s.error().text();
    return td;
  }
  // The words a rewrite wants for the task: its title, and its body with the
  // marker its create filed.
  std::pair<std::string, std::string> Wanted(const std::string& task) {
    lease.reset();
    auto marker = store->Capabilities().mirror->FiledMarker(Context::Background(), task);
    EXPECT_TRUE(marker && marker->second);
    const work::TaskDetail td = Detail(task);
    // Composed the same way as the sender's own wanted words, so a change to one has to be made in
    // the other or the rewrite tests compare unlike bodies.
    return {td.Task.Title, issueBody(td, work::TaskMarker(marker ? marker->first : "", td.Task.Repository))};
  }
  // Plants the words the link believes were last sent. They are stamped an hour back, so an edit
  // planted at now is the later one.
  void Words(const std::string& task, int64_t n, const std::string& title, const std::string& body) {
    lease.reset();
    Status s = store->Capabilities().mirror->RecordSentWords(Context::Background(), task, n, title, body, now - kHour);
    ASSERT_TRUE(s) << s.error().text();
  }
  work::IssueLink LinkOf(const std::string& task) {
    lease.reset();
    auto l = store->Capabilities().mirror->IssueOf(Context::Background(), task);
    EXPECT_TRUE(l && l->has_value());
    // A task without a link yields an empty one, so the test fails on its expectations and does
    // not read through an empty optional.
    return l && l->has_value() ? **l : work::IssueLink{};
  }
  // Parks a row through the store's own failure call, where the last argument asks for parking.
  // The row's done_at stays null, which is how the tests below tell parked from done.
  void Park(int64_t id) {
    lease.reset();
    auto p = store->Capabilities().mirror->OutboxFailed(Context::Background(), id, "planted", now, true);
    ASSERT_TRUE(p && *p);
  }

  std::string web;
};

TEST_F(OnIssueTest, AFinishedTaskCommentsOnceThenClosesTheCloseWaitingForItsComment) {
  const std::string task = Linked("k1", web, 5);
  Claim(task, web);
  lease.reset();
  ASSERT_TRUE(store->Complete(Context::Background(), work::CompleteReq{task, "ses_a", {"a.md", "b.md"}, "merged", {}}));
  // Cuts the key out of a printed row: from "comment comment|t1|e4 0 due" it skips the operation
  // and a space, 8 characters, and reads up to the next space, giving "comment|t1|e4".
  auto keyOf = [&](const std::string& op) {
    for (const std::string& r : Rows(task)) {
      if (r.starts_with(op + " " + op + "|" + task + "|e")) return r.substr(op.size() + 1, r.find(' ', op.size() + 1) - op.size() - 1);
    }
    return std::string();
  };
  const std::string comment = keyOf("comment"), close = keyOf("close");
  ASSERT_FALSE(comment.empty()) << Join(Rows(task), "\n");
  // The close finds the comment it waits for through this shared ending, so the two keys must
  // differ only in their prefix.
  ASSERT_EQ(close, "close|" + comment.substr(std::string("comment|").size()));

  // The comment's first write fails after its listing.
  auto real = outputs::CommentIssue();
  int failures = 1;
  // The hook is shared by all callers and this replacement refers to local variables, so it must
  // be put back before the test returns. Up to that point only EXPECT is used, since a failing
  // ASSERT would leave early.
  outputs::CommentIssue() = [&](outputs::Ctx c, outputs::Repo r, int64_t n, const std::string& b) -> Result<int64_t> {
    if (failures-- > 0) return Fail(Error("gh: CommentIssue: HTTP 502: Bad Gateway"));
    return real(c, r, n, b);
  };
  (void)Step(10);
  EXPECT_EQ(LogsOf("issues: " + comment + " failed (try 1): ").size(), 1u) << Join(host->logs, "\n");
  EXPECT_EQ(writes.Issue(web, 5).state, "open") << "the close waits for its comment";
  const auto waiting = Rows(task);
  // Waiting is not a failure: the close still shows 0 tries.
  EXPECT_NE(std::find(waiting.begin(), waiting.end(), "close " + close + " 0 due"), waiting.end())
      << Join(waiting, "\n");

  // Two more rounds, two minutes apart, give the retried comment and the close time to go out.
  // Which round sends which is left open; only the end state is checked.
  now += 2 * kMinute;
  (void)Step(10);
  now += 2 * kMinute;
  (void)Step(10);
  outputs::CommentIssue() = real;
  const auto comments = github.Issue(web, 5).comments;
  // Two tries were made, yet the issue carries one comment.
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_NE(comments[0].Body.find("merged"), std::string::npos) << comments[0].Body;
  EXPECT_NE(comments[0].Body.find("Outputs:"), std::string::npos) << comments[0].Body;
  EXPECT_NE(comments[0].Body.find(comment), std::string::npos) << "the send marker names the row";
  const testdata::WrittenIssue closed = writes.Issue(web, 5);
  EXPECT_EQ(closed.state, "closed");
  EXPECT_EQ(closed.stateReason, "completed");
  for (const std::string& r : Rows(task)) {
    if (r.starts_with("comment ") || r.starts_with("close ")) {
      EXPECT_TRUE(r.ends_with(" done")) << r;
    }
  }
}

TEST_F(OnIssueTest, ACloseSetsItsReason) {
  // The payload's reason against the one GitHub ends up with. A duplicate without a number and an
  // unknown reason both become not_planned; only a duplicate with a number uses the other call.
  struct Case {
    const char* payload;
    const char* state_reason;
    int64_t duplicate_of;
    const char* call;
  } cases[] = {
      {R"({})", "completed", 0, "EditIssue"},
      {R"({"state_reason":"completed"})", "completed", 0, "EditIssue"},
      {R"({"state_reason":"not_planned"})", "not_planned", 0, "EditIssue"},
      {R"({"state_reason":"duplicate"})", "not_planned", 0, "EditIssue"},
      {R"({"state_reason":"duplicate","duplicate_of":7})", "duplicate", 7, "CloseAsDuplicate"},
      {R"({"state_reason":"abandoned"})", "not_planned", 0, "EditIssue"},
  };
  int64_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    ++n;
    const std::string task = Linked("k" + std::to_string(n), web, n);
    // No comment row ends in this key, so the close has nothing to wait for and goes out in the
    // first step.
    Queue(task, web, "close", c.payload, "close|" + task + "|x");
    writes.ClearCalls();
    const auto [sent, left] = Step(5);
    EXPECT_TRUE(sent);
    // One call out of a budget of 5: these payloads hold no comment text.
    EXPECT_EQ(left, 4);
    EXPECT_EQ(writes.Calls(), (std::vector<std::string>{c.call}));
    const testdata::WrittenIssue got = writes.Issue(web, n);
    EXPECT_EQ(got.state, "closed");
    EXPECT_EQ(got.stateReason, c.state_reason);
    EXPECT_EQ(got.duplicateOf, c.duplicate_of);
  }
}

TEST_F(OnIssueTest, EveryCallAddressesTheRepositoryTheIssueIsIn) {
  const std::string tracker = SendRepo("tracker");
  const std::string task = FileFor("k1", web);
  // Marks the rows that filing queued as done, so no create is sent and the link can be planted by
  // hand. The task is filed under web, but its issue is number 9 in tracker.
  Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE task_id = '{}'", work::stamp(now), task));
  lease.reset();
  work::IssueLink link;
  link.Key = tracker;
  link.Number = 9;
  link.State = "open";
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(Context::Background(), task, link));
  Queue(task, web, "close", "{}", "close|" + task + "|x");
  (void)Step(5);
  EXPECT_EQ(writes.Issue(tracker, 9).state, "closed");
}

TEST_F(OnIssueTest, ATaskWithNoIssueYetWaitsAndCostsNothing) {
  const std::string task = FileFor("k1", web);
  Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE task_id = '{}'", work::stamp(now), task));
  Queue(task, web, "close", "{}", "close|" + task + "|x");
  // Nothing sent and the whole budget of 5 left. The row keeps 0 tries, so a task can wait for its
  // create as long as it needs.
  EXPECT_EQ(Step(5), (std::pair<bool, int64_t>{false, 5}));
  EXPECT_EQ(Rows(task).back(), "close close|" + task + "|x 0 due");
  EXPECT_TRUE(writes.Calls().empty());
  EXPECT_TRUE(host->logs.empty());
}

TEST_F(OnIssueTest, ACommentWithNothingToSayIsDoneWithoutACall) {
  const std::string task = Linked("k1", web, 5);
  Queue(task, web, "comment", "{}", "comment|" + task + "|e1");
  // The row counts as sent although the budget is untouched, because an empty comment ends before
  // any call.
  EXPECT_EQ(Step(5), (std::pair<bool, int64_t>{true, 5}));
  EXPECT_TRUE(github.Calls().empty());
  EXPECT_EQ(Rows(task).back(), "comment comment|" + task + "|e1 0 done");
}

TEST_F(OnIssueTest, AHeldTasksLabelsCarryInProgress) {
  const std::string task = Linked("k1", web, 5);
  Claim(task, web);
  // The additions are trimmed first: " kesh " matches a label already wanted, the empty one is
  // dropped, and Docs keeps its capital. The in-progress label comes from the live claim, not from
  // the payload.
  Queue(task, web, "labels", R"({"add":[" kesh ","Docs",""]})", "labels|" + task + "|5|x");
  (void)Step(10);
  EXPECT_TRUE(HasLabel(web, 5, "kesh:in-progress"));
  EXPECT_TRUE(HasLabel(web, 5, "agent:builder"));
  EXPECT_TRUE(HasLabel(web, 5, "Docs"));
  EXPECT_EQ(Rows(task).back(), "labels labels|" + task + "|5|x 0 done");
}

TEST_F(OnIssueTest, AParkedLinkGetsNoAgentLabelAndTakesNoParkedRemovals) {
  const std::string task = Linked("k1", web, 5);
  const int64_t old = Queue(task, web, "labels", R"({"remove":["agent:x"]})", "labels|" + task + "|5|old");
  Park(old);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(Context::Background(), task, "parked"));
  // Both agent labels are dropped, the second in spite of its capitals, and only docs joins the
  // labels derived from the task.
  Queue(task, web, "labels", R"({"add":["agent:builder","AGENT:other","docs"]})", "labels|" + task + "|5|new");
  (void)Step(10);
  const auto labels = writes.Issue(web, 5).labels;
  EXPECT_EQ(labels, (std::vector<std::string>{"kesh", "repo:web", "docs"}));
  for (const std::string& c : writes.Calls()) EXPECT_FALSE(c.starts_with("RemoveLabel")) << c;
  EXPECT_EQ(Rows(task).back(), "labels labels|" + task + "|5|new 0 done");
  // The old removal was neither tried nor settled, so a write after the link leaves the parked
  // state can still pick it up.
  EXPECT_EQ(Strings(fmt::format("SELECT CASE WHEN done_at IS NULL THEN 'parked' ELSE 'done' END FROM issue_outbox "
                                "WHERE id = {}",
                                old)),
            (std::vector<std::string>{"parked"}));
}

TEST_F(OnIssueTest, ARemovalAskedForThatFailsCountsATry) {
  const std::string task = Linked("k1", web, 5);
  writes.Put(web, 5, {.labels = {"kesh", "agent:old"}});
  // The failure is planted under the spelling the payload uses, because the sender passes the
  // label on as written, not as the issue spells it.
  writes.Fail("RemoveLabel:Agent:Old", Error("gh: RemoveLabel: HTTP 502: Bad Gateway"));
  const std::string key = "labels|" + task + "|5|x";
  Queue(task, web, "labels", R"({"remove":["Agent:Old"]})", key);
  (void)Step(10);
  EXPECT_EQ(Rows(task).back(), "labels " + key + " 1 due");
  EXPECT_EQ(LogsOf("issues: " + key + " failed (try 1): ").size(), 1u) << Join(host->logs, "\n");
}

TEST_F(OnIssueTest, AStaleRemovalAParkedSendLeftIsLoggedAndTheParkedSendWaitsForTheNextWrite) {
  const std::string task = Linked("k1", web, 5);
  writes.Put(web, 5, {.labels = {"kesh", "agent:x"}});
  const int64_t old = Queue(task, web, "labels", R"({"remove":["agent:x"]})", "labels|" + task + "|5|old");
  Park(old);
  // Fails one time only, so the second labels write below gets through.
  writes.Fail("RemoveLabel:agent:x", Error("gh: RemoveLabel: HTTP 502: Bad Gateway"), 1);
  Queue(task, web, "labels", R"({"add":["kesh"]})", "labels|" + task + "|5|a");
  (void)Step(10);
  EXPECT_EQ(LogsOf("issues: " + task + ": removing the stale agent:x a parked send left: ").size(), 1u)
      << Join(host->logs, "\n");
  // The stale removal failed, but this row did not ask for it and is done at its first try.
  EXPECT_EQ(Rows(task).back(), "labels labels|" + task + "|5|a 0 done");
  const std::string parkedState =
      fmt::format("SELECT CASE WHEN done_at IS NULL THEN 'parked' ELSE 'done' END FROM issue_outbox WHERE id = {}", old);
  EXPECT_EQ(Strings(parkedState), (std::vector<std::string>{"parked"}));

  // The next labels write takes it off and settles the parked one.
  Queue(task, web, "labels", R"({"add":["kesh"]})", "labels|" + task + "|5|b");
  (void)Step(10);
  EXPECT_FALSE(HasLabel(web, 5, "agent:x"));
  EXPECT_EQ(Strings(parkedState), (std::vector<std::string>{"done"}));
}

TEST_F(OnIssueTest, ARewriteCostsOnlyWhatItMustAndNeverOverwritesAnEditMadeOnGitHub) {
  // Each row pairs what the link recorded with what GitHub shows, and lists the exact calls that
  // should cost. When both hold the old words nobody edited the issue, so it is read once and
  // rewritten. The table does not cover an edit made on GitHub; the next test does.
  struct Case {
    const char* name;
    bool linkKnowsWanted;  // the link's words are the wanted ones
    bool githubShowsWanted;
    std::vector<std::string> calls;
  } cases[] = {
      {"words as last written", true, true, {}},
      {"words GitHub already shows", false, true, {"ReadIssue"}},
      {"words changed here", false, false, {"ReadIssue", "RewordIssue"}},
  };
  int64_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string task = Linked("k" + std::to_string(n), web, n);
    const auto [title, body] = Wanted(task);
    if (c.linkKnowsWanted) {
      Words(task, n, title, body);
    } else {
      Words(task, n, "Old title", "old body");
    }
    writes.Put(web, n, c.githubShowsWanted ? testdata::WrittenIssue{.title = title, .body = body}
                                           : testdata::WrittenIssue{.title = "Old title", .body = "old body"});
    Queue(task, web, "reword", "{}", "reword|" + task + "|e1");
    writes.ClearCalls();
    EXPECT_TRUE(Step(5).first);
    EXPECT_EQ(writes.Calls(), c.calls);
    EXPECT_EQ(writes.Issue(web, n).title, title);
    const work::IssueLink link = LinkOf(task);
    EXPECT_EQ(link.WordsTitle, title);
    EXPECT_EQ(link.WordsBody, body);
  }
}

TEST_F(OnIssueTest, WordsEditedOnGitHubAreTakenIntoTheTaskFirst) {
  const std::string task = Linked("k1", web, 5);
  Words(task, 5, "Old title", "old body");
  // GitHub shows words that are neither the recorded ones nor the task's, which the sender takes
  // as an edit. The new title must end up in the task, the issue and the link alike.
  writes.Put(web, 5, {.title = "Edited on GitHub", .body = "Someone rewrote this.", .updatedAt = now});
  Queue(task, web, "reword", "{}", "reword|" + task + "|e1");
  (void)Step(5);
  EXPECT_EQ(Detail(task).Task.Title, "Edited on GitHub");
  EXPECT_EQ(writes.Issue(web, 5).title, "Edited on GitHub");
  const work::IssueLink link = LinkOf(task);
  EXPECT_EQ(link.WordsTitle, "Edited on GitHub");
  EXPECT_EQ(Rows(task).back(), "reword reword|" + task + "|e1 0 done");
}

// Three conditions that end a rewrite before GitHub is asked. The link is created with old words
// that differ from the task's, so equal words cannot be what stops it; the planted condition has
// to be.
TEST_F(OnIssueTest, ARewriteThatNeedsNoCall) {
  struct Case {
    const char* name;
    std::function<void(const std::string& task)> plant;
  } cases[] = {
      {"a completed task",
       [&](const std::string& task) { Run(fmt::format("UPDATE tasks SET state = 'completed' WHERE id = '{}'", task)); }},
      {"a re-pointed issue",
       [&](const std::string& task) {
         Run(fmt::format("UPDATE task_issue SET superseded_by = 99 WHERE task_id = '{}'", task));
       }},
      {"no filed marker",
       [&](const std::string& task) { Run(fmt::format("DELETE FROM issue_outbox WHERE task_id = '{}'", task)); }},
  };
  int64_t n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string task = Linked("k" + std::to_string(n), web, n, "Old title", "old body");
    c.plant(task);
    Queue(task, web, "reword", "{}", "reword|" + task + "|e1");
    writes.ClearCalls();
    EXPECT_EQ(Step(5), (std::pair<bool, int64_t>{true, 5}));
    EXPECT_TRUE(writes.Calls().empty());
  }
}

TEST_F(OnIssueTest, AnIssueGitHubCannotShowIsAFailedRewrite) {
  const std::string task = Linked("k1", web, 5, "Old title", "old body");
  // The link still names issue 5, but the read finds nothing. That counts as a try, since
  // rewriting blind could erase words nobody has seen.
  writes.Put(web, 5, {.exists = false});
  const int64_t id = Queue(task, web, "reword", "{}", "reword|" + task + "|e1");
  (void)Step(5);
  EXPECT_EQ(Rows(task).back(), "reword reword|" + task + "|e1 1 due");
  EXPECT_EQ(LastError(id), "issue #5 could not be read on GitHub before rewriting it");
}

TEST_F(OnIssueTest, AReleaseUnassignsOnTheLinkedIssue) {
  const std::string task = Linked("k1", web, 5);
  writes.Put(web, 5, {.labels = {"kesh", "kesh:in-progress"}});
  // One row both unassigns the login and takes off the labels it lists.
  Queue(task, web, "unassign", R"({"login":"me","remove":["kesh:in-progress"]})", "unassign|" + task + "|c0");
  EXPECT_TRUE(Step(5).first);
  EXPECT_EQ(writes.Unassigned(web, 5), (std::vector<std::string>{"me"}));
  EXPECT_FALSE(HasLabel(web, 5, "kesh:in-progress"));
}

}  // namespace
}  // namespace kesh::issuesync
