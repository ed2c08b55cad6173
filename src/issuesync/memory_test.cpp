/*
 * Checks what the issue poller remembers between passes, and the two free functions that decide
 * whether a repository may send and whether a write is due. The memory tests drive one
 * issuePollMemory by hand: sawFull collects the numbers on each page of a full read, finishFull
 * closes that read, and the remembered labels are kept per repository key. The outbox test needs a
 * work store, so it runs on StoreFixture with a fixed clock.
 */
#include "issuesync/memory.h"

#include <gtest/gtest.h>

#include "work/testdata/store_fixture.h"

namespace kesh::issuesync {
namespace {

TEST(IssuePollMemory, FullReadAfterARestartStartsAtPageOne) {
  issuePollMemory m;
  // The second argument is the last page read, so the answer is normally one more: page 1 gives 2.
  // When no pages are remembered for the key, the answer is 1 whatever the argument, which
  // restarts the read.
  EXPECT_EQ(m.fullPage("k", 2), 1) << "no pages remembered for a read at page 2";
  EXPECT_EQ(m.fullPage("k", 0), 1);
  m.sawFull("k", 1, {1, 2});
  EXPECT_EQ(m.fullPage("k", 1), 2);
  m.sawFull("k", 2, {3});
  EXPECT_EQ(m.fullPage("k", 2), 3);
  EXPECT_EQ(m.fullPage("other", 2), 1);
}

TEST(IssuePollMemory, FinishFullAnswersOnlyFromTheSecondCompleteRead) {
  issuePollMemory m;
  m.sawFull("k", 1, {1, 2});
  m.sawFull("k", 2, {3});
  auto first = m.finishFull("k");
  EXPECT_FALSE(first.second);
  EXPECT_TRUE(first.first.empty());
  EXPECT_EQ(m.fullPage("k", 2), 1) << "the finished read's pages are gone";

  m.sawFull("k", 1, {2, 4});
  m.sawFull("k", 1, {2, 5});  // page 1 again starts the list afresh
  auto second = m.finishFull("k");
  ASSERT_TRUE(second.second);
  // The answer joins the previous complete read {1, 2, 3} and this one {2, 5} and keeps
  // duplicates, hence 2 appears twice. The 4 went when page 1 was seen again.
  EXPECT_EQ(second.first, (std::vector<int64_t>{1, 2, 3, 2, 5}));

  auto third = m.finishFull("k");
  ASSERT_TRUE(third.second);
  EXPECT_EQ(third.first, (std::vector<int64_t>{2, 5})) << "an empty read after the last one";
}

TEST(IssuePollMemory, EnsuredLabelsAreForgottenPerRepository) {
  issuePollMemory m;
  EXPECT_FALSE(m.labelEnsured("a", "kesh"));
  m.setLabelEnsured("a", "kesh");
  m.setLabelEnsured("a", "agent:builder");
  m.setLabelEnsured("b", "kesh");
  EXPECT_TRUE(m.labelEnsured("a", "agent:builder"));
  m.forgetEnsured("a");
  EXPECT_FALSE(m.labelEnsured("a", "kesh"));
  EXPECT_FALSE(m.labelEnsured("a", "agent:builder"));
  EXPECT_TRUE(m.labelEnsured("b", "kesh"));
}

TEST(IssuePollMemory, NextDueAndSendKeys) {
  issuePollMemory m;
  const Time at = FromCivil(2026, 6, 3, 9, 0);
  EXPECT_FALSE(m.notBefore(at)) << "a fresh memory is due";
  m.setNextDue(at + kMinute);
  EXPECT_TRUE(m.notBefore(at));
  // The due time itself already counts as due; notBefore holds only for earlier moments. The zero
  // time set next clears the wait altogether.
  EXPECT_FALSE(m.notBefore(at + kMinute));
  m.setNextDue(Time{});
  EXPECT_FALSE(m.notBefore(at));
  m.setSendable({"x", "y"});
  EXPECT_EQ(m.sendable(), (std::vector<std::string>{"x", "y"}));
}

TEST(IssuePollMemory, SendableRows) {
  const std::string web = "remote:github.com/acme/web";
  struct Case {
    const char* name;
    std::string store, target, file_reason, gate;
    // The on and want columns part in one row: with the gate reason "public" a repository that is
    // off can still send.
    bool on;
    bool want;
  } cases[] = {
      {"on", "github", web, "", "", true, true},
      {"gated public", "github", web, "", "public", false, true},
      {"not on github", "github", "remote:gitlab.com/acme/web", "not-github", "", false, false},
      {"signed out", "github", web, "", "not-signed-in", false, false},
      {"pending", "github", web, "", "pending", false, false},
      {"off", "", web, "", "", false, false},
      {"a target not on github without a reason", "github", "remote:gitlab.com/a/b", "", "public", false, false},
  };
  for (const Case& c : cases) {
    work::MirrorRepo r;
    r.Key = web;
    r.Store = c.store;
    r.TargetKey = c.target;
    r.FileReason = c.file_reason;
    r.GateReason = c.gate;
    r.On = c.on;
    EXPECT_EQ(sendable(r), c.want) << c.name;
  }
}

class OutboxDueTest : public work::testdata::StoreFixture {
 public:
  OutboxDueTest() : StoreFixture(FromCivil(2026, 6, 3, 9, 0)) {}
};

TEST_F(OutboxDueTest, TheFirstKeyWithADueWriteAnswers) {
  const std::string web = "remote:github.com/acme/web";
  const std::string api = "remote:github.com/acme/api";
  const Context bg = Context::Background();
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg, now, {web, "github", web, "", "/src/web"}));
  ASSERT_TRUE(store->Capabilities().mirror->RecordMirrorSwitch(bg, now, {api, "github", api, "", "/src/api"}));
  // Both repositories are switched on, but no write is queued yet, so neither key answers.
  EXPECT_FALSE(outboxDue(bg, *store->Capabilities().mirror, {web, api}, now));
  const std::string task = FileFor("k1", api);
  work::OutboxRow row{.Task = task, .Key = api, .Op = "comment", .Payload = "{}", .IdempotencyKey = "comment|k1"};
  ASSERT_TRUE(store->Capabilities().mirror->EnqueueOutbox(bg, nullptr, row));
  EXPECT_TRUE(outboxDue(bg, *store->Capabilities().mirror, {web, api}, now + kMinute));
  // The queued row belongs to api, so asking for web alone, or for no key, finds nothing.
  EXPECT_FALSE(outboxDue(bg, *store->Capabilities().mirror, {web}, now + kMinute));
  EXPECT_FALSE(outboxDue(bg, *store->Capabilities().mirror, {}, now + kMinute));
}

}  // namespace
}  // namespace kesh::issuesync
