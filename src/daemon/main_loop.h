#pragma once
// The daemon's main loop of timed passes: eleven tickers, each tied to one
// or two passes of the engine. The scan runs in place on the loop's thread
// when the scan cadence says it is due; every other pass runs on a thread of
// its own, never overlaps its own previous run (a pass still running when
// its tick comes again is skipped, not queued) and is counted by the loop's
// admission counter so that the drain can wait for it. Idle gates stretch
// the repositories, scratchpad, team and hold-judge passes.
//
// Steppable: Step handles every ticker whose time has come on the injected
// clock; Run calls it in a loop, waiting on the clock between ticks.
//
// Thread safety: Step and Run belong to one thread; the passes may be
// called from any thread. The loop, its engine and its paths must outlive
// every pass it started: the destructor closes the counter and waits for
// the passes still running.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "daemon/cadence.h"
#include "daemon/drain.h"
#include "daemon/engine_port.h"
#include "daemon/logf.h"
#include "supervise/admission.h"

namespace kesh::config {
struct Config;
}
namespace kesh::server {
class Server;
}

namespace kesh::daemon {

class PokePaths;

enum class Tick : int {
  kScan,
  kRefresh,
  kOutputs,
  kRepos,
  kGoals,
  kSummary,
  kJudge,
  kStrips,
  kHoldJudge,
  kTeam,
  kSweep,
};
inline constexpr int kTickers = 11;

struct LoopPeriods {
  Duration scan = 5 * kSecond;
  Duration refresh = 2 * kMinute;
  Duration outputs = 20 * kSecond;
  Duration repos = 20 * kSecond;
  Duration goals = 30 * kSecond;
  Duration summary = 30 * kSecond;
  Duration judge = 30 * kSecond;
  Duration strips = 10 * kSecond;
  Duration hold_judge = 30 * kSecond;
  Duration team = 5 * kSecond;
  Duration sweep = kHour;

  // The configured periods (scan, refresh, outputs, repositories, hold
  // judge); the others are fixed.
  static LoopPeriods From(const config::Config& cfg);
  Duration Of(Tick t) const;
};

struct LoopDeps {
  EnginePort* engine = nullptr;            // borrowed; required
  std::shared_ptr<PokePaths> paths;        // the maintainer's handle; may be null
  std::shared_ptr<ScanCadence> cadence;    // null: the scan runs on every tick
  LoopGates gates;
  Context run = Context::Background();     // the daemon's run context
  // The trace export pass; unset: nothing to export.
  std::function<void(const Context&)> export_pass;
  // Whether sending into sessions is switched off; unset: the process switch.
  std::function<bool()> messaging_off;
  const Clock* clock = nullptr;            // null: the system clock
  Logf logf;
};

// "%d B" up to 1024, then KB, MB above 2^20 and GB above 2^30, one decimal.
std::string BytesText(int64_t n);

class MainLoop {
 public:
  // The tickers start now: each first fires one period from here.
  MainLoop(LoopDeps deps, LoopPeriods periods = {});
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Handles, in ticker order, every ticker due at the clock's time (one tick
  // each however many periods were missed); returns the earliest next tick.
  Time Step();
  // Steps until stop is closed.
  void Run(const Signal& stop);
  // Runs one ticker's work as if it fired at the clock's time.
  void HandleTick(Tick t);

  // ---- Passes: true when the work started, false when skipped ----
  bool SweepChildren();
  bool ScanOutputs();
  bool ScratchPass();
  bool RepositoryPass();
  void ObservePass();
  bool RefreshLimits();
  bool CodexCheck();
  bool ScanRepos();
  bool GoalsPass();
  bool SummaryPass();
  bool JudgePass();
  bool HoldJudge();
  bool TeamPass();
  bool IssuePass();
  bool ExportPass();
  bool StripsPass();

  // The admission counter: the drain closes it and waits on it.
  supervise::Admission& work() { return state_->work; }
  // How many pass runs started since construction.
  int64_t Started() const { return state_->started.load(); }

 private:
  struct State {
    supervise::Admission work;
    std::atomic<int64_t> started{0};
  };
  // Single-flight start of body on a thread of its own.
  bool Start(std::atomic<bool>& running, std::function<void()> body);
  void Wake();
  Time Now() const { return clock_.Now(); }

  LoopDeps deps_;
  EnginePort& e_;
  const Clock& clock_;
  const LoopPeriods periods_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::array<Time, kTickers> next_{};

  // One flag per pass.
  std::atomic<bool> sweeping_{false}, outputs_{false}, scratch_{false}, repository_{false},
      observing_{false}, refresh_{false}, codex_{false}, scan_repos_{false}, goals_{false},
      summary_{false}, judge_{false}, hold_{false}, team_{false}, issues_{false},
      export_{false}, strips_{false};
  // Touched only by the refresh pass's body, which never overlaps itself.
  Time held_logged_{};
};

// What the daemon's shutdown drains. Every member may be unset.
struct ShutdownDeps {
  server::Server* server = nullptr;      // stops taking work; its verbs are waited for
  MainLoop* loop = nullptr;              // its counter is closed and waited for
  std::shared_ptr<PokePaths> paths;      // the build: maintainer and journal tail stopped
  EnginePort* engine = nullptr;          // the heartbeat on the way out
  std::function<int()> kill_children;    // default: supervise::Shutdown
  Duration bound = kDrainBound;
  const Clock* clock = nullptr;
  Logf logf;
};

// The shutdown of the main loop: stops admission (the server's work, the
// loop's counter, then the loop itself through stop_loop), kills the
// supervised children, waits within the bound for "build", "timer passes"
// and "accepted verbs", then for "unwritten replies", and logs the children
// it stopped and the drain's sentence. Returns the report.
DrainReport ShutdownDaemon(const ShutdownDeps& deps, const std::function<void()>& stop_loop);

// Serves until the first signal on the signal descriptor (from the gate's
// HandOver): runs loop on a thread of its own with a stop signal, logs
// "kesh: shutting down", keeps reading further signals (the first logs that
// the drain goes on), and calls shutdown with a function that stops the
// loop once. Returns when shutdown has returned and the loop has ended.
void ServeUntilSignal(int signal_fd, const std::function<void(const Signal& stop)>& loop,
                      const std::function<void(const std::function<void()>& stop_loop)>& shutdown,
                      const Logf& logf);

}  // namespace kesh::daemon
