#pragma once
// The daemon's observe pass over the work-board family's observed runs:
// "observe" behind the repositories' gate (so with their period), run once
// at start, again at once while commits are wanted, and started by a commit
// hook through the family's trigger.
//
// The engine is borrowed and must outlive the pass and the trigger.

#include "base/line_sink.h"
#include "config/config.h"
#include "passes/pass.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::daemon {

class MainLoop;

passes::Pass ObservedRunsPass(engine::Engine& eng, const config::Config& cfg, LineSink logf);

// Sets the family's trigger to start the loop's observe pass unless one is
// running; null loop clears it.
void WireObserveTrigger(engine::Engine& eng, MainLoop* loop);

}  // namespace kesh::daemon
