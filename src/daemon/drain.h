#pragma once
// The daemon's bounded drain: stop taking work, kill the supervised
// children, then wait (together, within one bound) for what is running and
// finally for the replies not yet written, and say how it went.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace kesh::daemon {

inline constexpr Duration kDrainBound = 10 * kSecond;

struct DrainWait {
  std::string name;
  // Waits until done or ctx ends; returns how many were still running.
  std::function<int64_t(const Context&)> wait;
};

struct DrainSteps {
  std::function<void()> stop_admission;
  std::function<int()> kill_children;
  std::function<void(Time)> heartbeat;
  std::vector<DrainWait> waits;
  DrainWait flush;
  const Clock* clock = nullptr;  // null: the system clock
};

struct DrainReport {
  int killed = 0;
  Duration took{};
  std::vector<std::string> cut;  // "name (count)"
  std::string Sentence() const;
};

DrainReport DrainDaemon(Duration bound, const DrainSteps& steps);

// A wait for a function that blocks until something has stopped: it runs on
// a thread of its own (left running past the deadline); 0 when it returned
// in time, 1 otherwise.
std::function<int64_t(const Context&)> WaitDone(std::function<void()> blocking);

}  // namespace kesh::daemon
