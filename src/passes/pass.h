#pragma once
// A timed pass as a feature declares it: its name, how often it runs, an
// optional idle gate that stretches it while nothing moves, whether it runs
// single-flight on a thread of its own or in place on the loop's thread, and
// its body. The daemon's main loop walks a list of these; it owns the
// tickers, the threads, the gates and the drain.
//
// A declaration is a plain value: copyable, and safe to read from any
// thread once built. The body is called by the loop, never concurrently with
// itself when single-flight.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh {
class Clock;
class Context;
}  // namespace kesh

namespace kesh::passes {

// Stretches a pass while the machine is idle: once nothing has moved for the
// daemon's quiet window, the pass runs every `idle_every` instead of every
// period, and the gate logs the change under `name` ("<name>: nothing moved
// for …"). Passes that name the same gate share one: they must share a
// period and tick together, and the group counts as run when its leader
// started: its first pass that does not follow another (Pass::follows),
// which starts first, the others after it in declaration order.
struct IdleGate {
  std::string name;
  Duration idle_every{};
};

enum class Flight {
  // On a thread of its own; a tick that comes while the last run is still
  // going is skipped, not queued. The drain waits for it.
  kSingle,
  // In place on the loop's thread: only for short passes.
  kInLoop,
};

// What a body is given for one run.
struct Run {
  const Context& ctx;  // the daemon's run context: cancelled when it stops
  const Clock& clock;  // the loop's clock
  Time now;            // the clock's time when the run started
};

// What a body reports back.
struct Outcome {
  bool changed = false;  // something moved: the loop wakes the build
  bool again = false;    // run once more at once (single-flight only)
};

using Body = std::function<Outcome(const Run&)>;

struct Pass {
  std::string name;  // unique in the loop's list; names the pass in logs
  // How often it ticks. The declaring feature reads it from the
  // configuration (falling back to its own default); must be positive.
  Duration period{};
  std::optional<IdleGate> gate;  // none: every tick runs it
  // Behind its gate, the pass follows the one that leads the group (a pass
  // another feature declares, whatever the feature order): it never leads
  // while one that does not follow shares the gate.
  bool follows = false;
  Flight flight = Flight::kSingle;
  // Also started once when the loop begins, ahead of its first tick.
  bool at_start = false;
  Body body;
};

using PassList = std::vector<Pass>;

// Checks a list as the loop will run it: names present and unique, periods
// positive, every body set, `again` only where single-flight, and passes
// sharing a gate sharing its period and idle period. InvalidArgument naming
// the first offending pass otherwise.
[[nodiscard]] Status Validate(const PassList& list);

}  // namespace kesh::passes
