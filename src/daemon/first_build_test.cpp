// A daemon engine's first full build over outputs whose files git has not
// been asked about yet: the versions are read before the engine's lock is
// taken, and the build under it only finds them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/scope_exit.h"
#include "config/testing/state_config.h"
#include "daemon/features.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "repos/git_runner.h"
#include "testing/temp_dir.h"
#include "wire/topics_outputs.h"

namespace kesh::daemon {
namespace {

TEST(FirstBuild, ReadsTheOutputsVersionsBeforeTakingTheLock) {
  kesh::testing::TempDir dir;
  config::Config cfg = kesh::testing::StateConfig(dir.path() + "/state");
  cfg.OutputsGit = true;
  // The outputs below are announced one hour before now, well inside this 24-hour horizon.
  cfg.OutputsHorizon = 24 * kHour;
  const Time now = Now();
  // Two files an agent announced, one in a folder of its own.
  const std::string work = dir.path() + "/work";
  std::filesystem::create_directories(work + "/docs");
  const std::vector<std::string> files = {work + "/notes.md", work + "/docs/plan.md"};
  for (const std::string& f : files) kesh::testing::WriteFile(f, "words\n");

  // Guards the two counters, which the fake git may bump from whichever thread calls it.
  std::mutex mu;
  std::atomic<bool> locking = false;
  int logs_before = 0, logs_after = 0;
  outputs::GitFn was = outputs::Git();
  // The git function is shared by the whole process, so it is put back on every exit, a failed
  // ASSERT included. Being declared before the engine, this runs after the engine is destroyed and
  // before the counters the fake captures by reference go away.
  ScopeExit restore([&] { outputs::Git() = was; });
  // Stands in for git from before the engine exists. It answers a work tree check, a clean status
  // and a one-commit log; any other call fails as not found.
  outputs::Git() = [&](const std::string&, const outputs::GitArgs& args) -> Result<std::string> {
    if (args.empty()) return Fail(Code::kInvalidArgument, "no git verb");
    if (args[0] == "rev-parse" && args.size() == 2 && args[1] == "--is-inside-work-tree") return std::string("true\n");
    if (args[0] == "status") return std::string();
    if (args[0] == "log" && args.size() == 5 && args[1] == "-1" && args[2] == "--format=%h") {
      std::lock_guard lock(mu);
      (locking ? logs_after : logs_before) += 1;
      return std::string("abc1234\n");
    }
    return Fail(Code::kNotFound, "not a repository");
  };

  auto e = engine::Engine::New(cfg, WithFeatures());
  auto* outs = engine::OutputsDb(e->Outputs());
  ASSERT_NE(outs, nullptr);
  ASSERT_TRUE(outs->Update([&](outputs::State& s) {
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string id = "out_00000000000" + std::to_string(i);
      s.Announced->emplace(id, std::make_shared<const outputs::Announced>(outputs::Announced{
                                   .ID = id, .Kind = "document", .Ref = files[i], .Title = "notes",
                                   .Cwd = work, .At = now - kHour, .Audience = "owner"}));
    }
  }));
  // The first pause flips the flag for good: a log call before it counts in logs_before, a later
  // one in logs_after.
  e->Seams().SetBuildPauses([&] { locking = true; }, nullptr, nullptr);

  wire::Snapshot snap = e->Snapshot(now);
  std::shared_ptr<const wire::Outputs> topic = snap.outputs.Share<wire::Outputs>();
  ASSERT_TRUE(topic);
  // Counted because the loop's checks would pass over an empty topic.
  int versioned = 0;
  for (const wire::Output& o : topic->outputs) {
    SCOPED_TRACE(o.ref);
    ASSERT_TRUE(o.version);
    EXPECT_EQ(o.version->kind, "commit");
    EXPECT_EQ(o.version->value, "abc1234");
    ++versioned;
  }
  EXPECT_EQ(versioned, 2);
  std::lock_guard lock(mu);
  // One log call for each of the two files, all ahead of the pause; asking twice for a file would
  // fail here too.
  EXPECT_EQ(logs_before, 2);
  EXPECT_EQ(logs_after, 0);
  ASSERT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::daemon
