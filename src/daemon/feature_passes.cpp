#include "daemon/feature_passes.h"

#include <fmt/format.h>

#include <memory>

#include "base/clock.h"
#include "daemon/main_loop.h"

namespace kesh::daemon {

passes::Pass RefreshLimitsPass(std::function<LimitsDue(const Context&, Time)> refresh,
                               Duration period, LineSink logf) {
  passes::Pass p;
  p.name = "limits refresh";
  p.period = period;
  // Touched only by the body, which never overlaps itself.
  auto held_logged = std::make_shared<Time>();
  p.body = [refresh = std::move(refresh), logf = std::move(logf),
            held_logged](const passes::Run& r) {
    const LimitsDue due = refresh(r.ctx, r.now);
    if (due.refreshed) return passes::Outcome{.changed = true};
    if (IsZero(due.held_until) || due.held_until == *held_logged) return passes::Outcome{};
    *held_logged = due.held_until;
    LogTo(logf,
          fmt::format("limits refresh: backing off after repeated failures; the next try is at {}",
                      FormatLayout(due.held_until, "15:04:05", LocalOffset(due.held_until))));
    return passes::Outcome{};
  };
  return p;
}

passes::Pass PruneReceiptsPass(std::function<void(Time)> prune, Duration period) {
  passes::Pass p;
  p.name = "prune receipts";
  p.period = period;
  p.body = [prune = std::move(prune)](const passes::Run& r) {
    prune(r.now);
    return passes::Outcome{};
  };
  return p;
}

std::vector<std::string> NotWatchingLines(const std::vector<wire::BlindPeriod>& periods, Time now,
                                          Duration scan_interval) {
  std::vector<std::string> out;
  for (const wire::BlindPeriod& p : periods) {
    // A period with no start is the time before the first start ever:
    // there is no gap to name.
    if (p.unbounded || IsZero(p.from) || IsZero(p.to) || now - p.to > 2 * scan_interval) continue;
    out.push_back(fmt::format("not watching {} → {} ({})", LocalMinute(p.from), LocalMinute(p.to),
                              p.cause));
  }
  return out;
}

passes::PassList HousekeepingPasses(EnginePort* port) {
  passes::Pass sweep;
  sweep.name = "sweep children";
  sweep.period = kHour;
  sweep.body = [port](const passes::Run& r) {
    port->SweepChildTranscripts(r.now);
    return passes::Outcome{};
  };
  passes::PassList list;
  list.push_back(std::move(sweep));
  list.push_back(PruneReceiptsPass([port](Time now) { port->PruneReceipts(now); }));
  return list;
}

}  // namespace kesh::daemon
