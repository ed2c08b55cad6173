/*
 * Drives pollIssueRepo with scripted gh answers and checks the calls made, the log and the stored
 * poll row. Poll plants row fields, Due lets dueIssueRepos turn the row into a dueRepo, Read makes
 * the one pass, and Target reads the row back. Answers are queued in the order the code asks:
 * login, repository, then the issue page.
 */
#include "issuesync/target_read.h"

#include <gtest/gtest.h>

#include "issuesync/pass.h"
#include "issuesync/testdata/gh_world.h"

namespace kesh::issuesync {
namespace {

using testdata::GHIssue;
using testdata::GHPage;
using testdata::kPrivate;
using testdata::kSignedIn;

const std::string kReadWeb = "remote:github.com/acme/web";
// Shared by Due and Read: the rest after a failure is worked out by the one and undone by the
// other, which fits only when both use the same interval.
constexpr Duration kReadInterval = 5 * kMinute;

class TargetReadTest : public testdata::GHWorld {
 public:
  TargetReadTest() : GHWorld(FromCivil(2026, 6, 3, 9, 0)) {}

  // Takes the gate and poll flags from the stored row instead of setting them by hand, so the
  // planted times decide what is read. When nothing is due the test is marked failed and an empty
  // dueRepo comes back.
  dueRepo Due(const std::string& key) {
    auto due = dueIssueRepos({Target(key)}, now, kReadInterval);
    EXPECT_EQ(due.size(), 1u);
    return due.empty() ? dueRepo{} : due[0];
  }
  PollAnswer Read(const dueRepo& d) {
    lease.reset();
    return pollIssueRepo(*host, Context::Background(), *mirror, now, d, kReadInterval);
  }
  // An open gate checked a minute ago and a full read finished an hour ago.
  void Opened(const std::string& key, const std::string& etag, const std::string& since) {
    // An hour is past the 5 minute interval, so issues are due, but well within the 24 hours of a
    // full read, so the next read is incremental.
    Poll(key, {.ETag = etag, .Since = since, .PolledAt = now - kHour, .FullReadAt = now - kHour});
    Poll(key, {.GateReason = "", .GatedAt = now - kMinute});
  }
};

TEST_F(TargetReadTest, ANewTargetIsGatedAndReadFromPageOneOfAFullRead) {
  Mirror(kReadWeb);
  dueRepo d = Due(kReadWeb);
  EXPECT_EQ(d.GateReason, "pending");
  EXPECT_TRUE(d.gate);
  EXPECT_TRUE(d.poll);
  // One answer for each expected call, in order: login, privacy, page 1.
  gh.Answer(kSignedIn);
  gh.Answer(kPrivate);
  gh.Answer({.out = GHPage("[" + GHIssue(1, "2026-06-02T10:00:00Z") + "," + GHIssue(2, "2026-06-02T11:00:00Z") +
                               "," + GHIssue(3, "2026-06-02T12:00:00Z") + "]",
                           "ETag: \"t1\"\r\nX-RateLimit-Remaining: 4999\r\n")});
  EXPECT_EQ(Read(d), (PollAnswer{.changed = true, .stop = false, .asked = true}));
  EXPECT_EQ(Asked(), (std::vector<std::string>{"user", "repos/acme/web",
                                               "repos/acme/web/issues?state=open&per_page=100&page=1"}));
  EXPECT_TRUE(Logged("issues: acme/web 200 remaining=4999 changed=3")) << ::testing::PrintToString(host->logs);
  const work::MirrorRepo t = Target(kReadWeb);
  EXPECT_EQ(t.GateReason, "") << "the gate and the poll recorded together";
  EXPECT_TRUE(t.On);
  EXPECT_EQ(t.GatedAt, now);
  EXPECT_EQ(t.PolledAt, now);
  EXPECT_EQ(t.FullReadAt, now) << "one page: the read is complete";
  EXPECT_EQ(t.FullCursor, 0);
  // The time of the pass, not the newest issue's 12:00 of the day before.
  EXPECT_EQ(t.Since, "2026-06-03T09:00:00Z");
  EXPECT_EQ(t.ETag, "") << "a full read keeps no tag";
  lease.reset();
  auto copy = store->Capabilities().mirror->CachedIssues(Context::Background(), kReadWeb, true);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 3u);
}

TEST_F(TargetReadTest, A304KeepsTheTagAndSinceAndCostsNothing) {
  Mirror(kReadWeb);
  Opened(kReadWeb, "\"t1\"", "2026-06-02T12:00:00Z");
  // The failure is an hour old, so its rest is over and the target is due again.
  Poll(kReadWeb, {.Error = "earlier", .ErrorAt = now - kHour});
  dueRepo d = Due(kReadWeb);
  EXPECT_FALSE(d.gate);
  // gh exits with 1 on a 304, yet this must be taken as an answer and not as a failure; the status
  // line in the output tells them apart.
  gh.Answer({.out = "HTTP/2.0 304 Not Modified\r\nX-RateLimit-Remaining: 4998\r\n\r\n", .err = "HTTP 304\n",
             .exit = 1});
  EXPECT_EQ(Read(d), PollAnswer{});
  ASSERT_EQ(Asked().size(), 1u);
  const std::string path = Asked()[0];
  // The since part stops at the hour, before the first colon, so the check does not depend on how
  // the URL writes colons.
  for (const char* part : {"state=all", "sort=updated&direction=asc", "since=2026-06-02T12", "&page=1"}) {
    EXPECT_NE(path.find(part), std::string::npos) << part << " in " << path;
  }
  ASSERT_EQ(gh.Calls().size(), 1u);
  bool tagged = false;
  const auto calls = gh.Calls();
  for (const std::string& a : calls[0].argv) tagged = tagged || a.find("\"t1\"") != std::string::npos;
  EXPECT_TRUE(tagged) << "the stored tag is sent";
  EXPECT_TRUE(Logged("issues: acme/web 304 remaining=4998 changed=0"));
  const work::MirrorRepo t = Target(kReadWeb);
  EXPECT_EQ(t.ETag, "\"t1\"");
  EXPECT_EQ(t.Since, "2026-06-02T12:00:00Z");
  EXPECT_EQ(t.PolledAt, now);
  EXPECT_EQ(t.PollError, "") << "a success clears the last failure";
}

TEST_F(TargetReadTest, AFullReadAtCursorTwoReadsPageThreeAndEnds) {
  Mirror(kReadWeb);
  Opened(kReadWeb, "", "2026-06-01T00:00:00Z");
  // The cursor alone makes this a full read, although the last one finished just an hour ago.
  Poll(kReadWeb, {.FullCursor = 2});
  // Pages 1 and 2 are put in memory as if earlier passes had read them, so the read can go on at
  // page 3.
  host->mem.issuePoll.sawFull(kReadWeb, 1, {1});
  host->mem.issuePoll.sawFull(kReadWeb, 2, {2});
  // With no Link header there is no next page, which ends the full read and puts the cursor back
  // to 0.
  gh.Answer({.out = GHPage("[" + GHIssue(3, "2026-06-02T10:00:00Z") + "]")});
  EXPECT_TRUE(Read(Due(kReadWeb)).asked);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"repos/acme/web/issues?state=open&per_page=100&page=3"}));
  const work::MirrorRepo t = Target(kReadWeb);
  EXPECT_EQ(t.FullCursor, 0);
  EXPECT_EQ(t.FullReadAt, now);
  EXPECT_EQ(t.Since, "2026-06-01T00:00:00Z") << "Since is set at page 1 only";
}

TEST_F(TargetReadTest, TheSecondCompleteFullReadMarksTheUnseenMissing) {
  Mirror(kReadWeb);
  Opened(kReadWeb, "", "2026-06-01T00:00:00Z");
  lease.reset();
  // Puts issue 8 straight into the copy. Neither scripted page lists it.
  ASSERT_TRUE(store->Capabilities().mirror->ApplyIssuePage(Context::Background(), kReadWeb,
                                    {{.Number = 8, .State = "open", .UpdatedAt = now - kHour}}, now - kHour));
  for (int round = 0; round < 2; ++round) {
    // A zero FullReadAt forces a full read in each round, and the old PolledAt makes the target
    // due again after round 0 set it to now.
    Poll(kReadWeb, {.PolledAt = now - kHour, .FullReadAt = Time{}});
    gh.Answer({.out = GHPage("[" + GHIssue(1, "2026-06-02T10:00:00Z") + "]")});
    EXPECT_TRUE(Read(Due(kReadWeb)).asked);
    // One complete read without issue 8 marks nothing; the second one does, so a single odd answer
    // cannot mark an issue missing.
    EXPECT_EQ(Count("SELECT count(*) FROM issue_cache WHERE missing_since IS NOT NULL"), round == 0 ? 0 : 1)
        << "round " << round << ": issue 8, seen by neither complete read";
    lease.reset();
  }
}

TEST_F(TargetReadTest, AFullPageInOneSecondStepsSincePastIt) {
  Mirror(kReadWeb);
  const std::string second = "2026-06-02T12:00:00Z";
  Opened(kReadWeb, "\"t1\"", second);
  std::string page = "[";
  // All 100 issues carry the very second that Since already names, and the Link header below says
  // there are more: both are needed for the step.
  for (int i = 1; i <= 100; ++i) page += (i > 1 ? "," : "") + GHIssue(i, second);
  page += "]";
  gh.Answer({.out = GHPage(page, "ETag: \"t2\"\r\nLink: <https://x?page=2>; rel=\"next\"\r\n")});
  EXPECT_TRUE(Read(Due(kReadWeb)).changed);
  EXPECT_TRUE(Logged("issues: acme/web: a full page changed at " + second + "; the poll steps past that second"));
  const work::MirrorRepo t = Target(kReadWeb);
  EXPECT_EQ(t.Since, "2026-06-02T12:00:01Z");
  EXPECT_EQ(t.ETag, "\"t2\"");

  // Without a next page Since stays at the newest update.
  gh.Answer({.out = GHPage("[" + GHIssue(101, "2026-06-02T12:00:01Z") + "]", "ETag: \"t3\"\r\n")});
  // The first read set PolledAt to now, so it is moved back to make the target due again.
  Poll(kReadWeb, {.PolledAt = now - kHour});
  EXPECT_TRUE(Read(Due(kReadWeb)).changed);
  // The newest update equals the stored Since here too, but without a next page nothing is left
  // behind and no step is taken.
  EXPECT_EQ(Target(kReadWeb).Since, "2026-06-02T12:00:01Z");
}

// Both refusals take the same path through one shared target: the reason is stored with its time,
// the log says why, and no issues are read.
TEST_F(TargetReadTest, GateRefusals) {
  struct Case {
    const char* name;
    outputs::ghfake::FakeAnswer viewer;
    outputs::ghfake::FakeAnswer repo;
    std::string reason;
    std::string line;
  } cases[] = {
      {"public", kSignedIn, {.out = GHPage(R"({"private":false})")}, "public",
       "issues: acme/web off: the repository is public."},
      {"signed out", {.err = "To get started with GitHub CLI, please run:  gh auth login\n", .exit = 4}, {},
       "not-signed-in", "issues: acme/web off: gh is not signed in."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the signed-out case from starting with the login that the public case was given.
    outputs::ForgetViewerLoginForTests();
    host->logs.clear();
    const size_t before = gh.Calls().size();
    Mirror(kReadWeb);
    // The case before left GatedAt at now, which would keep the gate from being due.
    Poll(kReadWeb, {.GatedAt = Time{}});
    gh.Answer(c.viewer);
    // The signed-out case never gets as far as asking for the repository, so its answer is an
    // empty one and stays unused; being the last case, it leaves nothing in another's way.
    gh.Answer(c.repo);
    dueRepo d = Due(kReadWeb);
    EXPECT_EQ(Read(d), (PollAnswer{.changed = false, .stop = false, .asked = true}));
    EXPECT_TRUE(Logged(c.line)) << ::testing::PrintToString(host->logs);
    const work::MirrorRepo t = Target(kReadWeb);
    EXPECT_EQ(t.GateReason, c.reason);
    EXPECT_EQ(t.GatedAt, now);
    EXPECT_FALSE(t.On);
    const size_t asked = gh.Calls().size() - before;
    EXPECT_LE(asked, 2u) << "no page read through a closed gate";
    // Asked again only after an hour.
    EXPECT_TRUE(dueIssueRepos({t}, now + 59 * kMinute, kReadInterval).empty());
    EXPECT_EQ(dueIssueRepos({t}, now + kHour, kReadInterval).size(), 1u);
  }
}

TEST_F(TargetReadTest, AnOpenGateWhileIssuesAreNotDueRecordsTheGateAlone) {
  Mirror(kReadWeb);
  Opened(kReadWeb, "\"t1\"", "2026-06-02T12:00:00Z");
  // The gate's check is two hours old and due after one, while the issues were polled a minute ago
  // and rest for five.
  Poll(kReadWeb, {.GatedAt = now - 2 * kHour, .PolledAt = now - kMinute});
  dueRepo d = Due(kReadWeb);
  EXPECT_TRUE(d.gate);
  EXPECT_FALSE(d.poll);
  gh.Answer(kSignedIn);
  gh.Answer(kPrivate);
  EXPECT_EQ(Read(d), (PollAnswer{.changed = false, .stop = false, .asked = true}));
  EXPECT_EQ(gh.Calls().size(), 2u);
  EXPECT_EQ(Target(kReadWeb).GatedAt, now);
  // PolledAt keeps its old value, so the gate check does not put off the next issue read.
  EXPECT_EQ(Target(kReadWeb).PolledAt, now - kMinute);
}

TEST_F(TargetReadTest, ARateLimitRestsTheTargetUntilTheReset) {
  Mirror(kReadWeb);
  Opened(kReadWeb, "\"t1\"", "2026-06-02T12:00:00Z");
  // Beyond the 5 minute interval, so the stored error time has to be dated ahead.
  const Time reset = now + 40 * kMinute;
  const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(reset.time_since_epoch()).count();
  gh.Answer({.out = "HTTP/2.0 403 Forbidden\r\nX-RateLimit-Remaining: 0\r\nX-RateLimit-Reset: " +
                    std::to_string(unix) + "\r\n\r\n{}",
             .err = "HTTP 403: API rate limit exceeded\n",
             .exit = 1});
  PollAnswer a = Read(Due(kReadWeb));
  EXPECT_TRUE(a.asked);
  // The limit rests this target only; the pass may go on with others.
  EXPECT_FALSE(a.stop);
  const work::MirrorRepo t = Target(kReadWeb);
  // 40 minutes to the reset less the 5 minute interval, so that adding the interval again gives
  // the reset itself.
  EXPECT_EQ(t.PollErrorAt, now + 35 * kMinute);
  EXPECT_FALSE(t.PollError.empty());
  EXPECT_LE(t.PollError.size(), 512u);
  EXPECT_TRUE(Logged("issues: acme/web failed: " + t.PollError));
  // Checks both sides of the boundary: not due one second before the reset, due exactly at it.
  EXPECT_TRUE(dueIssueRepos({t}, reset - kSecond, kReadInterval).empty());
  EXPECT_EQ(dueIssueRepos({t}, reset, kReadInterval).size(), 1u);
}

TEST_F(TargetReadTest, AKeyNotOnGitHubAsksNothing) {
  // Built by hand with both flags set, to show that the key is checked before the gate or the page
  // is asked.
  dueRepo d;
  d.Key = "remote:gitlab.com/acme/web";
  d.Store = "github";
  d.gate = d.poll = true;
  EXPECT_EQ(Read(d), PollAnswer{});
  EXPECT_TRUE(gh.Calls().empty());
}

TEST(IssueAnswerLine, RemainingUnknownIsAQuestionMark) {
  EXPECT_EQ(logIssueAnswer("acme/web", "200", "", 2), "issues: acme/web 200 remaining=? changed=2");
  EXPECT_EQ(logIssueAnswer("acme/web", "304", "12", 0), "issues: acme/web 304 remaining=12 changed=0");
}

}  // namespace
}  // namespace kesh::issuesync
