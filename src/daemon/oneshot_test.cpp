#include "daemon/oneshot.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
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

}  // namespace
}  // namespace kesh::daemon
