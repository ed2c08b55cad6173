#pragma once
// The runtimes topic: one row for Claude and one for Codex, built from the
// plan-limit readings the limits refresh keeps (limits.h), and the
// next instant at which the rows read differently with no new reading.
// Reads nothing from disk. Safe for concurrent use (the readings' leaf
// lock is taken inside).

#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "wire/runtimes.h"

namespace kesh::engine {
class Engine;
}  // namespace kesh::engine

namespace kesh::topics::runtimes {

using engine::Engine;
struct LimitsState;

// The two rows, Claude first, under the configuration's freshness budget;
// called with the engine's main lock held.
std::shared_ptr<const wire::Runtimes> RuntimesLocked(Engine& e, Time now);
// One row each from the readings; caller holds s.mu.
wire::Runtime ClaudeRuntime(const LimitsState& s, Time now, Duration budget);
wire::Runtime CodexRuntime(const LimitsState& s, Time now, Duration budget);
// The earliest instant after now at which a row that is not unavailable
// turns stale by age or passes a reset; zero when none.
Time RuntimesNextFlip(const std::vector<wire::Runtime>& rows, Duration budget, Time now);

}  // namespace kesh::topics::runtimes
