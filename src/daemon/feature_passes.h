#pragma once
// Pass declarations with the daemon's own logging and rules around
// operations that a feature supplies: the outputs cycle, the limits refresh
// and the run observations. A feature that brings the
// operations declares its pass through one of these; until one does, the
// pass is absent from the loop.
//
// The operations are called on the pass's thread and must be safe there;
// what they capture must outlive the loop.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "daemon/progress.h"
#include "passes/pass.h"
#include "wire/topics_outputs.h"

namespace kesh::daemon {

class EnginePort;

struct OutputsScan {
  int64_t sessions = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

struct OutputsOps {
  std::function<OutputsScan(Time)> scan;  // required
  std::function<void()> fold;             // the announced PRs folded in; may be unset
  // Telling, in order; skipped while sending into sessions is switched off.
  std::vector<std::function<void(Time)>> tell;
  // Whether sending into sessions is switched off; unset: the process switch.
  std::function<bool()> messaging_off;
};

// "outputs": reads the outputs and logs "outputs: …", wakes the build
// through wake, folds and tells, then logs the cycle's "outputs cycle: …".
passes::Pass OutputsPass(OutputsOps ops, Duration period, LineSink logf, std::function<void()> wake);

struct LimitsDue {
  bool refreshed = false;
  Time held_until{};  // when not refreshed: refreshes are held back until then
};

// "limits refresh": a refresh wakes the build; a refresh held back logs
// once per new hold when the next try is.
passes::Pass RefreshLimitsPass(std::function<LimitsDue(const Context&, Time)> refresh,
                               Duration period, LineSink logf);

struct ObserveServed {
  std::string run;
  Time hook_at{};
  Duration read_took{};
};
struct ObserveResult {
  bool changed = false;
  std::vector<ObserveServed> served;
};

// "observe": logs each commit served and how long after its hook; runs
// again at once while wanted says so.
passes::Pass ObservePass(std::function<ObserveResult(const Context&, Time)> observe,
                         std::function<bool()> wanted, Duration period, LineSink logf);

// "prune receipts": every period, prunes the expired command receipts of
// every store through prune, on a thread of its own counted by the loop.
passes::Pass PruneReceiptsPass(std::function<void(Time)> prune, Duration period = kHour);

// The banner's "not watching <from> → <to> (<cause>)" lines: the periods
// with a start, and an end no more than two scan intervals before now.
std::vector<std::string> NotWatchingLines(const std::vector<wire::BlindPeriod>& periods, Time now,
                                          Duration scan_interval);

// The hourly housekeeping: "sweep children" (the engine's sweep of its own
// children's transcripts), then "prune receipts". port is borrowed and must
// outlive the loop.
passes::PassList HousekeepingPasses(EnginePort* port);

}  // namespace kesh::daemon
