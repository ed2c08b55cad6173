#include "issuesync/comments.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "issuesync/send_context.h"
#include "issuesync/testdata/outbox_fixture.h"
#include "testing/git_repo.h"
#include "work/mirror/issue_body.h"

namespace kesh::issuesync {
namespace {

using testdata::kOutboxRepo;
using testdata::OutboxTest;

class CommentsTest : public OutboxTest {
 public:
  void SetUp() override {
    OutboxTest::SetUp();
    a = &Machine("a");
    a->Switch(kOutboxRepo, "");
    task = a->File("k1");
    github.gh.AddIssue(kOutboxRepo, 5);
  }
  work::OutboxRow CreateRow() { return a->Row(task, "create"); }
  std::vector<outputs::IssueComment> Comments() { return github.gh.Issue(kOutboxRepo, 5).comments; }

  testdata::SendMachine* a = nullptr;
  std::string task;
};

TEST_F(CommentsTest, AFirstTryWritesWithoutListingAndARetryFindsItsMarker) {
  const work::OutboxRow row = CreateRow();
  ASSERT_TRUE(IsZero(row.StartedAt));
  outboxSend s = a->Send(10);
  Status wrote = s.commentOnce(ctx, row, 5, "  Done with the build.");
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"CommentIssue"});
  EXPECT_EQ(s.left, 9);
  ASSERT_EQ(Comments().size(), 1u);
  EXPECT_EQ(Comments()[0].Body, "  Done with the build.\n\n<!-- kesh:send key=" + row.IdempotencyKey + " -->");

  // The row is marked started before the write, so a retry lists first.
  const work::OutboxRow again = CreateRow();
  EXPECT_EQ(again.StartedAt, now);
  EXPECT_EQ(again.Tries, 0);
  github.ClearCalls();
  outboxSend s2 = a->Send(10);
  wrote = s2.commentOnce(ctx, again, 5, "Done with the build.");
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"ListComments"});
  EXPECT_EQ(s2.left, 9);
  EXPECT_EQ(Comments().size(), 1u) << "never written twice";
}

TEST_F(CommentsTest, ARowThatCannotBeMarkedStartedWritesNothingAndRefunds) {
  const work::OutboxRow row = CreateRow();
  a->Exec("CREATE TRIGGER no_start BEFORE UPDATE ON issue_outbox BEGIN SELECT RAISE(ABORT, 'planted'); END");
  outboxSend s = a->Send(10);
  Status wrote = s.commentOnce(ctx, row, 5, "words");
  ASSERT_FALSE(wrote);
  const sendError* e = asSendError(wrote.error());
  ASSERT_NE(e, nullptr) << wrote.error().text();
  EXPECT_TRUE(e->words.starts_with("the comment could not be marked started: ")) << e->words;
  EXPECT_NE(e->words.find("planted"), std::string::npos);
  EXPECT_FALSE(e->final);
  EXPECT_EQ(s.left, 10);
  EXPECT_TRUE(github.Calls().empty());
  EXPECT_TRUE(Comments().empty());
}

TEST_F(CommentsTest, ARetriedRowWhoseListingFailsNeverWritesBlind) {
  work::OutboxRow row = CreateRow();
  row.Tries = 1;
  github.gh.Fail("ListComments");
  outboxSend s = a->Send(10);
  Status wrote = s.commentOnce(ctx, row, 5, "words");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(asSendError(wrote.error()), nullptr) << "the forge's own error";
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"ListComments"});
  EXPECT_EQ(s.left, 9);
  EXPECT_TRUE(Comments().empty());
}

TEST_F(CommentsTest, AWriteThatNeverRanIsRefundedAndALongBodyKeepsItsMarkerLast) {
  const work::OutboxRow row = CreateRow();
  const auto was = outputs::CommentIssue();
  outputs::CommentIssue() = [](outputs::Ctx, outputs::Repo, int64_t, const std::string&) -> Result<int64_t> {
    return Fail(outputs::MakeGHUnrunnable({}, false));
  };
  outboxSend s = a->Send(10);
  EXPECT_FALSE(s.commentOnce(ctx, row, 5, "words"));
  EXPECT_EQ(s.left, 10);
  outputs::CommentIssue() = was;

  work::OutboxRow fresh = row;
  fresh.StartedAt = Time{};
  outboxSend s2 = a->Send(10);
  ASSERT_TRUE(s2.commentOnce(ctx, fresh, 5, std::string(70000, 'x')));
  ASSERT_EQ(Comments().size(), 1u);
  const std::string& body = Comments()[0].Body;
  EXPECT_LE(body.size(), 64000u);
  EXPECT_TRUE(body.ends_with("The full words are in Kesh.\n\n<!-- kesh:send key=" + row.IdempotencyKey + " -->"));
}

class OutputLinesTest : public OutboxTest {
 public:
  void SetUp() override {
    OutboxTest::SetUp();
    checkout = dir.Sub("checkout");
    const std::string remote = dir.Sub("remote.git");
    kesh::testing::InitRepo(checkout);
    kesh::testing::Git(dir.path(), {"init", "--bare", "-q", remote});
    kesh::testing::Git(checkout, {"remote", "add", "origin", remote});
    kesh::testing::WriteFile(checkout + "/src/pushed.txt", "one\n");
    kesh::testing::Git(checkout, {"add", "."});
    kesh::testing::Git(checkout, {"commit", "-q", "-m", "pushed"});
    pushed = std::string(TrimSpace(kesh::testing::Git(checkout, {"rev-parse", "HEAD"})));
    kesh::testing::Git(checkout, {"push", "-q", "origin", "main"});
    kesh::testing::WriteFile(checkout + "/src/local.txt", "two\n");
    kesh::testing::Git(checkout, {"add", "."});
    kesh::testing::Git(checkout, {"commit", "-q", "-m", "local"});
    local = std::string(TrimSpace(kesh::testing::Git(checkout, {"rev-parse", "HEAD"})));
  }
  std::string checkout, pushed, local;
};

TEST_F(OutputLinesTest, LinksOnlyWhatWasPushedAndKeepsTheRestHere) {
  const std::string web = "https://github.com/acme/shop";
  const std::string kept = " \u2014 kept on ann-laptop, not shared";
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {"https://github.com/acme/shop/pull/7", "pull request https://github.com/acme/shop/pull/7"},
      {"https://github.com/acme/shop/issues/8", "https://github.com/acme/shop/issues/8"},
      {"http://example.com/report", "http://example.com/report"},
      {"#12", "#12"},
      {"src/pushed.txt", "[src/pushed.txt](" + web + "/blob/" + pushed + "/src/pushed.txt)"},
      {"./src//pushed.txt", "[src/pushed.txt](" + web + "/blob/" + pushed + "/src/pushed.txt)"},
      {checkout + "/src/pushed.txt", "[src/pushed.txt](" + web + "/blob/" + pushed + "/src/pushed.txt)"},
      {"src/local.txt", "`src/local.txt`" + kept},
      {"/etc/hosts", "`/etc/hosts`" + kept},
      {checkout + "/../checkout/src/pushed.txt", "[src/pushed.txt](" + web + "/blob/" + pushed + "/src/pushed.txt)"},
      {"../checkout/src/pushed.txt", "`../checkout/src/pushed.txt`" + kept},
      {"src/*.txt", "`src/*.txt`" + kept},
      {":/", "`:/`" + kept},
      {pushed.substr(0, 12), "[" + pushed.substr(0, 12) + "](" + web + "/commit/" + pushed.substr(0, 12) + ")"},
      {local, "`" + local + "`" + kept},
      {"#12a", "`#12a`" + kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(outputLine(ctx, kOutboxRepo, checkout, c.output), c.want);
  }
  // Git is not asked for a repository off GitHub or without a checkout.
  EXPECT_EQ(outputLine(ctx, "git:/src/shop/.git", checkout, "src/pushed.txt"), "`src/pushed.txt`" + kept);
  EXPECT_EQ(outputLine(ctx, kOutboxRepo, "", "src/pushed.txt"), "`src/pushed.txt`" + kept);
}

TEST_F(OutputLinesTest, TheCommentBodyListsOutputsUnderTheWords) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, checkout);
  outboxSend s = a.Send(10);
  outboxPayload p;
  p.Repository = kOutboxRepo;
  p.Text = "  Finished.  ";
  p.Outputs = {"https://github.com/acme/shop/pull/7", " ", "#12", "src/pushed.txt", "src/local.txt"};
  EXPECT_EQ(s.commentBody(ctx, p), "Finished.\n\nOutputs:\n- pull request https://github.com/acme/shop/pull/7\n- #12\n"
                                   "- [src/pushed.txt](https://github.com/acme/shop/blob/" + pushed +
                                       "/src/pushed.txt)\n- `src/local.txt` \u2014 kept on ann-laptop, not shared");
  p.Text = "";
  p.Outputs = {"#3"};
  EXPECT_EQ(s.commentBody(ctx, p), "Outputs:\n- #3");
  p.Text = "Only words.";
  p.Outputs = {};
  EXPECT_EQ(s.commentBody(ctx, p), "Only words.");
  EXPECT_EQ(s.commentBody(ctx, outboxPayload{}), "");
  // Another repository's outputs are resolved in its own checkout, if known.
  p.Repository = "remote:github.com/acme/web";
  p.Text = "";
  p.Outputs = {"src/pushed.txt"};
  EXPECT_EQ(s.commentBody(ctx, p), "Outputs:\n- `src/pushed.txt` \u2014 kept on ann-laptop, not shared");
}

}  // namespace
}  // namespace kesh::issuesync
