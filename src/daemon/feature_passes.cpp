/*
 * Wraps engine operations as periodic passes for the daemon's loop and words the recent gaps in
 * its watching. A pass body hands on the time of its run, so the operation works from the loop's
 * time and reads no clock here.
 */
#include "daemon/feature_passes.h"

#include <fmt/format.h>

#include <memory>

#include "base/clock.h"
#include "blindlog/log.h"
#include "daemon/main_loop.h"

namespace kesh::daemon {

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
  // With a scan interval of 5 minutes, a period that ended exactly 10 minutes ago is still named,
  // and one that ended any earlier is left out.
  std::vector<std::string> out;
  for (const wire::BlindPeriod& p : periods) {
    // A period with no start is the time before the first start ever:
    // there is no gap to name.
    if (p.unbounded || IsZero(p.from) || IsZero(p.to) || now - p.to > 2 * scan_interval) continue;
    out.push_back(fmt::format("not watching {} → {} ({})", LocalMinute(p.from), LocalMinute(p.to),
                              blindlog::CauseWords(p.cause)));
  }
  return out;
}

passes::PassList HousekeepingPasses(EnginePort* port) {
  passes::Pass sweep;
  sweep.name = "sweep children";
  sweep.period = kHour;
  // Only the pointer is captured, so the port must outlive the list.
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
