#include "bench/run.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/time.h"
#include "bench/client.h"
#include "bench/logtimes.h"
#include "wire/commands/agents.h"

namespace kesh::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

Duration Since(Steady t0, Steady t1) { return std::chrono::duration_cast<Duration>(t1 - t0); }
std::string RoundMs(Duration d) { return FormatDuration(RoundDuration(d, kMillisecond)); }

void Say(const Options& o, const std::string& line) {
  if (o.Logf) o.Logf(line);
}

Status Clicks(Child& child, Report& rep, const Options& o) {
  KESH_ASSIGN_OR_RETURN(Client c, Client::Dial(o.Paths.Socket, 5 * kSecond));
  KESH_TRY(c.Subscribe());
  OutputRows rows;
  const Steady first_by = SteadyClock::now() + std::chrono::seconds(180);
  for (;;) {
    kesh::Result<Line> l = c.ReadLine(first_by);
    if (!l) return Fail(Wrap(l.error(), "waiting for the first snapshot"));
    if (l->Type == "error")
      return Fail(Error(Code::kFailedPrecondition, "the daemon refused the subscribe: " + l->Error));
    if (l->Outputs(rows)) break;
  }
  const Steady settle_by = SteadyClock::now() + o.Settle;
  while (SteadyClock::now() < settle_by) {
    kesh::Result<Line> l = c.ReadLine(settle_by);
    if (!l) {
      if (IsTimeout(l.error())) break;
      return Fail(l.error());
    }
    OutputRows next;
    if (l->Outputs(next)) rows = std::move(next);
  }
  Say(o, fmt::format("outputs topic: {} rows, {} unreviewed; clicking {}", rows.Outputs.size(),
                     Unreviewed(rows).size(), o.Clicks));

  std::set<std::string> clicked;
  std::vector<Duration> replies, applieds;
  while (rep.Clicks < o.Clicks) {
    if (child.Exited())
      return Fail(Error(Code::kUnavailable,
                        "the daemon exited during the clicks; its log:\n" + child.LogTail(20)));
    std::string target;
    for (const std::string& id : Unreviewed(rows))
      if (!clicked.count(id)) {
        target = id;
        break;
      }
    if (target.empty()) {
      rep.ClickNotes.push_back(fmt::format(
          "stopped after {} clicks: the outputs topic shows no unreviewed row not yet clicked",
          rep.Clicks));
      break;
    }
    clicked.insert(target);
    const Steady t0 = SteadyClock::now();
    wire::ReviewOutput req;
    req.ids = {target};
    KESH_TRY(c.Send(req));
    const Steady deadline = t0 + o.ClickTimeout;
    const int64_t n = rep.Clicks + 1;
    std::optional<Duration> reply, applied;
    while (!(reply && applied)) {
      kesh::Result<Line> l = c.ReadLine(deadline);
      if (!l) {
        if (!IsTimeout(l.error())) return Fail(l.error());
        rep.ClicksTimedOut++;
        rep.ClickNotes.push_back(fmt::format("click {} ({}): reply {}, applied {} after {}", n, target,
                                             reply.has_value(), applied.has_value(),
                                             FormatDuration(o.ClickTimeout)));
        break;
      }
      wire::ReviewOutputResult res;
      if (!reply && l->ReviewResult(res)) {
        reply = Since(t0, l->At);
        if (!res.ok || res.count != 1)
          rep.ClickNotes.push_back(fmt::format("click {} ({}): ok={} count={} {}", n, target, res.ok,
                                               res.count, res.detail));
        if (!res.ok) break;
        continue;
      }
      OutputRows next;
      if (l->Outputs(next)) {
        if (!applied && Applied(next, target)) applied = Since(t0, l->At);
        rows = std::move(next);
      }
    }
    if (reply) replies.push_back(*reply);
    if (applied) applieds.push_back(*applied);
    rep.Clicks++;
    if (n % 10 == 0)
      Say(o, fmt::format("  {} clicks: last reply {}, last applied {}", n,
                         RoundMs(reply.value_or(Duration{0})), RoundMs(applied.value_or(Duration{0}))));
  }
  rep.ClickReply = Summarize(replies);
  rep.ClickApplied = Summarize(applieds);
  return Ok();
}

Status Reconnects(Report& rep, const Options& o) {
  std::vector<Duration> first, full;
  for (int64_t r = 1; r <= o.Reconnects; ++r) {
    KESH_ASSIGN_OR_RETURN(Client c, Client::Dial(o.Paths.Socket, 5 * kSecond));
    const Steady t0 = SteadyClock::now();
    KESH_TRY(c.Subscribe());
    const Steady by = t0 + std::chrono::seconds(180);
    for (;;) {
      kesh::Result<Line> l = c.ReadLine(by);
      if (!l) return Fail(Wrap(l.error(), fmt::format("reconnect {}", r)));
      if (l->Type != "snapshot") continue;
      first.push_back(Since(t0, c.FirstByte));
      full.push_back(Since(t0, l->At));
      rep.SnapshotTopics = l->SnapshotTopics();
      rep.SnapshotBytes = l->Bytes;
      break;
    }
  }
  rep.SubscribeFirstByte = Summarize(first);
  rep.SubscribeSnapshot = Summarize(full);
  Say(o, fmt::format("reconnects: {}, snapshot p50 {} ({} topics, {} bytes)", o.Reconnects,
                     RoundMs(rep.SubscribeSnapshot.P50), rep.SnapshotTopics, rep.SnapshotBytes));
  return Ok();
}

void Idle(Child& child, Report& rep, const Options& o) {
  Say(o, "idle: sampling CPU for " + FormatDuration(o.Idle));
  kesh::Result<CPU> first = SampleCPU(child.Pid());
  if (!first) return;
  const Steady t0 = SteadyClock::now();
  int64_t count = 0;
  Duration last_time = first->Time;
  Steady last_at = t0;
  for (;;) {
    const Duration remaining = o.Idle - Since(t0, SteadyClock::now());
    if (remaining <= Duration{0}) break;
    std::this_thread::sleep_for(std::min(remaining, o.IdleEvery));
    kesh::Result<CPU> s = SampleCPU(child.Pid());
    if (!s) break;
    ++count;
    last_time = s->Time;
    last_at = SteadyClock::now();
  }
  if (count == 0) return;
  const Duration wall = Since(t0, last_at);
  rep.IdleSamples = count;
  rep.IdleSeconds = std::llround(static_cast<double>(wall.count()) / 1e9);
  rep.IdleCPUTime = 100.0 * static_cast<double>((last_time - first->Time).count()) /
                    static_cast<double>(wall.count());
}

}  // namespace

std::function<void(int)>& ExitFn() {
  // At once: std::exit would run the static destructors while the measuring
  // thread still reads them (a race ThreadSanitizer reports).
  static std::function<void(int)> fn = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return fn;
}

void InterruptQueue::Send() {
  std::lock_guard lock(mu_);
  ++pending_;
  cv_.notify_all();
}

bool InterruptQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ > 0 || stopped_; });
  if (stopped_) return false;
  --pending_;
  return true;
}

void InterruptQueue::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

Options DefaultOptions() {
  Options o;
  o.Clicks = 100;
  o.Reconnects = 20;
  o.Idle = 60 * kSecond;
  o.Settle = 15 * kSecond;
  return o;
}

std::pair<Report, Status> Run(const Options& o) {
  Report rep;
  rep.StateDir = o.Paths.Layout.StateDir;
  rep.Bin = o.Bin;
  rep.StartedAt = Now();
  kesh::Result<std::unique_ptr<Child>> started = StartChild(o.Bin, o.Paths);
  if (!started) return {rep, Fail(started.error())};
  std::unique_ptr<Child> child = *std::move(started);

  std::thread watch, first_stop;
  if (o.Interrupt) {
    watch = std::thread([&] {
      if (!o.Interrupt->Wait()) return;
      Say(o, "interrupted — stopping the daemon (interrupt again to stop it at once)");
      first_stop = std::thread([&] { (void)child->Stop(5 * kSecond); });
      if (!o.Interrupt->Wait()) return;
      Say(o, "interrupted again — killing the daemon and exiting");
      child->Kill();
      ExitFn()(130);
    });
  }

  Status st = [&]() -> Status {
    rep.Pid = child->Pid();
    Say(o, fmt::format("daemon pid {} starting on {}", rep.Pid, o.Paths.Layout.StateDir));
    KESH_ASSIGN_OR_RETURN(rep.SocketIn, child->WaitSocket(o.StartTimeout));
    Say(o, "socket open after " + RoundMs(rep.SocketIn));
    KESH_TRY(Clicks(*child, rep, o));
    KESH_TRY(Reconnects(rep, o));
    if (o.Idle > Duration{0}) {
      Say(o, "idle: waiting for the outputs cycle to end");
      rep.IdleAfterCycle = WaitNextCycle(child->LogPath(), o.IdleCycleWait);
      Idle(*child, rep, o);
    }
    if (rep.Clicks < o.Clicks)
      return Fail(Error(Code::kFailedPrecondition,
                        fmt::format("bench: asked for {} clicks, {} ran — the state directory shows "
                                    "too few unreviewed outputs; measure a fresh fixture, or pass a "
                                    "smaller --clicks",
                                    o.Clicks, rep.Clicks)));
    return Ok();
  }();

  // The closing step, on every return once the child started.
  if (o.Interrupt) {
    o.Interrupt->Stop();
    watch.join();
    if (first_stop.joinable()) first_stop.join();
  }
  if (Status stop = child->Stop(10 * kSecond); !stop && st) st = stop;
  if (std::ifstream log(child->LogPath()); log) rep.Builds = ParseBuildTimes(log);
  return {rep, st};
}

}  // namespace kesh::bench
