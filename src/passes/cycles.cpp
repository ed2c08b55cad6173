/*
 * Wraps operations supplied by features in pass bodies that run them, write the progress lines and
 * turn the results into an Outcome. Each factory moves its callbacks into the body, so the
 * returned Pass carries them with it. LoopLink works the other way round, lending the loop's
 * callbacks to features: its setters replace a callback under the mutex, and its callers copy the
 * callback under that mutex and call the copy after unlocking.
 */
#include "passes/cycles.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "messaging/switch.h"

namespace kesh::passes {

namespace {

std::string Ms(Duration d) { return FormatDuration(RoundDuration(d, kMillisecond)); }

// An unset sink drops the line; calling an empty std::function would throw.
void LogTo(const LineSink& logf, std::string_view line) {
  if (logf) logf(line);
}

}  // namespace

void LoopLink::SetLog(LineSink log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

void LoopLink::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void LoopLink::SetStart(std::function<bool(std::string_view name)> start) {
  std::lock_guard lock(mu_);
  start_ = std::move(start);
}

// Clearing the sink does not wait for a call that has already copied it, so the old sink may still
// run just after SetLog returns.
void LoopLink::Log(std::string_view line) const {
  LineSink log;
  {
    std::lock_guard lock(mu_);
    log = log_;
  }
  LogTo(log, line);
}

LineSink LoopLink::Logger() const {
  // Captures the link and not the current sink, so a logger taken early follows every later
  // SetLog.
  return [this](std::string_view line) { Log(line); };
}

void LoopLink::Wake() const {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

bool LoopLink::Start(std::string_view name) const {
  std::function<bool(std::string_view)> start;
  {
    std::lock_guard lock(mu_);
    start = start_;
  }
  return start && start(name);
}

Pass OutputsPass(OutputsOps ops, Duration period, LineSink logf, std::function<void()> wake) {
  Pass p;
  p.name = "outputs";
  p.period = period;
  p.at_start = true;
  p.body = [ops = std::move(ops), logf = std::move(logf), wake = std::move(wake)](const Run& r) {
    const Clock& clock = r.clock;
    const Time start = clock.Now();
    const OutputsScan scan = ops.scan(clock.Now());
    const Duration read = clock.Now() - start;
    const bool say = ops.log_idle || scan.bytes > 0;
    if (say) {
      LogTo(logf, fmt::format("outputs: {} sessions / {} files / {} read in {}", scan.sessions,
                              scan.files, BytesText(scan.bytes), Ms(read)));
    }
    // Woken before folding and telling, so the build need not wait for them.
    if (wake) wake();
    const Time telling = clock.Now();
    if (ops.fold) ops.fold();
    const bool off = ops.messaging_off ? ops.messaging_off() : messaging::Off();
    if (!off)
      for (const auto& tell : ops.tell) tell(clock.Now());
    const Time end = clock.Now();
    if (say) {
      LogTo(logf, fmt::format("outputs cycle: read {} · build marks for the worker · telling "
                              "{} · total {}",
                              Ms(read), Ms(end - telling), Ms(end - start)));
    }
    // Reports no change because the body has already called wake itself.
    return Outcome{};
  };
  return p;
}

Pass ObservePass(std::function<ObserveResult(const Context&, Time)> observe,
                 std::function<bool()> wanted, Duration period, LineSink logf) {
  Pass p;
  p.name = "observe";
  p.period = period;
  p.body = [observe = std::move(observe), wanted = std::move(wanted),
            logf = std::move(logf)](const Run& r) {
    const ObserveResult res = observe(r.ctx, r.clock.Now());
    for (const ObserveServed& s : res.served)
      LogTo(logf,
            fmt::format("observed: a commit in run {} reached the wire {} after its hook (git "
                        "read {})",
                        s.run, Ms(r.clock.Now() - s.hook_at), Ms(s.read_took)));
    // A served commit counts as a change even when the result does not say so. With wanted unset
    // the pass does not ask to run again.
    return Outcome{.changed = res.changed || !res.served.empty(), .again = wanted && wanted()};
  };
  return p;
}

Pass RefreshLimitsPass(std::function<LimitsDue(const Context&, Time)> refresh,
                               Duration period, LineSink logf) {
  Pass p;
  p.name = "limits refresh";
  p.period = period;
  // Touched only by the body, which never overlaps itself.
  auto held_logged = std::make_shared<Time>();
  p.body = [refresh = std::move(refresh), logf = std::move(logf),
            held_logged](const Run& r) {
    const LimitsDue due = refresh(r.ctx, r.now);
    if (due.refreshed) return Outcome{.changed = true};
    // A hold until 12:05 is logged once however many ticks fall within it; if it moves to 12:10,
    // that is logged as a new hold.
    if (IsZero(due.held_until) || due.held_until == *held_logged) return Outcome{};
    *held_logged = due.held_until;
    LogTo(logf,
          fmt::format("limits refresh: backing off after repeated failures; the next try is at {}",
                      FormatLayout(due.held_until, "15:04:05", LocalOffset(due.held_until))));
    return Outcome{};
  };
  return p;
}

}  // namespace kesh::passes
