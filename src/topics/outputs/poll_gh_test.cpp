// The poll end to end against a fake gh executable: the real forge calls,
// their argument vectors, and what the outputs topic then shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testing/tables_catalog.h"
#include "engine/stores.h"
#include "engine/testing/tree_home.h"
#include "forge/gh_pr.h"
#include "forge/pr_discovery.h"
#include "forge/testing/fake_gh.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/outputs/poll.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/snapshot.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::outputs {
namespace {

namespace pgo = kesh::outputs;

// The base instant of the test, 2027-01-15 08:00 UTC; every other time here is an offset from it.
const Time kGhT0 = FromUnix(1'800'000'000);
constexpr const char* kGhWatched = "https://github.com/octo/app/pull/7";
constexpr const char* kGhFound = "https://github.com/octo/app/pull/500";
// Compared as one whole argument of the `gh pr view` call, so the order and spelling of the fields
// count, not just the set.
constexpr const char* kGhViewFields =
    "state,reviewRequests,body,mergeCommit,mergedAt,closedAt,title,mergeable,headRefOid,isDraft,headRefName,"
    "headRepository,headRepositoryOwner,createdAt,author,statusCheckRollup";

// One `gh pr view` answer in which just the mergeable value and the head branch vary. The single
// completed, successful check run is what the test later expects to read as "passing", and OPEN as
// "open".
std::string GhView(const std::string& mergeable, const std::string& head) {
  return R"({"state":"OPEN","title":"Ship","mergeable":")" + mergeable + R"(","headRefOid":"abc","isDraft":false,)"
         R"("headRefName":")" + head + R"(","headRepository":{"name":"app","nameWithOwner":"octo/app"},)"
         R"("headRepositoryOwner":{"login":"octo"},"createdAt":"2027-01-01T00:00:00Z","author":{"login":"ann"},)"
         R"("statusCheckRollup":[{"__typename":"CheckRun","status":"COMPLETED","conclusion":"SUCCESS"}]})";
}
// One discovery page as `gh api --include` prints it: the status line, a blank line, then the
// body. hasNextPage is false, so the page asks for no follow-up.
std::string GhPage() {
  // Opened by the viewer, so the page files it.
  return "HTTP/2.0 200 OK\r\n\r\n"
         R"({"data":{"viewer":{"login":"me"},"repository":{"nameWithOwner":"octo/app","pullRequests":)"
         R"({"totalCount":1,"pageInfo":{"hasNextPage":false,"endCursor":""},"nodes":[)"
         R"({"number":500,"url":"https://github.com/octo/app/pull/500","title":"Found","state":"OPEN",)"
         R"("mergeable":"MERGEABLE","headRefOid":"def","isDraft":false,"createdAt":"2027-01-01T00:00:00Z",)"
         R"("headRefName":"found","headRepository":{"nameWithOwner":"octo/app"},)"
         R"("repository":{"nameWithOwner":"octo/app"},"author":{"login":"me"}}]}}}})";
}

// Runs a real engine and a real git repository against a scripted gh. A test queues answers in
// gh_, runs the pass, then reads back the calls gh_ recorded and the lines collected in said_.
class PollAgainstFakeGH : public engine::TreeHomeTest {
 protected:
  PollAgainstFakeGH() : repos_("/var/tmp"), gh_(ghEnv_.Folder("gh")) {}
  void SetUp() override {
    TreeHomeTest::SetUp();
    // Done here and again in TearDown, so that a test neither starts from another's asks nor
    // leaves its own behind.
    pgo::ResetAskPRForTests();
    // The fake's folder comes first, so `gh` resolves to it while git is still found in the system
    // folders.
    ghEnv_.SetPath({gh_.dir(), "/usr/bin", "/bin"});
    env_.Set("KESH_FORGE", "");
    // Resolved first because /var/tmp can be a symbolic link, and the session's folder should
    // match the path git reports.
    app_ = std::filesystem::canonical(repos_.path()).string() + "/app";
    kesh::testing::InitRepo(app_);
    // This remote is where the page call gets its owner=octo and name=app.
    kesh::testing::Git(app_, {"remote", "add", "origin", "https://github.com/octo/app.git"});
    config::Config c = Cfg();
    // Ten calls leave room for the three the pass makes, so the budget does not cut the pass
    // short.
    c.ForgePerPass = 10;
    c.OutputsHorizon = 24 * kHour;
    c.OutputsInterval = 20 * kSecond;
    e_ = engine::Engine::New(c, engine::WithTablesOnly(topics::scratchpad::ScratchpadSchema()));
    ScanState& st = StateOf(*e_);
    std::lock_guard lock(st.mu);
    st.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  void TearDown() override {
    pgo::ResetAskPRForTests();
    TreeHomeTest::TearDown();
  }
  pgo::Store& Out() { return *engine::OutputsDb(e_->Outputs()); }

  kesh::testing::TempDir repos_;
  // Must stay declared before gh_, whose initialiser takes its folder from this member.
  pgo::ghfake::GHTestEnv ghEnv_;
  pgo::ghfake::FakeGH gh_;
  kesh::testing::ScopedEnv env_;
  std::string app_;
  std::vector<std::string> said_;
};

TEST_F(PollAgainstFakeGH, OnePassAsksTheWatchedPullRequestPagesTheRepositoryAndTheTopicShowsTheState) {
  // A live session working in app_ is what makes octo/app a repository to page.
  Status put = e_->Reg()->Model().Update([&](registry::State& s) {
    registry::Session ses;
    ses.ID = "ses_live";
    ses.NativeID = "live";
    ses.Runtime = "claude_code";
    ses.Cwd = app_;
    ses.StartedAt = kGhT0 - kHour;
    ses.LastEventAt = kGhT0;
    s.Touch(ses.ID);
    s.PutSession(ses);
  });
  ASSERT_TRUE(put) << put.error().text();
  e_->Reg()->Model().Invalidate();
  // Plants the watched pull request as a detected output of that session, ten minutes old and so
  // well within the 24 hour horizon.
  ASSERT_TRUE(Out().Update([&](pgo::State& s) {
    pgo::Detected d;
    d.ID = pgo::ID(kGhWatched);
    d.Kind = "pull_request";
    d.Ref = kGhWatched;
    d.Session = "ses_live";
    d.Cwd = app_;
    d.At = kGhT0 - 10 * kMinute;
    d.Detail = "the `gh pr create` call in this session returned this URL";
    (*s.Detected)[d.ID] = std::make_shared<const pgo::Detected>(d);
    s.Mark("detected", d.ID);
  }));
  // In the order the pass asks: the watched one, the page, then the one the
  // page filed.
  gh_.Answer({.out = GhView("CONFLICTING", "ship")});
  gh_.Answer({.out = GhPage()});
  gh_.Answer({.out = GhView("MERGEABLE", "found")});

  // The count is shared, so copies of the clock advance together. The first reading is kGhT0
  // itself and each later one is a millisecond on.
  auto n = std::make_shared<int64_t>(0);
  (void)pollPRs(*e_, kGhT0, [n] { return kGhT0 + (*n)++ * kMillisecond; });
  // The streamed part runs only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(said_.empty()) << said_.front();

  const std::vector<pgo::ghfake::FakeCall> calls = gh_.Calls();
  // The third call shows that a pull request filed by the page is asked about in the same pass.
  const std::vector<std::vector<std::string>> want = {
      {"pr", "view", kGhWatched, "--json", kGhViewFields},
      {"api", "graphql", "--include", "--hostname", "github.com", "-f", "query=" + std::string(pgo::kPRPageQuery),
       "-f", "owner=octo", "-f", "name=app"},
      {"pr", "view", kGhFound, "--json", kGhViewFields},
  };
  // Stops the test on a count mismatch, since the loop below indexes calls by the size of want.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(calls[i].argv, want[i]) << i;

  std::shared_ptr<const pgo::State> s = Out().Snapshot();
  ASSERT_TRUE(s->PRDiscoveries);
  EXPECT_TRUE(s->PRDiscoveries->contains(kGhFound));
  ASSERT_TRUE(s->PRs);
  ASSERT_TRUE(s->PRs->contains(kGhFound));
  EXPECT_EQ(s->PRs->at(kGhFound)->State, "open");
  EXPECT_EQ(s->PRs->at(kGhFound)->Head, "found");
  // The state ask also leaves its time on the discovery record.
  EXPECT_FALSE(IsZero(s->PRDiscoveries->at(kGhFound)->LastStateAskedAt));
  const pgo::PRState* watched = s->PRs->contains(kGhWatched) ? s->PRs->at(kGhWatched).get() : nullptr;
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(watched->State, "open");
  EXPECT_EQ(watched->Mergeable, "conflicting");
  EXPECT_EQ(watched->Checks, "passing");
  EXPECT_FALSE(IsZero(watched->ChecksAt));

  // Builds the topic's rows from the stored state a minute later, under the engine's lock, to show
  // that what the pass saved reaches the reader.
  const pgo::HorizonBuild b = e_->WithLock([&] { return OutputsSnapshotLocked(*e_, kGhT0 + kMinute, *s, {}); });
  // Points into b.rows, so b has to outlive it.
  const wire::Output* row = nullptr;
  for (const wire::Output& o : b.rows)
    if (o.ref == kGhWatched) row = &o;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pr_state, "open");
  EXPECT_EQ(row->pr_mergeable, "conflicting");
}

}  // namespace
}  // namespace kesh::topics::outputs
