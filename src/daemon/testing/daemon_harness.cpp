/*
 * Builds a daemon inside the test process: Wire puts a listening server, the publishing wiring and
 * a serving thread over an engine port, and StartEngine first makes a real engine to put behind
 * that port. Clients then reach it through the socket as separate connections. Teardown runs the
 * other way, with the serving thread joined and the server destroyed before the engine closes. The
 * log buffer is the state shared between threads here, and log_mu_ guards it.
 */
#include "daemon/testing/daemon_harness.h"

#include <chrono>

#include "config/config.h"
#include "daemon/engine_adapter.h"
#include "daemon/features.h"
#include "daemon/verbs.h"
#include "daemon/wiring.h"
#include "engine/engine.h"
#include "topics/outputs/review.h"

namespace kesh::testing {

Result<std::unique_ptr<DaemonHarness>> DaemonHarness::Start(daemon::EnginePort& engine,
                                                            DaemonHarnessOptions opts) {
  // The constructor is private, which rules out make_unique. If Wire fails, the destructor cleans
  // up whatever was already set.
  std::unique_ptr<DaemonHarness> d(new DaemonHarness());
  if (Status st = d->Wire(engine, opts); !st) return std::unexpected(st.error());
  return d;
}

Status DaemonHarness::Wire(daemon::EnginePort& engine, const DaemonHarnessOptions& opts) {
  DaemonHarness* d = this;
  const Clock& clock = opts.clock ? *opts.clock : SystemClock();
  server::Settings s;
  s.listen_wait = 600 * kMillisecond;
  s.listen_retry = 50 * kMillisecond;
  s.dial_timeout = 100 * kMillisecond;
  s.accept_pause = 10 * kMillisecond;
  s.deadline_clock = opts.deadline_clock;
  d->server_ = std::make_unique<server::Server>(d->dir_.Sub("state/kesh.sock"), s);
  // A keeper is installed before the server listens; an engine that returns null leaves the server
  // without one.
  if (opts.keep_receipts)
    if (std::shared_ptr<server::ReceiptKeeper> keeper = engine.Keeper())
      d->server_->SetReceiptKeeper(std::move(keeper));
  // Listening comes before the wiring and the thread, so a failure here returns with nothing to
  // join.
  if (Status st = d->server_->Listen(); !st) return st;

  DaemonHarness* self = this;
  // Copies the line, since a string_view need not outlive the call. The sink holds a bare pointer
  // to the harness, which stays at one heap address until it is destroyed.
  LineSink logf = [self](std::string_view line) {
    std::lock_guard lock(self->log_mu_);
    self->log_.emplace_back(line);
  };
  daemon::WiringOptions w;
  w.timings = opts.timings;
  w.scan_fast = opts.scan_fast;
  w.scan_quiet = opts.scan_quiet;
  w.scan_slow = opts.scan_slow;
  w.clock = &clock;
  w.logf = logf;
  w.verbs = opts.verbs;
  daemon::Wiring wired = daemon::WireServing(engine, *d->server_, w);
  daemon::SettleOperations(engine, *d->server_, clock.Now(), logf, logf);
  d->paths_ = std::move(wired.paths);
  d->cadence_ = std::move(wired.cadence);
  {
    // Holds a name, a period and a gate but no work: it exists to arm the gate that gates() hands
    // out.
    passes::Pass repos;
    repos.name = "repos";
    repos.period = opts.repos_every;
    repos.gate = passes::IdleGate{"repos", opts.repos_idle};
    daemon::LoopGates armed = daemon::ArmGates(d->cadence_, {repos}, logf);
    if (auto it = armed.find("repos"); it != armed.end()) d->gates_.repos = it->second;
  }
  daemon::EnginePort* e = &engine;
  server::Server* srv = d->server_.get();
  // The thread borrows the engine and the clock, so both must outlive the join in Stop. The time
  // is read anew for each snapshot.
  d->serving_ = std::thread([srv, e, &clock] {
    srv->Serve([e, &clock] { return e->Snapshot(clock.Now()); });
  });
  return {};
}

Result<std::unique_ptr<DaemonHarness>> DaemonHarness::StartEngine(DaemonHarnessOptions opts) {
  std::unique_ptr<DaemonHarness> d(new DaemonHarness());
  config::Config cfg;
  cfg.StateDir = d->state();
  cfg.Index = cfg.StateDir + "/index.gob";
  cfg.Prices = cfg.StateDir + "/prices.toml";
  cfg.Socket = d->dir_.Sub("state/kesh.sock");
  // Runs after the defaults, so it can replace them. Wire builds the socket path itself, so a
  // changed Socket does not move the server.
  if (opts.configure) opts.configure(cfg);
  // The engine builds on the harness's clock too.
  engine::EngineOptions eo;
  eo.clock = opts.clock;
  eo = daemon::WithFeatures(std::move(eo));
  // Applied after the features are added, so the test's changes have the last word before the
  // engine is built.
  if (opts.engine_options) opts.engine_options(eo);
  d->engine_ = engine::Engine::New(cfg, std::move(eo));
  if (opts.engine_ready) opts.engine_ready(*d->engine_);
  topics::outputs::WireForget(*d->engine_);
  d->port_ = std::make_unique<daemon::EngineAdapter>(*d->engine_);
  // A list given by the test replaces the engine's verbs rather than adding to them.
  if (opts.verbs.empty()) opts.verbs = d->engine_->Features().VerbsOf(*d->engine_);
  if (Status st = d->Wire(*d->port_, opts); !st) return std::unexpected(st.error());
  return d;
}

DaemonHarness::~DaemonHarness() {
  Stop();
  // The server's side workers (nudges, pokes) may still be inside the
  // engine's stores: they end with the server, before the engine closes.
  server_.reset();
  if (engine_) (void)engine_->Close();
}

// A second call does nothing, which lets a test stop early and the destructor call it again. The
// null and joinable checks cover a harness whose Wire returned early. The server closes before the
// join because the thread is inside Serve.
void DaemonHarness::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (paths_) paths_->Stop();
  if (server_) server_->Close();
  if (serving_.joinable()) serving_.join();
}

Result<SocketClient> DaemonHarness::Connect() { return SocketClient::Connect(socket()); }

Result<SocketClient> DaemonHarness::Subscribe(const std::vector<std::string>& topics,
                                              Duration timeout) {
  Result<SocketClient> c = Connect();
  if (!c) return c;
  // Topics go in unescaped: sessions and outputs give "topics":["sessions","outputs"], and an
  // empty list gives [].
  std::string line = R"({"type":"subscribe","topics":[)";
  for (size_t i = 0; i < topics.size(); ++i) {
    if (i) line += ",";
    line += "\"" + topics[i] + "\"";
  }
  line += "]}";
  if (!c->Send(line)) return Fail(Code::kUnavailable, "harness: subscribe not sent");
  // Lines ahead of the snapshot are consumed here, and running out of time still returns the
  // client.
  ReadUntil(
      *c, [](std::string_view l) { return l.find(R"("type":"snapshot")") != l.npos; }, timeout);
  return c;
}

std::vector<std::string> DaemonHarness::Logged() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

bool IsUpdate(std::string_view line, std::string_view topic, std::string_view cause) {
  if (line.find(R"("type":"update")") == line.npos) return false;
  // The closing quote is part of the match, so topic "session" does not match an update of
  // "sessions".
  if (line.find(std::string(R"("topic":")") + std::string(topic) + "\"") == line.npos)
    return false;
  if (cause.empty()) return true;
  return line.find(std::string(cause)) != line.npos &&
         line.find(R"("cause":)") != line.npos;
}

std::optional<std::string> ReadUntil(SocketClient& c,
                                     const std::function<bool(std::string_view)>& pred,
                                     Duration timeout) {
  // One fixed end covers all the reads: with a 2 second timeout, an unwanted line at 1.5 seconds
  // leaves 0.5 for the next. The steady clock keeps this independent of the harness's own clock.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    std::optional<std::string> line =
        c.ReadLine(std::chrono::duration_cast<Duration>(left));
    if (!line) return std::nullopt;
    if (pred(*line)) return line;
  }
}

}  // namespace kesh::testing
