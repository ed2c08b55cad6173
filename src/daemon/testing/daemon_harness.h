#pragma once
// A daemon in a test: a server on a socket in a temp folder serving on a
// thread of its own, the publishing wiring, the scan cadence with its gates
// and the socket verbs over a given engine, and socket clients for it. The
// daemon's log lines are kept for the test to read.
//
//   auto d = testing::DaemonHarness::StartEngine();  // a real engine on d->state()
//   auto c = d->Subscribe({"sessions"});             // a client after the snapshot line
// or, over a fake:
//   FakeEngine engine;
//   auto d = testing::DaemonHarness::Start(engine);
//
// Owned by the test's thread; destroy it before a borrowed engine.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/cadence.h"
#include "daemon/engine_port.h"
#include "daemon/publishing.h"
#include "server/server.h"
#include "verbs/verb.h"
#include "testing/socket_client.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
class Engine;
struct EngineOptions;
}
namespace kesh::config {
struct Config;
}

namespace kesh::testing {

struct DaemonHarnessOptions {
  const Clock* clock = nullptr;  // null: the system clock; StartEngine's engine reads it too
  // The clock of the server's request deadlines; null: the system clock. A
  // clock the test never moves keeps a slow read from running out of time.
  const Clock* deadline_clock = nullptr;
  Duration scan_fast = 5 * kSecond;
  Duration scan_quiet = 3 * kMinute;
  Duration scan_slow = 30 * kSecond;
  Duration repos_every = 20 * kSecond;
  Duration repos_idle = 2 * kMinute;
  daemon::MaintainTimings timings;
  // The features' socket verbs; StartEngine takes its own engine's.
  std::vector<verbs::Entry> verbs;
  // Resent commands are answered from the engine's receipts, as the daemon
  // answers them.
  bool keep_receipts = false;
  // StartEngine's changes to its engine's settings, e.g. transcript folders.
  std::function<void(config::Config&)> configure;
  // StartEngine's changes to its engine's options, e.g. an identity hook.
  std::function<void(engine::EngineOptions&)> engine_options;
  // StartEngine's own set-up of its engine before anything runs on it, e.g.
  // a seam its maintainer reads: set later, that write races the maintainer.
  std::function<void(engine::Engine&)> engine_ready;
};

class DaemonHarness {
 public:
  // Listens, wires and serves. Errors: the server's Listen.
  [[nodiscard]] static Result<std::unique_ptr<DaemonHarness>> Start(
      daemon::EnginePort& engine, DaemonHarnessOptions opts = {});
  // The same over a real engine of its own on the state folder state(),
  // closed when the harness is destroyed.
  [[nodiscard]] static Result<std::unique_ptr<DaemonHarness>> StartEngine(
      DaemonHarnessOptions opts = {});

  // The state folder under the harness's temp folder.
  std::string state() const { return dir_.Sub("state"); }
  // The harness's own engine; null for Start.
  engine::Engine* engine() { return engine_.get(); }
  ~DaemonHarness();
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  server::Server& server() { return *server_; }
  daemon::PokePaths& paths() { return *paths_; }
  const std::shared_ptr<daemon::ScanCadence>& cadence() const { return cadence_; }
  // The repositories' gate, as a pass behind it with repos_every and
  // repos_idle arms it; null without a cadence.
  struct Gates {
    std::shared_ptr<daemon::IdleGate> repos;
  };
  const Gates& gates() const { return gates_; }
  const std::string& socket() const { return server_->Addr(); }
  TempDir& dir() { return dir_; }

  [[nodiscard]] Result<SocketClient> Connect();
  // Connects and subscribes to topics; the client has read the snapshot line
  // when one came within timeout.
  [[nodiscard]] Result<SocketClient> Subscribe(const std::vector<std::string>& topics,
                                               Duration timeout = 2 * kSecond);

  // The daemon's log lines so far.
  std::vector<std::string> Logged() const;

  // Stops the maintainer, closes the server and joins its thread; the
  // destructor does it when the test did not.
  void Stop();

 private:
  DaemonHarness() = default;
  Status Wire(daemon::EnginePort& engine, const DaemonHarnessOptions& opts);

  TempDir dir_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<daemon::EnginePort> port_;
  std::unique_ptr<server::Server> server_;
  std::shared_ptr<daemon::PokePaths> paths_;
  std::shared_ptr<daemon::ScanCadence> cadence_;
  Gates gates_;
  std::thread serving_;
  bool stopped_ = false;
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
};

// Whether a protocol line is an update of topic (and, when cause is not
// empty, names it as its cause).
bool IsUpdate(std::string_view line, std::string_view topic, std::string_view cause = {});

// Reads lines until one satisfies pred or timeout passes; the line or none.
std::optional<std::string> ReadUntil(SocketClient& c,
                                     const std::function<bool(std::string_view)>& pred,
                                     Duration timeout);

}  // namespace kesh::testing
