#include "daemon/main_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "config/config.h"
#include "daemon/drain.h"
#include "daemon/publishing.h"
#include "messaging/switch.h"
#include "server/server.h"
#include "supervise/runner.h"

namespace kesh::daemon {

namespace {

std::string Ms(Duration d) { return FormatDuration(RoundDuration(d, kMillisecond)); }

Duration OrDefault(Duration d, Duration def) { return d > Duration::zero() ? d : def; }

}  // namespace

std::string BytesText(int64_t n) {
  constexpr double kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  const double v = static_cast<double>(n);
  if (v > kGB) return fmt::format("{:.1f} GB", v / kGB);
  if (v > kMB) return fmt::format("{:.1f} MB", v / kMB);
  if (n <= 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", v / kKB);
}

LoopPeriods LoopPeriods::From(const config::Config& cfg) {
  LoopPeriods p;
  p.scan = OrDefault(cfg.ScanInterval, p.scan);
  p.refresh = OrDefault(cfg.RefreshInterval, p.refresh);
  p.outputs = OrDefault(cfg.OutputsInterval, p.outputs);
  p.repos = OrDefault(cfg.ReposInterval, p.repos);
  p.hold_judge = OrDefault(cfg.HoldJudgeInterval, p.hold_judge);
  return p;
}

Duration LoopPeriods::Of(Tick t) const {
  switch (t) {
    case Tick::kScan: return scan;
    case Tick::kRefresh: return refresh;
    case Tick::kOutputs: return outputs;
    case Tick::kRepos: return repos;
    case Tick::kGoals: return goals;
    case Tick::kSummary: return summary;
    case Tick::kJudge: return judge;
    case Tick::kStrips: return strips;
    case Tick::kHoldJudge: return hold_judge;
    case Tick::kTeam: return team;
    case Tick::kSweep: return sweep;
  }
  return kHour;
}

MainLoop::MainLoop(LoopDeps deps, LoopPeriods periods)
    : deps_(std::move(deps)),
      e_(*deps_.engine),
      clock_(deps_.clock ? *deps_.clock : SystemClock()),
      periods_(periods) {
  const Time now = clock_.Now();
  for (int i = 0; i < kTickers; ++i) next_[i] = now + periods_.Of(static_cast<Tick>(i));
}

MainLoop::~MainLoop() {
  state_->work.Close();
  state_->work.Drain(Context::Background());
}

bool MainLoop::Start(std::atomic<bool>& running, std::function<void()> body) {
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true)) return false;
  std::optional<supervise::Admission::Release> leave = state_->work.Enter();
  if (!leave) {
    running.store(false);
    return false;
  }
  state_->started.fetch_add(1);
  std::thread([&running, state = state_, body = std::move(body), leave = std::move(*leave)] {
    try {
      body();
    } catch (const std::exception& ex) {
      Log(fmt::format("kesh: a timed pass failed: {}", ex.what()));
    } catch (...) {
      Log("kesh: a timed pass failed");
    }
    running.store(false);
    leave();
  }).detach();
  return true;
}

void MainLoop::Wake() {
  if (deps_.paths) deps_.paths->Kick();
}

Time MainLoop::Step() {
  const Time now = clock_.Now();
  Time earliest = Time::max();
  for (int i = 0; i < kTickers; ++i) {
    const Duration period = periods_.Of(static_cast<Tick>(i));
    if (next_[i] <= now) {
      // Missed ticks are dropped: one tick now, then the schedule again.
      const int64_t behind = (now - next_[i]) / period;
      next_[i] += (behind + 1) * period;
      HandleTick(static_cast<Tick>(i));
    }
    earliest = std::min(earliest, next_[i]);
  }
  return earliest;
}

void MainLoop::Run(const Signal& stop) {
  while (!stop.IsClosed()) {
    Time earliest = Time::max();
    for (const Time& t : next_) earliest = std::min(earliest, t);
    if (!clock_.WaitUntil(earliest, &stop)) return;
    Step();
  }
}

void MainLoop::HandleTick(Tick t) {
  const Time now = Now();
  switch (t) {
    case Tick::kScan:
      if (deps_.cadence && !deps_.cadence->Due(now)) return;
      if (deps_.paths) deps_.paths->Tick();
      if (deps_.cadence) deps_.cadence->Ran(now, e_.ScanMoved());
      ExportPass();
      return;
    case Tick::kRefresh:
      RefreshLimits();
      CodexCheck();
      return;
    case Tick::kOutputs:
      ScanOutputs();
      IssuePass();
      return;
    case Tick::kRepos: {
      auto scratch = [this] { return ScratchPass(); };
      if (deps_.gates.scratch) deps_.gates.scratch->Try(now, scratch); else scratch();
      auto repos = [this] {
        const bool ran = ScanRepos();
        RepositoryPass();
        ObservePass();
        return ran;
      };
      if (deps_.gates.repos) deps_.gates.repos->Try(now, repos); else repos();
      return;
    }
    case Tick::kGoals: GoalsPass(); return;
    case Tick::kSummary: SummaryPass(); return;
    case Tick::kJudge: JudgePass(); return;
    case Tick::kStrips: StripsPass(); return;
    case Tick::kHoldJudge: {
      auto hold = [this] { return HoldJudge(); };
      if (deps_.gates.judge) deps_.gates.judge->Try(now, hold); else hold();
      return;
    }
    case Tick::kTeam: {
      auto team = [this] { return TeamPass(); };
      if (deps_.gates.team) deps_.gates.team->Try(now, team); else team();
      return;
    }
    case Tick::kSweep: {
      SweepChildren();
      if (std::optional<supervise::Admission::Release> leave = state_->work.Enter()) {
        EnginePort* e = &e_;
        const Clock* clk = &clock_;
        std::thread([e, clk, state = state_, leave = std::move(*leave)] {
          try {
            e->PruneReceipts(clk->Now());
          } catch (...) {
            Log("kesh: pruning command receipts failed");
          }
          leave();
        }).detach();
      }
      return;
    }
  }
}

bool MainLoop::SweepChildren() {
  return Start(sweeping_, [this] { e_.SweepChildTranscripts(Now()); });
}

bool MainLoop::ScanOutputs() {
  return Start(outputs_, [this] {
    const Time start = Now();
    const OutputsScan scan = e_.ScanOutputs(Now());
    const Duration read = Now() - start;
    LogTo(deps_.logf, fmt::format("outputs: {} sessions / {} files / {} read in {}", scan.sessions,
                                  scan.files, BytesText(scan.bytes), Ms(read)));
    Wake();
    const Time telling = Now();
    e_.FoldAnnouncedPRs();
    const bool off = deps_.messaging_off ? deps_.messaging_off() : messaging::Off();
    if (!off) {
      e_.TellPRTransitions(Now());
      e_.TellPRMergeConflicts(Now());
      e_.TellPlanStepEnds(Now());
      e_.TellMirelQueue(Now());
      e_.DeliverHeldNotices(Now());
    }
    const Time end = Now();
    LogTo(deps_.logf, fmt::format("outputs cycle: read {} · build marks for the worker · telling "
                                  "{} · total {}",
                                  Ms(read), Ms(end - telling), Ms(end - start)));
  });
}

bool MainLoop::ScratchPass() {
  return Start(scratch_, [this] {
    if (e_.ScratchpadPass(Now())) Wake();
  });
}

bool MainLoop::RepositoryPass() {
  return Start(repository_, [this] { e_.BackfillRepositoriesPass(deps_.run, Now()); });
}

void MainLoop::ObservePass() {
  bool expected = false;
  if (!observing_.compare_exchange_strong(expected, true)) return;
  std::optional<supervise::Admission::Release> leave = state_->work.Enter();
  if (!leave) {
    observing_.store(false);
    return;
  }
  state_->started.fetch_add(1);
  std::thread([this, state = state_, leave = std::move(*leave)] {
    try {
      ObserveResult r = e_.ObservePass(deps_.run, Now());
      if (r.changed || !r.served.empty()) Wake();
      for (const ObserveServed& s : r.served)
        LogTo(deps_.logf,
              fmt::format("observed: a commit in run {} reached the wire {} after its hook (git "
                          "read {})",
                          s.run, Ms(Now() - s.hook_at), Ms(s.read_took)));
    } catch (...) {
      Log("kesh: the observe pass failed");
    }
    observing_.store(false);
    // Restart while observations are still wanted; refused once closed.
    if (e_.ObserveWanted()) ObservePass();
    leave();
  }).detach();
}

bool MainLoop::RefreshLimits() {
  return Start(refresh_, [this] {
    const LimitsDue due = e_.RefreshLimitsIfDue(deps_.run, Now());
    if (due.refreshed) {
      Wake();
      return;
    }
    if (IsZero(due.held_until) || due.held_until == held_logged_) return;
    held_logged_ = due.held_until;
    LogTo(deps_.logf,
          fmt::format("limits refresh: backing off after repeated failures; the next try is at {}",
                      FormatLayout(due.held_until, "15:04:05", LocalOffset(due.held_until))));
  });
}

bool MainLoop::CodexCheck() {
  return Start(codex_, [this] { e_.CheckCodex(deps_.run); });
}

bool MainLoop::ScanRepos() {
  return Start(scan_repos_, [this] {
    e_.ScanRepos(Now());
    Wake();
  });
}

bool MainLoop::GoalsPass() {
  return Start(goals_, [this] {
    e_.GoalsTick(deps_.run, Now());
    Wake();
  });
}

bool MainLoop::SummaryPass() {
  return Start(summary_, [this] { e_.BackfillSummaries(deps_.run, Now()); });
}

bool MainLoop::JudgePass() {
  return Start(judge_, [this] { e_.JudgeScratchpad(deps_.run, Now()); });
}

bool MainLoop::HoldJudge() {
  return Start(hold_, [this] { e_.JudgeHolds(Now()); });
}

bool MainLoop::TeamPass() {
  return Start(team_, [this] {
    if (e_.TeamTick(deps_.run, Now())) e_.MarkTopics({"team", "workspaces"});
  });
}

bool MainLoop::IssuePass() {
  return Start(issues_, [this] { e_.PollIssues(deps_.run, Now()); });
}

bool MainLoop::ExportPass() {
  if (!deps_.export_pass) return false;
  return Start(export_, [this] { deps_.export_pass(deps_.run); });
}

bool MainLoop::StripsPass() {
  return Start(strips_, [this] {
    if (e_.DrawStrips(deps_.run, Now())) Wake();
  });
}

DrainReport ShutdownDaemon(const ShutdownDeps& deps, const std::function<void()>& stop_loop) {
  DrainSteps steps;
  steps.clock = deps.clock;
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
                      const Logf& logf) {
  Signal stop;
  std::thread runner([&] {
    try {
      loop(stop);
    } catch (...) {
      Log("kesh: the main loop failed");
    }
  });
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
  std::thread later([&] {
    bool told = false;
    while (int sig = read_one(&drained)) {
      if (told) continue;
      told = true;
      LogTo(logf, fmt::format("kesh: {} during the drain — still draining (at most {})",
                              sig == SIGINT    ? std::string("interrupt")
                              : sig == SIGTERM ? std::string("terminated")
                                               : fmt::format("signal {}", sig),
                              FormatDuration(kDrainBound)));
    }
  });
  std::once_flag once;
  shutdown([&] { std::call_once(once, [&] { stop.Close(); }); });
  std::call_once(once, [&] { stop.Close(); });
  drained.Close();
  later.join();
  runner.join();
}

}  // namespace kesh::daemon
