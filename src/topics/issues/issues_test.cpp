/*
 * Checks the declared issues pass, first its shape and then one run of it. The first test reads
 * the pass list without running anything. The second sets the path to a fake gh, records one
 * mirror target, queues three answers and calls the pass body directly, then checks the calls
 * made, the stored target and the log line.
 */
#include "topics/issues/issues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "forge/issue_calls.h"
#include "forge/testing/fake_gh.h"
#include "issuesync/host.h"
#include "testing/temp_dir.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::topics::issues {
namespace {

TEST(IssuesFeature, OnePassOnTheOutputsPeriodSingleFlight) {
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path());
  // Differs from the 20-second default, so the period check below shows that the setting is used.
  cfg.OutputsInterval = 7 * kSecond;
  auto e = engine::Engine::New(cfg);
  engine::Feature f = Declare();
  EXPECT_EQ(f.name, "issues");
  ASSERT_TRUE(f.passes);
  passes::PassList list = f.passes(*e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "issues");
  EXPECT_EQ(list[0].period, 7 * kSecond);
  EXPECT_EQ(list[0].flight, passes::Flight::kSingle);
  EXPECT_TRUE(passes::Validate(list));
}

// Puts headers between the status line and the blank line. Each header must bring its own CRLF;
// without headers the blank line follows the status line at once.
std::string IssuesAnswer(const std::string& body, const std::string& headers = "") {
  return "HTTP/2.0 200 OK\r\n" + headers + "\r\n" + body;
}

// The pass as the daemon runs it, on a real engine over its state folder's
// work.db: a new target is gated and read within the first tick.
TEST(IssuesFeature, TheFirstTickGatesAndReadsANewTarget) {
  outputs::ghfake::GHTestEnv env;
  outputs::ghfake::FakeGH gh(env.Folder("gh"));
  env.SetPath({gh.dir()});
  outputs::ForgetViewerLoginForTests();
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path());
  cfg.IssuePerPass = 3;
  cfg.IssuePollInterval = 5 * kMinute;
  auto e = engine::Engine::New(cfg);
  std::mutex mu;
  std::vector<std::string> logs;
  e->Seams().SetWorkLog([&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  });
  issuesync::Host& host = e->Mirror().Host();
  kesh::work::IssueMirror* store = nullptr;
  host.Locked([&] { store = host.Mirror(); });
  ASSERT_NE(store, nullptr);
  const std::string web = "remote:github.com/acme/web";
  // One instant serves both the recorded switch and the run, so FullReadAt can be compared
  // exactly.
  const Time now = SystemClock().Now();
  ASSERT_TRUE(store->RecordMirrorSwitch(Context::Background(), now, {web, "github", web, "", dir.path()}));

  // One answer for each expected call, in the order login, repository, issue list; the count of
  // three below would expose an extra or missing call.
  gh.Answer({.out = IssuesAnswer(R"({"login":"me"})")});
  gh.Answer({.out = IssuesAnswer(R"({"private":true})")});
  gh.Answer({.out = IssuesAnswer(R"([{"number":4,"state":"open","title":"t","updated_at":"2026-06-01T00:00:00Z"}])",
                                 "X-RateLimit-Remaining: 4999\r\n")});
  passes::PassList list = Declare().passes(*e);
  ASSERT_EQ(list.size(), 1u);
  (void)list[0].body(passes::Run{e->Life(), SystemClock(), now});

  EXPECT_EQ(gh.Calls().size(), 3u);
  auto targets = store->MirrorTargets(Context::Background());
  ASSERT_TRUE(targets);
  ASSERT_EQ(targets->size(), 1u);
  EXPECT_EQ((*targets)[0].GateReason, "");
  EXPECT_TRUE((*targets)[0].On);
  EXPECT_EQ((*targets)[0].FullReadAt, now);
  std::lock_guard lock(mu);
  // The 4999 is the header value of the third answer, and that answer lists one issue.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "issues: acme/web 200 remaining=4999 changed=1\n"), logs.end())
      << ::testing::PrintToString(logs);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::issues
