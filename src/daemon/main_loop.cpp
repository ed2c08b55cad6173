/*
 * Runs timed passes off one clock: Step finds the tickers that are due, HandleSlot launches the
 * passes of each, and a pass runs on the calling thread or on a detached one. A detached run holds
 * a running flag and a place in the shared admission counter until its body ends, so closing the
 * counter refuses new runs and draining it waits for the old ones. ServeUntilSignal ties the loop
 * to the process's signals, and ShutdownDaemon turns the parts it is given into the steps that
 * DrainDaemon carries out.
 */
#include "daemon/main_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "daemon/drain.h"
#include "daemon/pprof_trace.h"
#include "daemon/publishing.h"
#include "server/server.h"
#include "supervise/runner.h"

namespace kesh::daemon {

MainLoop::MainLoop(LoopDeps deps, passes::PassList passes)
    : deps_(std::move(deps)), clock_(deps_.clock ? *deps_.clock : SystemClock()) {
  const Time now = clock_.Now();
  scan_next_ = now + deps_.scan;
  // Passes behind one gate share its ticker, placed where its first pass is
  // declared.
  std::map<std::string, size_t> gated;
  // The gates are armed from the whole list before the loop below moves the passes out of it.
  LoopGates gates = ArmGates(deps_.cadence, passes, deps_.logf);
  for (passes::Pass& p : passes) {
    // Each entry has its own heap allocation, so the pointers kept in slots_ and by running passes
    // stay valid while entries_ grows.
    entries_.push_back(std::make_unique<Entry>(Entry{std::move(p)}));
    Entry* e = entries_.back().get();
    const std::optional<passes::IdleGate>& g = e->pass.gate;
    if (g) {
      // Maps a gate's name to its slot by index, since slots_ may reallocate. Two passes behind
      // "repos" and one ungated pass give two slots; the shared slot ticks on the period of the
      // pass declared first.
      auto [it, first] = gated.emplace(g->name, slots_.size());
      if (!first) {
        slots_[it->second].entries.push_back(e);
        continue;
      }
    }
    Slot slot{e->pass.period, now + e->pass.period, nullptr, {e}};
    if (g)
      if (auto it = gates.find(g->name); it != gates.end()) slot.gate = it->second;
    slots_.push_back(std::move(slot));
  }
}

MainLoop::~MainLoop() {
  // Closing comes first so that the wait can end: a pass that keeps asking to run again is refused
  // its next round.
  state_->work.Close();
  state_->work.Drain(Context::Background());
}

bool MainLoop::Start(std::atomic<bool>& running, std::function<void()> body) {
  bool expected = false;
  // The flag is taken before the counter, so a pass still running is turned away without entering
  // it. Each failure after this point must clear the flag, or the pass could not start again.
  if (!running.compare_exchange_strong(expected, true)) return false;
  std::optional<supervise::Admission::Release> leave = state_->work.Enter();
  if (!leave) {
    running.store(false);
    return false;
  }
  state_->started.fetch_add(1);
  // Shared so that a refused start still gives the place back.
  auto out = std::make_shared<supervise::Admission::Release>(std::move(*leave));
  // The thread shares ownership of state_, so the counter is still there when the place is given
  // back, even if the loop is being destroyed at that moment.
  Status started = StartDetached("a timed pass", [&running, state = state_, body = std::move(body), out] {
    try {
      body();
    } catch (const std::exception& ex) {
      Log(fmt::format("kesh: a timed pass failed: {}", ex.what()));
    } catch (...) {
      Log("kesh: a timed pass failed");
    }
    // The flag lives in the loop and the destructor waits on the counter, so the flag must be
    // cleared before the place is given back; afterwards it may be gone.
    running.store(false);
    (*out)();
  });
  if (!started) {
    // Only this run is lost; the pass comes round again at its next turn.
    state_->started.fetch_sub(1);
    running.store(false);
    (*out)();
    Log(fmt::format("kesh: a timed pass did not run: {}; still serving", started.error().text()));
    return false;
  }
  return true;
}

bool MainLoop::Launch(Entry& e) {
  const passes::Pass& p = e.pass;
  // An in-loop pass takes neither flag nor counter, and returns true even when its body threw.
  if (p.flight == passes::Flight::kInLoop) {
    try {
      ScopedStage stage("pass", p.name);
      if (p.body(passes::Run{deps_.run, clock_, Now()}).changed) Wake();
    } catch (const std::exception& ex) {
      Log(fmt::format("kesh: a timed pass failed: {}", ex.what()));
    } catch (...) {
      Log("kesh: a timed pass failed");
    }
    return true;
  }
  return Start(*e.running, [this, &p] {
    for (;;) {
      passes::Outcome out;
      {
        ScopedStage stage("pass", p.name);
        out = p.body(passes::Run{deps_.run, clock_, Now()});
      }
      if (out.changed) Wake();
      if (!out.again) return;
      // Runs again while wanted, each run counted; refused once closed.
      std::optional<supervise::Admission::Release> more = state_->work.Enter();
      if (!more) return;
      // The place taken by Start is still held here, so giving this one back cannot bring the
      // count to zero between two rounds.
      state_->started.fetch_add(1);
      (*more)();
    }
  });
}

void MainLoop::Wake() {
  if (deps_.paths) deps_.paths->Kick();
}

Time MainLoop::Step() {
  const Time now = clock_.Now();
  // Missed ticks are dropped: one tick now, then the schedule again.
  auto due = [now](Time& next, Duration period) {
    if (next > now) return false;
    // With a 30 s period, next at 30 s and now at 300 s, behind is 270 / 30 = 9 and next moves by
    // 10 periods to 330 s: past now and still on the original grid.
    const int64_t behind = (now - next) / period;
    next += (behind + 1) * period;
    return true;
  };
  if (due(scan_next_, deps_.scan)) ScanTick();
  Time earliest = scan_next_;
  for (Slot& s : slots_) {
    if (due(s.next, s.period)) HandleSlot(s);
    earliest = std::min(earliest, s.next);
  }
  return earliest;
}

void MainLoop::StartFirstPasses() {
  for (const std::unique_ptr<Entry>& e : entries_)
    if (e->pass.at_start) Launch(*e);
}

void MainLoop::Run(const Signal& stop) {
  while (!stop.IsClosed()) {
    // Computed here and not taken from Step, because the first wait comes before any Step.
    Time earliest = scan_next_;
    for (const Slot& s : slots_) earliest = std::min(earliest, s.next);
    if (!clock_.WaitUntil(earliest, &stop)) return;
    Step();
  }
}

bool MainLoop::StartPass(std::string_view name) {
  for (const std::unique_ptr<Entry>& e : entries_)
    if (e->pass.name == name) return Launch(*e);
  return false;
}

void MainLoop::ScanTick() {
  const Time now = Now();
  // A tick that is not due skips the export along with the scan.
  if (deps_.cadence && !deps_.cadence->Due(now)) return;
  {
    ScopedStage stage("pass", "scan");
    if (deps_.paths) deps_.paths->Tick();
  }
  // The cadence learns whether the scan moved anything; without paths it counts as not moved.
  if (deps_.cadence) deps_.cadence->Ran(now, deps_.paths && deps_.paths->engine().ScanMoved());
  // The export has its own flag: one still running when the next scan ends is skipped, not queued.
  if (deps_.export_pass) Start(exporting_, [this] { deps_.export_pass(deps_.run); });
}

void MainLoop::HandleSlot(Slot& slot) {
  // The leader starts first and its start is the group's run: the first
  // pass that does not follow, else the first.
  size_t lead = 0;
  while (lead < slot.entries.size() && slot.entries[lead]->pass.follows) ++lead;
  if (lead == slot.entries.size()) lead = 0;
  auto run = [&] {
    const bool led = Launch(*slot.entries[lead]);
    // The others start whether or not the leader did, but the gate hears of the leader's start
    // alone.
    for (size_t i = 0; i < slot.entries.size(); ++i)
      if (i != lead) Launch(*slot.entries[i]);
    return led;
  };
  if (slot.gate)
    slot.gate->Try(Now(), run);
  else
    run();
}

DrainReport ShutdownDaemon(const ShutdownDeps& deps, const std::function<void()>& stop_loop) {
  DrainSteps steps;
  steps.clock = deps.clock;
  // The counter closes before the loop is stopped, so a tick firing in between starts no pass on a
  // thread of its own.
  steps.stop_admission = [&] {
    if (deps.server) deps.server->BeginShutdown();
    if (deps.loop) deps.loop->work().Close();
    if (stop_loop) stop_loop();
  };
  steps.kill_children = deps.kill_children ? deps.kill_children : [] { return supervise::Shutdown(); };
  if (deps.engine) steps.heartbeat = [e = deps.engine](Time at) { e->HeartbeatOnTheWayOut(at); };
  if (deps.paths)
    steps.waits.push_back({"build", WaitDone([paths = deps.paths] { paths->Stop(); })});
  if (deps.loop)
    steps.waits.push_back(
        {"timer passes", [loop = deps.loop](const Context& ctx) { return loop->work().Drain(ctx); }});
  if (deps.stop_traces) steps.waits.push_back({"traces", WaitDone(deps.stop_traces)});
  if (deps.server) {
    steps.waits.push_back({"accepted verbs", [srv = deps.server](const Context& ctx) {
                             return srv->DrainWork(ctx);
                           }});
    steps.flush = {"unwritten replies",
                   [srv = deps.server](const Context& ctx) { return srv->Flush(ctx); }};
  }
  DrainReport r = DrainDaemon(deps.bound, steps);
  if (r.killed > 0)
    LogTo(deps.logf, fmt::format("kesh: stopped {} running child process group(s)", r.killed));
  LogTo(deps.logf, r.Sentence());
  return r;
}

void ServeUntilSignal(int signal_fd, const std::function<void(const Signal& stop)>& loop,
                      const std::function<void(const std::function<void()>& stop_loop)>& shutdown,
                      const LineSink& logf) {
  Signal stop;
  // Without its thread the timed passes stop; the serving and the drain go on.
  Result<std::thread> runner = StartThread("the main loop", [&] {
    try {
      loop(stop);
    } catch (...) {
      Log("kesh: the main loop failed");
    }
  });
  if (!runner)
    LogTo(logf, fmt::format("kesh: the timed passes are not running: {}; still serving",
                            runner.error().text()));
  // Returns the signal's number, or 0 when quit closes or the descriptor fails. With quit it polls
  // in steps of 50 ms to notice the close; without it, it blocks until something arrives.
  auto read_one = [signal_fd](const Signal* quit) -> int {
    for (;;) {
      if (quit && quit->IsClosed()) return 0;
      pollfd p{signal_fd, POLLIN, 0};
      int r = ::poll(&p, 1, quit ? 50 : -1);
      if (r < 0 && errno != EINTR) return 0;
      if (r <= 0) continue;
      signalfd_siginfo info{};
      ssize_t n = ::read(signal_fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return 0;
    }
  };
  read_one(nullptr);
  LogTo(logf, "kesh: shutting down");
  Signal drained;
  Result<std::thread> later = StartThread("the signals during the drain", [&] {
    bool told = false;
    while (int sig = read_one(&drained)) {
      // Later signals are still read, just not reported.
      if (told) continue;
      told = true;
      LogTo(logf, fmt::format("kesh: {} during the drain — still draining (at most {})",
                              sig == SIGINT    ? std::string("interrupt")
                              : sig == SIGTERM ? std::string("terminated")
                                               : fmt::format("signal {}", sig),
                              FormatDuration(kDrainBound)));
    }
  });
  // Unheard, a signal during the drain waits in the descriptor.
  if (!later)
    LogTo(logf, fmt::format("kesh: signals during the drain go unheard: {}", later.error().text()));
  std::once_flag once;
  shutdown([&] { std::call_once(once, [&] { stop.Close(); }); });
  // Covers a shutdown that did not call its argument: the join of the main loop below would
  // otherwise wait for a stop that does not come. The once flag makes a repeated call harmless.
  std::call_once(once, [&] { stop.Close(); });
  // Must precede the join below, since this close is what ends the signal reader.
  drained.Close();
  if (later) later->join();
  if (runner) runner->join();
}

}  // namespace kesh::daemon
