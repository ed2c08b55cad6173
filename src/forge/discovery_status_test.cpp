/*
 * Checks the discovery summary against hand-built state and against a fake gh on the PATH. The
 * fixture supplies empty shelves that the tests fill through small helpers, and most expectations
 * are measured from one fixed moment. The breaker test and the missing-gh test leave the shelves
 * empty, so whatever reason appears there comes from the GitHub CLI's side.
 */
#include "forge/discovery_status.h"

#include <memory>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "forge/gh_resolve.h"
#include "forge/gh_run.h"
#include "outputs/state/records.h"
#include "forge/testing/fake_gh.h"
#include "supervise/breaker.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using ghfake::FakeGH;
using ghfake::GHTestEnv;

const Time kStatusNow = FromUnix(1'780'000'000);
const std::string kStatusRepo = "remote:github.com/octo/app";

class DiscoveryStatusTest : public ::testing::Test {
 protected:
  // The shelves are optional in State; they must exist before Create and Scan dereference them.
  void SetUp() override {
    s_.PendingPRCreates.emplace();
    s_.PRDiscoveryScans.emplace();
    s_.PRPollSchedules.emplace();
  }
  // A second create under the same key replaces the first, so tests that need two creates use two
  // keys.
  void Create(const std::string& key, PendingPRCreate p) {
    s_.PendingPRCreates->insert_or_assign(key, std::make_shared<PendingPRCreate>(std::move(p)));
  }
  void Scan(const std::string& repo, PRDiscoveryScan scan) {
    s_.PRDiscoveryScans->insert_or_assign(repo, std::make_shared<PRDiscoveryScan>(std::move(scan)));
  }

  GHTestEnv env_;
  State s_;
};

// Runs one create at a time through the summary and checks both whether it counts and when the
// summary would next change by itself.
TEST_F(DiscoveryStatusTest, CreatesCountOnlyOnceTheirAddressIsOverdue) {
  struct Case {
    std::string name;
    PendingPRCreate p;
    bool counted;
    Time flip;
  };
  // The flip is the nearest change still ahead. Ended 4 minutes ago, the 5 minute grace runs out
  // at now + 1 minute, well before the day's window closes. Ended 6 minutes ago, the grace ran out
  // a minute ago and no longer matters, so the flip is the end plus 24 hours and one tick. Skipped
  // creates leave it zero.
  const std::vector<Case> cases = {
      {"completed 4 min ago waits out its grace",
       {.RepositoryID = kStatusRepo, .At = kStatusNow - 10 * kMinute, .EndedAt = kStatusNow - 4 * kMinute, .EndStatus = "completed",
        .OutcomeDetail = "gh pr create ended without an address"},
       false, kStatusNow + kMinute},
      {"completed 6 min ago counts",
       {.RepositoryID = kStatusRepo, .At = kStatusNow - 10 * kMinute, .EndedAt = kStatusNow - 6 * kMinute, .EndStatus = "completed",
        .OutcomeDetail = "gh pr create ended without an address"},
       true, kStatusNow - 6 * kMinute + 24 * kHour + Duration(1)},
      {"no_url counts at once",
       {.RepositoryID = kStatusRepo, .ResultKind = "no_url", .ResultAt = kStatusNow - kMinute, .At = kStatusNow - 2 * kMinute},
       true, kStatusNow - kMinute + 24 * kHour + Duration(1)},
      {"still running does not count",
       {.RepositoryID = kStatusRepo, .At = kStatusNow - 2 * kMinute}, false, kStatusNow - 2 * kMinute + 24 * kHour + Duration(1)},
      {"ended otherwise does not count",
       {.RepositoryID = kStatusRepo, .At = kStatusNow - 9 * kMinute, .EndedAt = kStatusNow - 8 * kMinute, .EndStatus = "failed"},
       false, kStatusNow - 8 * kMinute + 24 * kHour + Duration(1)},
      {"older than a day is skipped",
       {.RepositoryID = kStatusRepo, .ResultKind = "no_url", .ResultAt = kStatusNow - 25 * kHour}, false, Time{}},
      {"minted is skipped",
       {.RepositoryID = kStatusRepo, .ResultKind = "no_url", .ResultAt = kStatusNow - kMinute, .Outcome = "minted"}, false,
       Time{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the previous case could leave its create behind and change the count.
    s_.PendingPRCreates->clear();
    Create("k", c.p);
    const PRDiscoveryStatus st = DiscoveryStatus(s_, kStatusNow, false);
    EXPECT_EQ(st.Unresolved, c.counted ? 1 : 0);
    EXPECT_EQ(st.Repositories, c.counted ? std::vector<std::string>{"octo/app"} : std::vector<std::string>{});
    // A counted create without OutcomeDetail adds to the count and the repositories but gives no
    // reason, as the no_url case shows.
    EXPECT_EQ(st.Reasons.empty(), !c.counted || c.p.OutcomeDetail.empty());
    EXPECT_EQ(st.NextFlip, c.flip);
  }
}

TEST_F(DiscoveryStatusTest, ScansAndTheScheduleSayWhyWithDistinctSortedSentences) {
  // The error wins over the coverage reason here, so "hidden by the error" must not appear below.
  Scan("remote:github.com/zed/z", {.LastError = "HTTP 502", .CoverageReason = "hidden by the error"});
  // A request error does not hide the coverage reason, so this scan gives two sentences.
  Scan(kStatusRepo, {.RequestLastError = "HTTP 403", .CoverageReason = "The retained pull request discovery limit was "
                                                                   "reached"});
  // A scan with neither an error nor a coverage reason does not list its repository.
  Scan("remote:github.com/quiet/q", {.LastSuccessAt = kStatusNow});
  // Two creates with the same repository and detail count twice but share one entry in each list.
  Create("a", {.RepositoryID = kStatusRepo, .ResultKind = "no_url", .ResultAt = kStatusNow, .OutcomeDetail = "no address"});
  Create("b", {.RepositoryID = kStatusRepo, .ResultKind = "no_url", .ResultAt = kStatusNow, .OutcomeDetail = "no address"});
  s_.PRPollSchedules->insert_or_assign(
      "global", std::make_shared<PRPollSchedule>(PRPollSchedule{
                    .LastError = "HTTP 502", .CoverageReason = "The repository discovery limit was reached"}));
  // Polling is off here, yet reasons held in the state are still reported.
  const PRDiscoveryStatus st = DiscoveryStatus(s_, kStatusNow, true);
  EXPECT_EQ(st.Unresolved, 2);
  EXPECT_TRUE(st.Disabled);
  EXPECT_EQ(st.Repositories, (std::vector<std::string>{"octo/app", "zed/z"}));
  EXPECT_EQ(st.Reasons, (std::vector<std::string>{
                            "The forge could not be asked: HTTP 403",
                            "The forge could not be asked: HTTP 502",
                            "The repository discovery limit was reached",
                            "The retained pull request discovery limit was reached",
                            "no address",
                        }));
}

TEST_F(DiscoveryStatusTest, AnOpenBreakerIsAReasonAndItsEndAFlip) {
  FakeGH gh(env_.Folder("gh"));
  env_.SetPath({gh.dir()});
  gh.Answer({.err = "HTTP 502: Bad Gateway (https://api.github.com/user)\n", .exit = 1});
  // Three failed calls in a row are enough to open the breaker, which the next lines confirm.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(GHCall(Context::Background(), {"api", "user"}).status);
  const std::optional<Error> open = GHBreakerOpen();
  ASSERT_TRUE(open);
  const Time until = As<supervise::OpenError>(*open)->until;
  // The breaker's end was set while the test ran, so it is compared with the current time and not
  // with kStatusNow.
  const PRDiscoveryStatus st = DiscoveryStatus(s_, Now(), false);
  EXPECT_EQ(st.Reasons, (std::vector<std::string>{"The forge could not be asked: GitHub CLI calls are paused after "
                                                  "repeated failures; Kesh tries one again shortly"}));
  EXPECT_EQ(st.NextFlip, until);
  EXPECT_EQ(st.Unresolved, 0);
  EXPECT_TRUE(st.Repositories.empty());
}

TEST_F(DiscoveryStatusTest, NoRunnableGhIsAReasonUnlessPollingIsOff) {
  const std::string plain = env_.Folder("plain");
  // A file named gh is present, but ResolveGH must still refuse it.
  kesh::testing::WriteFile(plain + "/gh", "#!/bin/sh\n");
  env_.SetPath({plain});
  ASSERT_FALSE(ResolveGH(Context::Background()));
  const std::vector<std::string> on = DiscoveryStatus(s_, kStatusNow, false).Reasons;
  ASSERT_EQ(on.size(), 1u);
  EXPECT_TRUE(HasPrefix(on[0], "The forge could not be asked: Kesh could not find the GitHub CLI (gh)")) << on[0];
  // The state is the same as before; the disabled flag alone removes the sentence.
  EXPECT_TRUE(DiscoveryStatus(s_, kStatusNow, true).Reasons.empty());
}

}  // namespace
}  // namespace kesh::outputs
