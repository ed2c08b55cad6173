// The daemon's drain against a real socket server: the server stops taking
// work and the drain waits for its unwritten replies.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/main_loop.h"
#include "server/server.h"
#include "server/socket_verbs.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"

namespace kesh::daemon {
namespace {

using testing::SocketClient;

// Runs a real server on a socket in a temporary folder, with Serve on a thread of its own. The
// folder is declared first and so destroyed last, after the server that uses it.
class ServedSocket {
 public:
  ServedSocket() {
    server::Settings st;
    st.listen_wait = 500 * kMillisecond;
    st.outbox.write_slice = 50 * kMillisecond;
    st.outbox.dead_reader_window = 20 * kSecond;  // a stuck writer stays stuck
    srv_ = std::make_unique<server::Server>(dir_.Sub("state/kesh.sock"), st);
    // A command to refuse: the team family's leave, without its action.
    constexpr server::TeamVerb kLeave[] = {{"team_leave"}};
    server::AddTeamCommands(*srv_, kLeave, nullptr);
    // Listening comes before the serving thread starts, so a test can connect as soon as the
    // constructor returns.
    Status ok = srv_->Listen();
    EXPECT_TRUE(ok) << ok.error().text();
    serving_ = std::thread([this] { srv_->Serve(); });
  }
  ~ServedSocket() {
    // Close has to precede the join, which waits for Serve to return; destroying a thread still
    // joinable would end the process.
    srv_->Close();
    serving_.join();
  }
  server::Server& srv() { return *srv_; }
  SocketClient Connect() {
    auto c = SocketClient::Connect(srv_->Addr());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<server::Server> srv_;
  std::thread serving_;
};

// The client sends three requests of about 900 KiB and reads nothing, so the answers back up on
// the server's side.
TEST(DrainServer, AClientThatNeverReadsIsNamedAsUnwrittenReplies) {
  ServedSocket s;
  SocketClient c = s.Connect();
  // Each answer ("unknown type xxx…") is far more than the socket holds.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(R"({"type":")" + std::string(900 << 10, 'x') + R"("})"));
  }
  // Shutdown must not begin before a reply is stuck, so short flushes of 20 ms repeat until one
  // reports something left, for three seconds at most.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20 * kMillisecond);
    if (s.srv().Flush(ctx) > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no reply ever queued";
  }
  std::vector<std::string> log;
  ShutdownDeps deps;
  deps.server = &s.srv();
  deps.kill_children = [] { return 0; };
  // Far below the 20 s dead-reader window, so the drain is cut while the writer is still stuck.
  deps.bound = 200 * kMillisecond;
  deps.logf = [&](std::string_view line) { log.emplace_back(line); };
  DrainReport r = ShutdownDaemon(deps, nullptr);
  // The expected count is 1 although three requests were sent, so it is not a tally of requests.
  EXPECT_EQ(r.cut, (std::vector<std::string>{"unwritten replies (1)"}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" — still running: unwritten replies (1)")) << log[0];
  EXPECT_TRUE(s.srv().Stopping());
}

// The connection opened before the shutdown stays usable afterwards, because the server itself is
// closed only by the fixture's destructor.
TEST(DrainServer, AfterTheDrainACommandIsRefusedAndAPingAnswered) {
  ServedSocket s;
  SocketClient c = s.Connect();
  ShutdownDeps deps;
  deps.server = &s.srv();
  deps.kill_children = [] { return 0; };
  deps.logf = [](std::string_view) {};
  DrainReport r = ShutdownDaemon(deps, nullptr);
  EXPECT_TRUE(r.cut.empty());
  ASSERT_TRUE(c.Send(R"({"type":"team_leave","id":"t1"})"));
  // The refusal must echo the request's id. A failed read becomes an empty string, which shows up
  // as a plain mismatch.
  EXPECT_EQ(c.ReadLine(2 * kSecond).value_or(""),
            R"({"type":"team_refused","request":"team_leave","sentence":"Kesh is shutting down, )"
            R"(so this was not done. Send it again once Kesh is back.","id":"t1"})");
  ASSERT_TRUE(c.Send(R"({"type":"ping"})"));
  EXPECT_TRUE(c.ReadLine(2 * kSecond).value_or("").starts_with(R"({"type":"pong")"));
}

}  // namespace
}  // namespace kesh::daemon
