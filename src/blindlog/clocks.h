#pragma once
// The two clocks the blind-period log compares: the wall clock, and the
// awake clock that stands still while the machine is suspended. Sleep shows
// as wall time that passed without awake time. Implementations are safe for
// concurrent use.

#include "base/duration.h"
#include "base/time.h"

namespace kesh::blindlog {

// One reading of both clocks, taken together.
struct Reading {
  Time wall;
  // CLOCK_MONOTONIC since an arbitrary origin. Linux stops it during
  // suspend (CLOCK_BOOTTIME would not), which is what makes sleep visible.
  Duration awake{};
};

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual Reading Now() const = 0;
};

// CLOCK_REALTIME and CLOCK_MONOTONIC; lives for the whole process.
const Clocks& SystemClocks();

}  // namespace kesh::blindlog
