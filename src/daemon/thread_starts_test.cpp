// A daemon that can start no thread once its listener is up: each refused
// start costs only what it was for and says so in one log line, while the
// clients it holds are still served.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/fakes.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::SocketClient;

bool Pongs(SocketClient& c) {
  if (!c.Send(R"({"type":"ping"})")) return false;
  std::optional<std::string> line = c.ReadLine(5 * kSecond);
  return line && line->find(R"("type":"pong")") != std::string::npos;
}

int Refusals(const LogCapture& log) {
  int n = 0;
  for (const std::string& m : log.Messages()) n += Contains(m, "thread limit") ? 1 : 0;
  return n;
}

TEST(ThreadStarts, RefusedAfterTheListenerIsUpCostOnlyTheirOwnWork) {
  // Over the fake engine: the real one's spend build calls mktime, whose
  // time-zone reload ThreadSanitizer takes for a race with every log line.
  fakes::FakeEngine engine;
  auto d = DaemonHarness::Start(engine);
  ASSERT_TRUE(d) << d.error().text();
  Result<SocketClient> held = (*d)->Connect();
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE(Pongs(*held));

  LogCapture log;
  std::atomic<int> refused{0};
  ScopedThreadStarter seam([&](std::function<void()>) -> std::thread {
    refused.fetch_add(1);
    throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
  });

  // A new client is told, then closed: not a dead socket.
  Result<SocketClient> fresh = (*d)->Connect();
  ASSERT_TRUE(fresh) << fresh.error().text();
  std::optional<std::string> line = fresh->ReadLine(5 * kSecond);
  ASSERT_TRUE(line) << "no line before the close";
  EXPECT_NE(line->find(R"("type":"error")"), std::string::npos) << *line;
  EXPECT_NE(line->find("could not start a thread for this connection"), std::string::npos) << *line;
  EXPECT_TRUE(fresh->WaitClosed(5 * kSecond));

  // A request run on a thread of its own is answered with an error line.
  ASSERT_TRUE(held->Send(R"({"type":"draw_assets","id":"d1"})"));
  std::optional<std::string> refused_line = held->ReadLine(5 * kSecond);
  ASSERT_TRUE(refused_line);
  EXPECT_NE(refused_line->find(R"("type":"error")"), std::string::npos) << *refused_line;
  EXPECT_NE(refused_line->find("could not start this work"), std::string::npos) << *refused_line;

  // Work that wants a worker of its own is dropped; the connection stays.
  ASSERT_TRUE(held->Send(R"({"type":"poke"})"));
  EXPECT_TRUE(Pongs(*held));
  EXPECT_TRUE(log.Contains("kesh: starting a thread for the poke#0 worker: thread limit"))
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Contains("kesh: closed a connection: server: starting a thread: thread limit"))
      << ::testing::PrintToString(log.Messages());

  // One line per refused start, including any the daemon's own background
  // work tried meanwhile (each logs right after its refusal).
  for (int i = 0; i < 200 && Refusals(log) < refused.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(refused.load(), 2);
  EXPECT_EQ(Refusals(log), refused.load()) << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(Pongs(*held));
}

}  // namespace
}  // namespace kesh::daemon
