#include "daemon/cadence.h"

#include <fmt/format.h>

#include "daemon/engine_port.h"
#include "server/server.h"
#include "verbs/verb.h"

namespace kesh::daemon {

ScanCadence::ScanCadence(Duration fast, Duration quiet, Duration slow, LineSink logf, Time now)
    : fast_(fast), quiet_(quiet), slow_(slow), logf_(std::move(logf)), active_(now) {}

void ScanCadence::Note(Time t) {
  std::lock_guard lock(mu_);
  if (t > active_) active_ = t;
}

bool ScanCadence::Due(Time t) {
  std::string line;
  bool due = true;
  {
    std::lock_guard lock(mu_);
    const bool back = fast_ < slow_ && t - active_ >= quiet_ && !IsZero(last_);
    if (back != backed_off_) {
      backed_off_ = back;
      line = back ? fmt::format("scan: nothing moved for {}; scanning every {}",
                                FormatDuration(quiet_), FormatDuration(slow_))
                  : fmt::format("scan: activity; scanning every {} again", FormatDuration(fast_));
    }
    if (back) due = t - last_ >= slow_ - fast_ / 2;
  }
  if (!line.empty()) LogTo(logf_, line);
  return due;
}

void ScanCadence::Ran(Time t, bool moved) {
  std::lock_guard lock(mu_);
  last_ = t;
  if (moved && t > active_) active_ = t;
}

bool ScanCadence::Idle(Time t) const {
  std::lock_guard lock(mu_);
  return fast_ < slow_ && t - active_ >= quiet_;
}

IdleGate::IdleGate(std::shared_ptr<ScanCadence> cadence, std::string name, Duration tick,
                   Duration slow, LineSink logf)
    : c_(std::move(cadence)),
      name_(std::move(name)),
      tick_(tick),
      slow_(slow),
      logf_(std::move(logf)) {}

bool IdleGate::Try(Time t, const std::function<bool()>& run) {
  if (!c_ || tick_ >= slow_) return run();
  const bool idle = c_->Idle(t);
  std::string line;
  bool due = true;
  {
    std::lock_guard lock(mu_);
    if (idle != backed_off_) {
      backed_off_ = idle;
      line = idle ? fmt::format("{}: nothing moved for {}; running every {}", name_,
                                FormatDuration(c_->quiet()), FormatDuration(slow_))
                  : fmt::format("{}: activity; running every {} again", name_,
                                FormatDuration(tick_));
    }
    if (idle && !IsZero(last_) && t - last_ < slow_ - tick_ / 2) due = false;
  }
  if (!line.empty()) LogTo(logf_, line);
  if (!due) return false;
  if (!run()) return false;
  std::lock_guard lock(mu_);
  last_ = t;
  return true;
}

LoopGates ArmGates(const std::shared_ptr<ScanCadence>& cadence, const passes::PassList& passes,
                   const LineSink& logf) {
  LoopGates g;
  if (!cadence) return g;
  for (const passes::Pass& p : passes) {
    if (!p.gate || g.contains(p.gate->name)) continue;
    g.emplace(p.gate->name,
              std::make_shared<IdleGate>(cadence, p.gate->name, p.period, p.gate->idle_every, logf));
  }
  return g;
}

std::shared_ptr<ScanCadence> WireScanCadence(EnginePort& engine, server::Server& srv,
                                             Duration fast, Duration quiet, Duration slow,
                                             LineSink logf, const Clock& clock) {
  auto c = std::make_shared<ScanCadence>(fast, quiet, slow, std::move(logf), clock.Now());
  const Clock* clk = &clock;
  // A poke (the hook's wake-up or the app's) is activity the moment the
  // dispatcher takes it.
  srv.verbs().Observe([c, clk](const verbs::Entry& e) {
    if (e.name == "poke") c->Note(clk->Now());
  });
  engine.SetOnInteractive([c, clk] { c->Note(clk->Now()); });
  return c;
}

}  // namespace kesh::daemon
