#include "daemon/children.h"

#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using kesh::testing::TempDir;

TEST(Children, SpendReachesTheDaemonAsOneUpkeepLine) {
  TempDir dir;
  config::Config cfg;
  cfg.StateDir = dir.Sub("state");
  cfg.Socket = dir.Sub("state/kesh.sock");
  server::Server srv(cfg.Socket);
  ASSERT_TRUE(srv.Listen());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<wire::UpkeepSpent> got;
  srv.Handle("upkeep_spent", server::UpkeepHandler([&](const wire::UpkeepSpent& s) {
               std::lock_guard l(mu);
               got.push_back(s);
               cv.notify_all();
             }));
  std::thread serving([&] { srv.Serve(); });
  std::vector<std::string> warn;
  std::unique_ptr<runtimes::Children> c = InstallChildren([&](std::string_view l) { warn.emplace_back(l); }, cfg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Dir, cfg.StateDir + "/children");
  c->report("sess-1", {{"", runtimes::Usage{1, 2, 3, 4}}});
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(3), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].session, "sess-1");
    ASSERT_EQ(got[0].spent.count(""), 1u);
    EXPECT_EQ(got[0].spent.at(""), (wire::UpkeepUsage{1, 2, 3, 4}));
  }
  EXPECT_TRUE(warn.empty());
  srv.Close();
  serving.join();
}

TEST(Children, WithoutADaemonTheSpendIsLostWithOneWarning) {
  TempDir dir;
  config::Config cfg;
  cfg.StateDir = dir.Sub("state");
  cfg.Socket = dir.Sub("state/kesh.sock");
  std::vector<std::string> warn;
  std::unique_ptr<runtimes::Children> c = InstallChildren([&](std::string_view l) { warn.emplace_back(l); }, cfg);
  ASSERT_NE(c, nullptr);
  c->report("sess-2", {{"m", runtimes::Usage{0, 0, 0, 1}}});
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].rfind("kesh: a model child's spend could not reach the daemon (dial unix ", 0),
            0u)
      << warn[0];
  EXPECT_TRUE(warn[0].ends_with("), so it is not in the upkeep tally: session sess-2")) << warn[0];
}

TEST(Children, NoStateFolderNoChildrenFolder) {
  config::Config cfg;
  EXPECT_EQ(InstallChildren(nullptr, cfg), nullptr);
}

}  // namespace
}  // namespace kesh::daemon
