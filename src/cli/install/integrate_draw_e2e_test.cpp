// The detached drawing end to end: the real kesh starting `kesh integrate
// draw` in the background, and the daemon's draw_assets request, under the
// live switch test programs need.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "assets/progress.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/git_repo.h"

namespace kesh::cli::e2e {
namespace {

const std::vector<std::string> kLive = {"KESH_TEST_PROGRAM=1", "KESH_LIVE_RUNTIMES=1"};

// Waits for the detached drawing to finish its record; the bound only keeps
// a broken child from hanging the test.
std::optional<assets::Progress> WaitFinished(const std::string& state) {
  for (int i = 0; i < 2000; ++i) {
    std::optional<assets::Progress> p = assets::ReadProgress(state);
    if (p && p->finished) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return assets::ReadProgress(state);
}

TEST(IntegrateDrawE2E, BackgroundStartDrawsDetachedAndLogsItsLines) {
  Home h;
  const std::string repo = h.home() + "/team";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"ava\"\n");
  onboard::Selection sel;
  sel.Confirm({repo}, "repos add", Now());
  ASSERT_TRUE(onboard::SaveSelection(h.state(), sel));
  testing::WriteFile(h.state() + "/drawing.log", "an earlier drawing\n");

  const testing::ProgramResult refused = h.Kesh({"integrate", "draw", "--background"}, "", {"KESH_TEST_PROGRAM=1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "kesh integrate draw: refused inside a test program\n");

  const testing::ProgramResult r = h.Kesh({"integrate", "draw", "--background"}, "", kLive);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("drawing in the background (pid ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("); `kesh health` shows how far it is, and " + h.state() +
                              "/drawing.log holds its lines.\n"))
      << r.out;
  const int64_t pid = std::stoll(r.out.substr(std::string_view("drawing in the background (pid ").size()));
  std::optional<assets::Progress> p = WaitFinished(h.state());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, pid);
  EXPECT_EQ(p->total, 0);
  EXPECT_EQ(testing::ReadFile(h.state() + "/drawing.log"),
            "an earlier drawing\n"
            "Agent icons and flow charts, drawn after install\n"
            "  nothing to draw: no icon or chart that install was told yes for is missing\n"
            "        or stale.\n");
}

TEST(IntegrateDrawE2E, TheDaemonsDrawRequestStartsOneDrawingAndLogsARunningOne) {
  Home h;
  auto d = h.Daemon({}, kLive);
  ASSERT_TRUE(Answers(h.socket())) << d->Err();
  auto c = SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->Send(R"({"type":"draw_assets","id":"d1"})"));
  std::optional<assets::Progress> p = WaitFinished(h.state());
  ASSERT_TRUE(p) << d->Err();
  EXPECT_EQ(p->total, 0);
  EXPECT_NE(p->pid, d->pid());

  // A drawing that runs (this process, holding the lock) is named in the log.
  // The finished drawing writes its last record before its process lets go
  // of the lock: take the lock once it has.
  Result<assets::DrawLock> lock = assets::drawLock(h.state());
  for (int i = 0; i < 2000 && !lock; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock = assets::drawLock(h.state());
  }
  ASSERT_TRUE(lock) << lock.error().text();
  assets::Progress running;
  running.pid = ::getpid();
  running.started = Now();
  running.total = 3;
  running.done = 1;
  ASSERT_TRUE(assets::WriteProgress(h.state(), running));
  ASSERT_TRUE(c->Send(R"({"type":"draw_assets","id":"d2"})"));
  EXPECT_TRUE(d->WaitErr(fmt::format("draw_assets: a drawing is already running (pid {}, 1 of 3 done); `kesh health` shows how far it is",
                                     ::getpid()),
                         20 * kSecond))
      << d->Err();
  d->Kill(SIGTERM);
  d->Wait(20 * kSecond);
}

}  // namespace
}  // namespace kesh::cli::e2e
