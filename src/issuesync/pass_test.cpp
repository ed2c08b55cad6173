/*
 * Runs whole passes against a fake GitHub, with a clock that moves only when a test changes `now`,
 * and checks what each pass asked, stored and planned. The growth of the store's "MirrorRepos"
 * call count shows that a pass got beyond its early exits, while the fake's call list shows what
 * reached GitHub. State carries over between passes in the host's memory and the store, so tests
 * that need another due pass reset the next due time. The last test feeds rows straight to the
 * due-time functions, without the fixture.
 */
#include "issuesync/pass.h"

#include <gtest/gtest.h>

#include "forge/pr_discovery.h"
#include "issuesync/testdata/gh_world.h"

namespace kesh::issuesync {
namespace {

using testdata::GHIssue;
using testdata::GHPage;

constexpr Duration kPassInterval = 5 * kMinute;

std::string Repo(const std::string& name) { return "remote:github.com/acme/" + name; }

// A judge that finds a judging switch for no task, and sends nothing.
class NoJudge final : public MirrorSteps {
 public:
  // The answer ignores the rows, so a parked task finds no judge even when its repository is
  // mirrored. Tests that install this class put `noSteps` back at their end, because the host
  // keeps a bare pointer to an object the test owns.
  bool judgedBy(const std::vector<work::MirrorRepo>&, std::string_view, std::string_view) override { return false; }
};

class PassTest : public testdata::GHWorld {
 public:
  PassTest() : GHWorld(FromCivil(2026, 6, 3, 9, 0)) {}

  // Settings are built anew for each call, so the word and the limit may differ from one pass to
  // the next within a test.
  bool Pass(const std::string& forge = "", int64_t per_pass = 3) {
    lease.reset();
    return PollIssues(*host, Context::Background(), now, PassSettings{per_pass, kPassInterval, forge});
  }
  // Open, fully read an hour ago, incremental reads due.
  void Opened(const std::string& key, Time polled) {
    Mirror(key);
    Poll(key, {.ETag = "\"t\"", .Since = "2026-06-02T00:00:00Z", .PolledAt = polled, .FullReadAt = now - kHour});
    // The empty reason stands for an open gate; the tests of a closed one store "public" here
    // instead.
    Poll(key, {.GateReason = "", .GatedAt = now - kMinute});
  }
  static outputs::ghfake::FakeAnswer Page(const std::string& body) { return {.out = GHPage(body, "ETag: \"n\"\r\n")}; }
};

// "OFF" and " off" still run, which pins a comparison without case folding or trimming. A limit of
// 0 targets stops the pass too.
TEST_F(PassTest, OnlyTheExactWordOffTurnsThePassOff) {
  struct Case {
    const char* forge;
    int64_t per_pass;
    bool runs;
  } cases[] = {{"off", 3, false}, {"OFF", 3, true}, {" off", 3, true}, {"", 0, false}, {"", 3, true}};
  Opened(Repo("web"), now - kHour);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("KESH_FORGE=") + c.forge);
    // A case that runs moves the due time ahead, so without this reset the next case would stay
    // idle for the wrong reason.
    host->mem.issuePoll.setNextDue(Time{});
    const int reads = mirror->calls["MirrorRepos"];
    (void)Pass(c.forge, c.per_pass);
    EXPECT_EQ(mirror->calls["MirrorRepos"] > reads, c.runs);
  }
}

// With three reads per pass, d goes first for its open cursor, then b, polled four hours ago, then
// a at three. The two-hour-old c is left over.
TEST_F(PassTest, AtMostPerPassTargetsAreReadInDueOrder) {
  // Polled at different times; d is mid full read, so it comes first.
  Opened(Repo("a"), now - 3 * kHour);
  Opened(Repo("b"), now - 4 * kHour);
  Opened(Repo("c"), now - 2 * kHour);
  Opened(Repo("d"), now - kHour);
  Poll(Repo("d"), {.FullCursor = 1});
  auto steps = std::make_unique<NoJudge>();
  host->mem.steps = steps.get();
  gh.Answer(Page("[]"));
  EXPECT_FALSE(Pass());
  std::vector<std::string> asked;
  for (const std::string& p : Asked()) asked.push_back(p.substr(0, p.find("/issues")));
  EXPECT_EQ(asked, (std::vector<std::string>{"repos/acme/d", "repos/acme/b", "repos/acme/a"}));
  // The empty page ends d's full read, which puts the cursor back to 0.
  EXPECT_EQ(Target(Repo("d")).FullCursor, 0);
  EXPECT_LE(host->mem.issuePoll.nextDue(), now) << "c is still due";

  // The next tick reads c first: the others' reads are newer.
  now += 20 * kSecond;
  (void)Pass();
  // The fake's list keeps growing over both passes: entries 0 to 2 belong to the first, so entry 3
  // is the first question of the second.
  auto calls = Asked();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[3].substr(0, calls[3].find("/issues")), "repos/acme/c");
  host->mem.steps = &host->mem.noSteps;
}

TEST_F(PassTest, BetweenDueTimesNothingIsReadOrAsked) {
  Opened(Repo("web"), now - kHour);
  gh.Answer(Page("[]"));
  (void)Pass();
  const Time due = host->mem.issuePoll.nextDue();
  // The only target was read at 09:00, so the next pass is due at 09:05 and the one tried at 09:01
  // must do nothing.
  EXPECT_EQ(due, now + kPassInterval);
  const size_t calls = gh.Calls().size();
  const int reads = mirror->calls["MirrorRepos"];
  now += kMinute;
  EXPECT_FALSE(Pass());
  EXPECT_EQ(gh.Calls().size(), calls);
  EXPECT_EQ(mirror->calls["MirrorRepos"], reads);
}

TEST_F(PassTest, BetweenDueTimesWithNothingSendableTakesNoLock) {
  host->mem.issuePoll.setNextDue(now + kMinute);
  EXPECT_FALSE(Pass());
  EXPECT_EQ(host->sections, 0);
  EXPECT_EQ(mirror->calls["MirrorRepos"], 0);
}

// The gate was looked at a minute ago and is due again an hour after that look, so the due time
// stays well ahead throughout. The pass at the end can therefore start only because of the queued
// comment, found through the sendable list the first pass left in memory.
TEST_F(PassTest, AQueuedWriteOfAPublicTargetStartsAPassOnItsOwn) {
  const std::string web = Repo("web");
  Mirror(web);
  Poll(web, {.PolledAt = now - kMinute});
  Poll(web, {.GateReason = "public", .GatedAt = now - kMinute});
  EXPECT_FALSE(Pass());
  EXPECT_EQ(host->mem.issuePoll.sendable(), (std::vector<std::string>{web}));
  EXPECT_GT(host->mem.issuePoll.nextDue(), now);
  const int reads = mirror->calls["MirrorRepos"];
  (void)Pass();
  EXPECT_EQ(mirror->calls["MirrorRepos"], reads) << "nothing due yet";

  const std::string task = FileFor("k1", web);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().mirror->EnqueueOutbox(Context::Background(), nullptr,
                                   {.Task = task, .Key = web, .Op = "comment", .Payload = "{}", .IdempotencyKey = "c|1"}));
  now += kMinute;
  (void)Pass();
  EXPECT_GT(mirror->calls["MirrorRepos"], reads);
  EXPECT_TRUE(gh.Calls().empty()) << "a public target is never read";
}

TEST_F(PassTest, ALockHeldElsewhereEndsThePassWithoutAWord) {
  Opened(Repo("web"), now - kHour);
  // The lock lasts as long as `held`, so it has to stay in scope until the pass has returned.
  auto held = outputs::TryPollLock(host->StateDir(), std::string(kIssuePollLock));
  ASSERT_TRUE(held && held->has_value());
  const int64_t journal = Count("SELECT count(*) FROM journal");
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(gh.Calls().empty());
  EXPECT_TRUE(host->logs.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM journal"), journal);
}

// The same parked task goes through two passes with no judge. The first must leave it parked,
// since an unreadable workspaces file could hide a switch that judges it; the second, with the
// file readable, offers it again.
TEST_F(PassTest, ParkedLabelTasksAreOfferedAgainOnlyWhileTheWorkspacesRead) {
  const std::string web = Repo("web");
  Mirror(web);
  const std::string task = FileFor("k1", web);
  lease.reset();
  const Context bg = Context::Background();
  work::IssueLink l{.Key = web, .Number = 5, .URL = "https://github.com/acme/web/issues/5", .State = "open"};
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg, task, l));
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg, task, "parked"));
  auto steps = std::make_unique<NoJudge>();
  host->mem.steps = steps.get();
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    host->mem.mirrorStatus.workspacesUnreadable = true;
  }
  (void)Pass();
  lease.reset();
  EXPECT_EQ(store->Capabilities().mirror->ParkedLabelTasks(bg)->size(), 1u);
  {
    std::lock_guard lock(host->mem.mirrorStatus.mu);
    host->mem.mirrorStatus.workspacesUnreadable = false;
  }
  // The first pass has set a later due time, which would keep the second from reaching the parked
  // tasks.
  host->mem.issuePoll.setNextDue(Time{});
  (void)Pass();
  lease.reset();
  EXPECT_TRUE(store->Capabilities().mirror->ParkedLabelTasks(bg)->empty());
  EXPECT_TRUE(Logged("issues: " + web + ": " + task +
                     " offered again: no repository mirrored here would judge its agent label any more"))
      << ::testing::PrintToString(host->logs);
  host->mem.steps = &host->mem.noSteps;
}

// Counterpart of the test above: the host's default steps stay in place, so the mirrored
// repository itself judges the label.
TEST_F(PassTest, AParkedTaskASwitchHereStillJudgesStaysParked) {
  const std::string web = Repo("web");
  Mirror(web);
  const std::string task = FileFor("k1", web);
  lease.reset();
  const Context bg = Context::Background();
  ASSERT_TRUE(store->Capabilities().mirror->LinkIssue(bg, task, {.Key = web, .Number = 5, .URL = "u", .State = "open"}));
  ASSERT_TRUE(store->Capabilities().mirror->MarkLabelState(bg, task, "parked"));
  (void)Pass();
  lease.reset();
  EXPECT_EQ(store->Capabilities().mirror->ParkedLabelTasks(bg)->size(), 1u);
}

TEST(IssueDue, NextDueArithmetic) {
  const Time now = FromCivil(2026, 6, 3, 9, 0);
  work::MirrorRepo open;
  open.Key = open.TargetKey = Repo("web");
  open.Store = "github";
  open.On = true;
  open.GatedAt = now - 10 * kMinute;
  open.PolledAt = now - kMinute;
  // Read one minute ago with a five-minute interval leaves four minutes.
  EXPECT_EQ(issueNextDue({open}, now, kPassInterval), now + 4 * kMinute);
  work::MirrorRepo reading = open;
  reading.FullCursor = 2;
  EXPECT_EQ(issueNextDue({reading}, now, kPassInterval), Time{});
  work::MirrorRepo resting = open;
  resting.PollError = "failed";
  resting.PollErrorAt = now + 30 * kMinute;
  // The rest after a failure counts from the error's time, 30 minutes ahead plus the interval of
  // 5, and outweighs the earlier poll time.
  EXPECT_EQ(issueNextDue({resting}, now, kPassInterval), now + 35 * kMinute);
  work::MirrorRepo closed = open;
  closed.On = false;
  closed.GateReason = "public";
  // A closed gate is looked at hourly: ten minutes have gone, fifty remain.
  EXPECT_EQ(issueNextDue({closed}, now, kPassInterval), now + 50 * kMinute);
  work::MirrorRepo refused = open;
  refused.FileReason = "not-github";
  // A row with a file reason adds no due time of its own, so the one-hour cap is what comes back.
  EXPECT_EQ(issueNextDue({refused}, now, kPassInterval), now + kHour);
  EXPECT_TRUE(dueIssueRepos({refused}, now, kPassInterval).empty());
}

}  // namespace
}  // namespace kesh::issuesync
