#pragma once
// Pass declarations with the daemon's own logging and rules around
// operations the daemon's engine supplies: the hourly housekeeping (the
// features' own cycles are declared through passes/cycles.h).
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
