#include "issuesync/create.h"

#include <gtest/gtest.h>

#include "issuesync/send_context.h"
#include "issuesync/testdata/outbox_fixture.h"
#include "work/mirror/issue_body.h"

namespace kesh::issuesync {
namespace {

using testdata::kOutboxRepo;
using testdata::OutboxTest;

std::string MarkerOf(const std::string& key) {
  return "<!-- kesh:task key=" + key + " repo=" + kOutboxRepo + " cap=pickup -->";
}

TEST_F(OutboxTest, FirstCreateEnsuresEveryLabelOnceThenTheNextSpendsTwo) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t1 = a.File("k1"), t2 = a.File("k2");
  const work::OutboxRow row = a.Row(t1, "create");
  const outboxPayload p = Payload(row);
  ASSERT_EQ(p.MarkerKey.size(), 64u);

  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, p);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_TRUE(got.reached);
  EXPECT_EQ(github.Calls(), (std::vector<std::string>{"AskIssuePage", "EnsureLabel kesh", "EnsureLabel kesh:waiting",
                                                      "EnsureLabel kesh:in-progress", "EnsureLabel agent:builder",
                                                      "EnsureLabel repo:shop", "CreateIssue"}));
  EXPECT_EQ(s.left, 43) << "seven calls";
  ASSERT_EQ(github.queries.size(), 1u);
  EXPECT_EQ(github.queries[0].Labels, std::vector<std::string>{"kesh"});
  EXPECT_FALSE(github.queries[0].OpenOnly);
  EXPECT_TRUE(github.queries[0].NewestFirst);
  EXPECT_EQ(github.labels[kOutboxRepo]["kesh"], "5319e7 Work tracked by Kesh");
  EXPECT_EQ(github.labels[kOutboxRepo]["kesh:in-progress"], "0e8a16 An agent is working on this");
  EXPECT_EQ(github.labels[kOutboxRepo]["agent:builder"], "1d76db Work for the builder agent");
  EXPECT_EQ(github.labels[kOutboxRepo]["repo:shop"], "1d76db Work in the shop repository");

  const std::vector<outputs::CachedIssue> issues = github.Issues(kOutboxRepo);
  ASSERT_EQ(issues.size(), 1u);
  const std::string body =
      "Builds will be quicker to read.\n\n## Description\n\nThe log is long.\n\n## Done when\n\n"
      "The log fits one screen.\n\n---\nFiled by planner \u00b7 ann-laptop \u00b7 via Kesh\n" +
      MarkerOf(p.MarkerKey);
  EXPECT_EQ(issues[0].Title, "Tidy the build k1");
  EXPECT_EQ(issues[0].Body, body);
  EXPECT_EQ(issues[0].Labels, (std::vector<std::string>{"kesh", "agent:builder", "repo:shop"}));

  auto link = a.store->Capabilities().mirror->IssueOf(ctx, t1);
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->Key, kOutboxRepo);
  EXPECT_EQ((*link)->Number, 1);
  EXPECT_EQ((*link)->URL, "https://github.com/acme/shop/issues/1");
  EXPECT_EQ((*link)->WordsTitle, "Tidy the build k1");
  EXPECT_EQ((*link)->WordsBody, body);
  EXPECT_EQ((*link)->LinkedAt, now);

  github.ClearCalls();
  const work::OutboxRow row2 = a.Row(t2, "create");
  outboxSend next = a.Send(50);
  got = next.create(ctx, row2, Payload(row2));
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(github.Calls(), (std::vector<std::string>{"AskIssuePage", "CreateIssue"}));
  EXPECT_EQ(next.left, 48) << "the labels stay ensured for the daemon's life";
}

TEST_F(OutboxTest, AnIssueAlreadyCarryingTheMarkerIsLinkedNotOpenedAgain) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  const work::OutboxRow row = a.Row(t, "create");
  const outboxPayload p = Payload(row);

  // In the store's copy: no call at all, no label.
  outputs::CachedIssue copy;
  copy.Number = 40;
  copy.URL = "https://github.com/acme/shop/issues/40";
  copy.State = "open";
  copy.Title = "Copied title";
  copy.Body = "copied words\n<!-- kesh:task key=" + p.MarkerKey + " repo=" + kOutboxRepo + " cap=pickup later=1 -->";
  copy.UpdatedAt = now - kHour;
  ASSERT_TRUE(a.store->Capabilities().mirror->ApplyIssuePage(ctx, kOutboxRepo, {copy}, now));
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, p);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_FALSE(got.reached);
  EXPECT_TRUE(github.Calls().empty());
  EXPECT_EQ(s.left, 50);
  EXPECT_FALSE(a.host->mem.issuePoll.labelEnsured(kOutboxRepo, "kesh"));
  auto link = a.store->Capabilities().mirror->IssueOf(ctx, t);
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->Number, 40);
  EXPECT_EQ((*link)->WordsTitle, "Copied title");
  EXPECT_EQ((*link)->WordsBody, copy.Body);

  // On GitHub only: one search, linked with the issue's own words.
  const std::string t2 = a.File("k2");
  const work::OutboxRow row2 = a.Row(t2, "create");
  const outboxPayload p2 = Payload(row2);
  const outputs::CachedIssue theirs = github.Opened(kOutboxRepo, "Their title", "their words\n" + MarkerOf(p2.MarkerKey));
  github.ClearCalls();
  outboxSend s2 = a.Send(50);
  got = s2.create(ctx, row2, p2);
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_TRUE(got.reached);
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"AskIssuePage"});
  EXPECT_EQ(s2.left, 49);
  link = a.store->Capabilities().mirror->IssueOf(ctx, t2);
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->Number, theirs.Number);
  EXPECT_EQ((*link)->WordsTitle, "Their title");
  EXPECT_EQ((*link)->WordsBody, theirs.Body);
  EXPECT_EQ(github.Issues(kOutboxRepo).size(), 1u);
}

TEST_F(OutboxTest, AMalformedMarkerKeyParksWithoutAsking) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  const work::OutboxRow row = a.Row(t, "create");
  const std::string good = Payload(row).MarkerKey;
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& key : {upper, good.substr(1), std::string()}) {
    SCOPED_TRACE(key);
    outboxPayload p;
    p.MarkerKey = key;
    outboxSend s = a.Send(50);
    reachAnswer got = s.create(ctx, row, p);
    ASSERT_FALSE(got.status);
    EXPECT_FALSE(got.reached);
    const sendError* e = asSendError(got.status.error());
    ASSERT_NE(e, nullptr) << got.status.error().text();
    EXPECT_EQ(e->words, "the queued create carries no marker key");
    EXPECT_TRUE(e->final);
    EXPECT_EQ(s.left, 50);
  }
  EXPECT_TRUE(github.Calls().empty());
}

TEST_F(OutboxTest, AnIssueOpenedButNotLinkedIsFoundByItsMarkerNextTime) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  const work::OutboxRow row = a.Row(t, "create");
  a.Exec("CREATE TRIGGER no_links BEFORE INSERT ON task_issue BEGIN SELECT RAISE(ABORT, 'planted'); END");
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.reached);
  const sendError* e = asSendError(got.status.error());
  ASSERT_NE(e, nullptr) << got.status.error().text();
  EXPECT_TRUE(e->words.starts_with("issue #1 was opened but could not be linked here: ")) << e->words;
  EXPECT_FALSE(e->final);

  a.Exec("DROP TRIGGER no_links");
  github.ClearCalls();
  outboxSend again = a.Send(50);
  got = again.create(ctx, row, Payload(row));
  ASSERT_TRUE(got.status) << got.status.error().text();
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"AskIssuePage"});
  EXPECT_EQ(github.Issues(kOutboxRepo).size(), 1u) << "no second issue";
  auto link = a.store->Capabilities().mirror->IssueOf(ctx, t);
  ASSERT_TRUE(link && link->has_value());
  EXPECT_EQ((*link)->Number, 1);
}

TEST_F(OutboxTest, FailedWritesForgetTheEnsuredLabelsAndMissingGhCostsNothing) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  const std::string t = a.File("k1");
  const work::OutboxRow row = a.Row(t, "create");

  github.Fail("CreateIssue");
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(got.reached);
  EXPECT_FALSE(sendNotStartedErr(ctx, got.status.error()));
  EXPECT_EQ(s.left, 43);
  EXPECT_FALSE(a.host->mem.issuePoll.labelEnsured(kOutboxRepo, "kesh")) << "forgotten after a failed issue write";

  github.Fail("AskIssuePage", true);
  github.ClearCalls();
  outboxSend gone = a.Send(50);
  got = gone.create(ctx, row, Payload(row));
  ASSERT_FALSE(got.status);
  EXPECT_TRUE(sendNotStartedErr(ctx, got.status.error()));
  EXPECT_EQ(gone.left, 50) << "gh missing leaves the budget as it was";
  EXPECT_EQ(github.Calls(), std::vector<std::string>{"AskIssuePage"});
}

TEST_F(OutboxTest, ATaskThatCannotBeReadReachesNothing) {
  testdata::SendMachine& a = Machine("a");
  a.Switch(kOutboxRepo, "");
  work::OutboxRow row;
  row.Task = "T-404";
  outboxSend s = a.Send(50);
  reachAnswer got = s.create(ctx, row, {});
  ASSERT_FALSE(got.status);
  EXPECT_FALSE(got.reached);
  ASSERT_NE(asSendError(got.status.error()), nullptr);
  EXPECT_TRUE(sendErrorWords(got.status.error()).starts_with("the task could not be read: ")) << got.status.error().text();
  EXPECT_FALSE(asSendError(got.status.error())->final);
  EXPECT_TRUE(github.Calls().empty());
}

TEST(IssueBody, BlocksOnlyWhenPresentAndCutWithTheMarkerLast) {
  const std::string marker = "<!-- kesh:task key=" + std::string(64, 'a') + " cap=pickup -->";
  const auto was = platform::OSHostname();
  platform::OSHostname() = []() -> Result<std::string> { return std::string("ann-laptop"); };
  work::TaskDetail bare;
  bare.Task.Summary = "  \n";
  EXPECT_EQ(issueBody(bare, marker), "---\nFiled by a session \u00b7 ann-laptop \u00b7 via Kesh\n" + marker);

  work::TaskDetail big;
  big.Task.Summary = "Short.";
  big.Task.Description = std::string(70000, 'w');
  big.Task.CreatedByAgent = "planner";
  const std::string body = issueBody(big, marker);
  EXPECT_LE(body.size(), 64000u);
  EXPECT_TRUE(body.ends_with("\n\nThe full words are in Kesh.\n\n" + marker)) << body.substr(body.size() - 200);
  EXPECT_TRUE(body.starts_with("Short.\n\n## Description\n\nwww"));
  platform::OSHostname() = was;
}

TEST(IssueLabels, OrderAgentRepositoryAndHeld) {
  const std::vector<std::string> keys = {"remote:github.com/acme/shop", "remote:github.com/other/shop",
                                         "remote:github.com/acme/web"};
  EXPECT_EQ(issueLabels("builder", "remote:github.com/acme/web", true, keys),
            (std::vector<std::string>{"kesh", "agent:builder", "repo:web", "kesh:in-progress"}));
  EXPECT_EQ(issueLabels("", "remote:github.com/acme/shop", false, keys),
            (std::vector<std::string>{"kesh", "repo:acme/shop"}));
  EXPECT_EQ(issueLabels("builder", "", false, keys), (std::vector<std::string>{"kesh", "agent:builder"}));
  std::string color, description;
  EXPECT_TRUE(labelLookOf("kesh:waiting", color, description));
  EXPECT_EQ(color + " " + description, "fbca04 Waiting on a person's answer");
  EXPECT_FALSE(labelLookOf("bug", color, description));
}

}  // namespace
}  // namespace kesh::issuesync
