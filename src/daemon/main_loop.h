#pragma once
// The daemon's main loop of timed passes. The scan runs in place on the
// loop's thread when the scan cadence says it is due; after it, the trace
// export. Every other pass comes from a table of pass declarations that the
// features contribute: each ticks on its own period, runs single-flight on a
// thread of its own (a pass still running when its tick comes again is
// skipped, not queued) or in place, is counted by the loop's admission
// counter so that the drain can wait for it, and may sit behind an idle gate
// armed from the scan cadence.
//
// Steppable: Step handles every ticker whose time has come on the injected
// clock; Run calls it in a loop, waiting on the clock between ticks.
//
// Thread safety: Step, Run and StartPass belong to one thread; the bodies
// may be called from any thread. The loop and what its bodies borrow must
// outlive every pass it started: the destructor closes the counter and waits
// for the passes still running.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "daemon/cadence.h"
#include "daemon/drain.h"
#include "daemon/engine_port.h"
#include "daemon/progress.h"
#include "passes/pass.h"
#include "supervise/admission.h"

namespace kesh::config {
struct Config;
}
namespace kesh::server {
class Server;
}

namespace kesh::daemon {

class PokePaths;

inline constexpr Duration kScanEvery = 5 * kSecond;

struct LoopDeps {
  std::shared_ptr<PokePaths> paths;      // the scan turn and the build's wake-up; may be null
  std::shared_ptr<ScanCadence> cadence;  // null: the scan runs on every tick, no gate stretches
  Duration scan = kScanEvery;            // the scan's period
  Context run = Context::Background();   // the daemon's run context
  // The trace export pass, after every scan that ran; unset: nothing to
  // export.
  std::function<void(const Context&)> export_pass;
  const Clock* clock = nullptr;  // null: the system clock
  LineSink logf;
};

class MainLoop {
 public:
  // The tickers start now: each first fires one period from here. The list
  // must pass passes::Validate.
  MainLoop(LoopDeps deps, passes::PassList passes = {});
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Handles, in table order (the scan first), every ticker due at the
  // clock's time (one tick each however many periods were missed); returns
  // the earliest next tick.
  Time Step();
  // Steps until stop is closed.
  void Run(const Signal& stop);
  // Starts the passes declared at_start; the daemon calls it once, before
  // serving signals.
  void StartFirstPasses();
  // Runs the named pass now, past its gate: true when it started, false
  // when unknown, still running or the counter is closed.
  bool StartPass(std::string_view name);
  // The scan tick's work as if it fired at the clock's time.
  void ScanTick();

  // The admission counter: the drain closes it and waits on it.
  supervise::Admission& work() { return state_->work; }
  // How many pass runs started since construction.
  int64_t Started() const { return state_->started.load(); }

 private:
  struct State {
    supervise::Admission work;
    std::atomic<int64_t> started{0};
  };
  struct Entry {
    passes::Pass pass;
    std::unique_ptr<std::atomic<bool>> running = std::make_unique<std::atomic<bool>>(false);
  };
  // One ticker: an ungated pass, or every pass behind one gate.
  struct Slot {
    Duration period{};
    Time next{};
    std::shared_ptr<IdleGate> gate;  // null: the passes run on every tick
    std::vector<Entry*> entries;
  };

  void HandleSlot(Slot& slot);
  bool Launch(Entry& e);
  // Single-flight start of body on a thread of its own.
  bool Start(std::atomic<bool>& running, std::function<void()> body);
  void Wake();
  Time Now() const { return clock_.Now(); }

  LoopDeps deps_;
  const Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::vector<std::unique_ptr<Entry>> entries_;
  Time scan_next_{};
  std::vector<Slot> slots_;
  std::atomic<bool> exporting_{false};
};

// What the daemon's shutdown drains. Every member may be unset.
struct ShutdownDeps {
  server::Server* server = nullptr;      // stops taking work; its verbs are waited for
  MainLoop* loop = nullptr;              // its counter is closed and waited for
  std::shared_ptr<PokePaths> paths;      // the build: maintainer and journal tail stopped
  EnginePort* engine = nullptr;          // the heartbeat on the way out
  std::function<int()> kill_children;    // default: supervise::Shutdown
  // The trace export's stop, bounded by its own deadline, waited for as
  // "traces" beside the rest.
  std::function<void()> stop_traces;
  Duration bound = kDrainBound;
  const Clock* clock = nullptr;
  LineSink logf;
};

// The shutdown of the main loop: stops admission (the server's work, the
// loop's counter, then the loop itself through stop_loop), kills the
// supervised children, waits within the bound for "build", "timer passes",
// "accepted verbs" and "traces", then for "unwritten replies", and logs the children
// it stopped and the drain's sentence. Returns the report.
DrainReport ShutdownDaemon(const ShutdownDeps& deps, const std::function<void()>& stop_loop);

// Serves until the first signal on the signal descriptor (from the gate's
// HandOver): runs loop on a thread of its own with a stop signal, logs
// "kesh: shutting down", keeps reading further signals (the first logs that
// the drain goes on), and calls shutdown with a function that stops the
// loop once. Returns when shutdown has returned and the loop has ended.
void ServeUntilSignal(int signal_fd, const std::function<void(const Signal& stop)>& loop,
                      const std::function<void(const std::function<void()>& stop_loop)>& shutdown,
                      const LineSink& logf);

}  // namespace kesh::daemon
