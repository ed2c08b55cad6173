#pragma once
// Test helpers for the server's tests: a server on a socket in a temp
// folder, serving on a thread of its own, and a client that connects to it.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/record_command.h"
#include "server/server.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"
#include "wire/commands/agents.h"
#include "wire/commands/board.h"
#include "wire/commands/team.h"
#include "base/sync/mutex.h"

namespace kesh::server {

// Short timings so tests never wait for production values.
inline Settings FastSettings() {
  Settings s;
  s.listen_wait = 600 * kMillisecond;
  s.listen_retry = 50 * kMillisecond;
  s.dial_timeout = 100 * kMillisecond;
  s.accept_pause = 10 * kMillisecond;
  s.outbox.write_slice = 50 * kMillisecond;
  s.outbox.dead_reader_window = 400 * kMillisecond;
  return s;
}

// The scratchpad family's command as that family declares it (whole, with
// its refusal and the answer a request gets without an action), for the
// tests that drive every command of a daemon's table.
inline verbs::Entry ScratchpadCommand(
    std::function<wire::ScratchpadResult(const wire::ScratchpadRequest&, journal::Pending*)> fn = nullptr) {
  return RecordCommand<wire::ScratchpadRequest, wire::ScratchpadResult>(
      [](const wire::ScratchpadRequest& r, std::string_view why) {
        wire::ScratchpadResult out;
        out.verb = r.verb;
        out.item = r.item;
        out.detail = std::string(why);
        return out;
      },
      "this daemon keeps no scratchpad", std::move(fn));
}

// The outputs family's review command as that family declares it, refused
// by the error line while the daemon stops.
inline verbs::Entry ReviewOutputCommand(
    std::function<wire::ReviewOutputResult(const wire::ReviewOutput&, journal::Pending*)> fn = nullptr) {
  return RecordCommand<wire::ReviewOutput, wire::ReviewOutputResult>(
      [](const wire::ReviewOutput&, std::string_view why) {
        wire::ReviewOutputResult out;
        out.detail = std::string(why);
        out.at = Now();
        return out;
      },
      "this daemon does not record reviews", std::move(fn), RecordRefusal::kByError);
}

// The team family's requests as that family declares them (each a
// ReplyCommand on the team lane; one that invites refused with an invite
// result, any other with a team_refused; without an action, "this daemon
// does not do teams"), added to the server's table.
struct TeamVerb {
  std::string_view name;
  bool invites = false;
};
inline void AddTeamCommands(Server& srv, std::span<const TeamVerb> names,
                            std::function<wire::VerbReply(const wire::TeamRequest&)> fn) {
  for (const TeamVerb& v : names) {
    verbs::Entry e = ReplyCommand<wire::TeamRequest>(
        std::string(v.name), "team",
        [invites = v.invites](const wire::TeamRequest& r, std::string_view why) -> wire::VerbReply {
          if (invites) return wire::TeamInviteResult{.ok = false, .login = r.login, .sentence = std::string(why)};
          return wire::TeamRefused{.request = r.type, .sentence = std::string(why)};
        },
        [](const wire::TeamRequest& r) -> wire::VerbReply {
          return wire::TeamRefused{.request = r.type, .sentence = "this daemon does not do teams"};
        },
        fn);
    ASSERT_TRUE(srv.verbs().Add(std::move(e)));
  }
}

// A gate handlers wait on until the test opens it.
struct Gate {
  kesh::Mutex mu;
  kesh::CondVar cv;
  bool open KESH_GUARDED_BY(mu) = false;
  int entered KESH_GUARDED_BY(mu) = 0;
  void Pass() {
    kesh::MutexLock l(mu);
    ++entered;
    cv.NotifyAll();
    while (!open) cv.Wait(mu);
  }
  bool AwaitEntered(int n, Duration d = 3 * kSecond) {
    kesh::MutexLock l(mu);
    const auto until = std::chrono::steady_clock::now() + d;
    while (entered < n && cv.WaitUntil(mu, until)) {
    }
    return entered >= n;
  }
  int Entered() {
    kesh::MutexLock l(mu);
    return entered;
  }
  void Open() {
    kesh::MutexLock l(mu);
    open = true;
    cv.NotifyAll();
  }
};

class Served {
 public:
  explicit Served(Settings s = FastSettings(), std::string sock = "")
      : server_(std::make_unique<Server>(sock.empty() ? dir_.Sub("state/kesh.sock") : sock,
                                         std::move(s))) {
    // What the daemon's features hand a server: the contract's default.
    server_->DefaultTopics = {"runtimes", "spend", "health"};
  }
  ~Served() { Stop(); }

  Server& server() { return *server_; }
  const std::string& path() const { return server_->Addr(); }
  testing::TempDir& dir() { return dir_; }

  // Listens and serves on a thread of its own.
  void Start(std::function<wire::Snapshot()> build = nullptr) {
    Status st = server_->Listen();
    ASSERT_TRUE(st) << st.error().text();
    serving_ = std::thread([this, build] { server_->Serve(build); });
  }
  void Stop() {
    if (!server_) return;
    server_->Close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  testing::SocketClient Connect() {
    auto c = testing::SocketClient::Connect(path());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

}  // namespace kesh::server
