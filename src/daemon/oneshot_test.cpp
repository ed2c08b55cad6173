#include "daemon/oneshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "config/testing/state_config.h"

namespace kesh::daemon {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

config::Config OneshotConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

TEST(OneShot, BuildsOverATempStateFolderAndClosesWithTheRulebookSentenceOnce) {
  TempDir dir;
  std::vector<std::string> err;
  OneShotSeams seams;
  seams.errf = [&](std::string_view l) { err.emplace_back(l); };
  seams.checkout = [] { return std::string(); };
  auto shot = PrepareWith(OneshotConfigIn(dir.Sub("state")), false, Now(), seams);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->engine().Rulebook().BuiltInPluginDir(), "");
  wire::Snapshot snap = shot->port().Snapshot(Now());
  EXPECT_TRUE(snap.agents);
  EXPECT_TRUE(snap.sessions);
  shot->Close();
  shot->Close();
  shot.reset();
  ASSERT_EQ(err.size(), 1u) << (err.empty() ? "" : err.back());
  EXPECT_EQ(err[0].rfind("kesh: rulebook not found: no built-in agents declared — no rulebook "
                         "folder: ",
                         0),
            0u)
      << err[0];
}

TEST(OneShot, HandsTheCheckoutsRulebookToTheEngine) {
  TempDir dir;
  const std::string root = dir.Sub("checkout");
  WriteFile(root + "/plugins/.claude-plugin/marketplace.json", "{\"name\":\"kesh\"}");
  WriteFile(root + "/plugins/kesh-protocol/.claude-plugin/plugin.json",
            "{\"name\":\"kesh-protocol\",\"version\":\"1.0.0\"}");
  std::vector<std::string> err;
  OneShotSeams seams;
  seams.errf = [&](std::string_view l) { err.emplace_back(l); };
  seams.checkout = [root] { return root; };
  auto shot = PrepareWith(OneshotConfigIn(dir.Sub("state")), false, Now(), seams);
  EXPECT_EQ(shot->engine().Rulebook().BuiltInPluginDir(), root + "/plugins/kesh-protocol");
  EXPECT_TRUE(err.empty()) << err.front();
}

// A fresh state folder, a session known only from its transcript, working
// in a git repository whose own file declares builder: the one verb run
// already finds the declared agent, as a daemon's second scan would.
TEST(OneShot, DeclaresTheAgentsOfFoldersItsOwnScanFound) {
  TempDir dir;
  TempDir repos("/var/tmp");  // /tmp is scratch: no declarations are read there
  kesh::testing::ScopedEnv home("HOME", dir.path());
  const std::string repo = repos.Sub("own");
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\npurpose = \"Builds it\"\n");
  const std::string git = "git -C '" + repo + "' -c user.email=t@t -c user.name=t ";
  for (const char* args : {"init -q -b main", "remote add origin https://github.com/acme/own.git",
                                  "add -A", "commit -q -m one"}) {
    ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  const std::string at = FormatRFC3339(Now() - kMinute);
  const std::string sid = "11111111-2222-3333-4444-555555555555";
  config::Config cfg = OneshotConfigIn(dir.Sub("state"));
  cfg.ClaudeProjects = dir.Sub("claude/projects");
  cfg.CodexSessions = dir.Sub("codex/sessions");
  cfg.Retention = 14 * 24 * kHour;
  WriteFile(cfg.ClaudeProjects + "/-own/" + sid + ".jsonl",
            R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + repo + R"(","timestamp":")" + at +
                R"(","uuid":"u1","message":{"role":"user","content":"hello"}})" "\n");
  OneShotSeams seams;
  seams.errf = [](std::string_view) {};
  seams.checkout = [] { return std::string(); };
  auto shot = PrepareWith(cfg, false, Now(), seams);
  std::shared_ptr<const registry::State> st = shot->engine().Reg()->Snapshot();
  ASSERT_EQ(st->Sessions.size(), 1u);
  bool declared = false;
  for (const auto& [id, a] : st->Agents) {
    if (a->Name != "builder") continue;
    declared = a->Declared;
    EXPECT_EQ(a->DeclaredIn, repo + "/.kesh/agent.toml");
    EXPECT_EQ(a->Purpose, "Builds it");
  }
  EXPECT_TRUE(declared);
  shot->Close();
}

}  // namespace
}  // namespace kesh::daemon
