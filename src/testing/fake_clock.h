#pragma once
// A settable clock for tests. Now() reads the set time; Advance() moves it
// forward, runs the AfterFunc timers that came due (in time order, on the
// advancing thread) and wakes WaitUntil callers whose deadline passed.
// AwaitWaiters lets a test step a loop deterministically:
//   clock.AwaitWaiters(1); clock.Advance(period);   // one iteration runs
// Safe for concurrent use.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/duration.h"
#include "base/time.h"

namespace kesh::testing {

class FakeClock : public Clock {
 public:
  // 2024-01-02T03:04:05Z: a plain, non-zero time.
  static Time DefaultStart();

  explicit FakeClock(Time start = DefaultStart());
  ~FakeClock() override;

  Time Now() const override;
  bool WaitUntil(Time deadline, const Signal* stop) const override;
  [[nodiscard]] Timer AfterFunc(Time when, std::function<void()> fn) const override;

  // Moves the clock forward by d (d >= 0), firing due timers.
  void Advance(Duration d);
  // Sets the time; moving backwards fires nothing.
  void Set(Time t);

  // Threads blocked in WaitUntil right now.
  size_t Waiters() const;
  // Blocks until at least n threads are blocked in WaitUntil.
  void AwaitWaiters(size_t n) const;
  // Timers not yet fired or stopped.
  size_t PendingTimers() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kesh::testing
