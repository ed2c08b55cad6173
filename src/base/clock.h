#pragma once
// The clock seam. Code whose timing tests must control takes a `const Clock&`
// (default SystemClock()); tests pass testing::FakeClock and step it. Both
// implementations are safe for concurrent use.

#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/time.h"

namespace kesh {

class Signal;

// A pending call made by Clock::AfterFunc. Destroying the handle stops the
// timer (a registration is an RAII handle); Release() lets it run unowned.
class Timer {
 public:
  class Impl {
   public:
    virtual ~Impl() = default;
    // True when this call stopped the timer before its function started.
    virtual bool Stop() = 0;
  };

  Timer() = default;
  explicit Timer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      Stop();
      impl_ = std::move(other.impl_);
    }
    return *this;
  }
  ~Timer() { Stop(); }

  // True when the function will not run because of this
  // call. It does not wait for a function already running.
  bool Stop() { return impl_ ? impl_->Stop() : false; }
  // Forget the timer without stopping it.
  void Release() { impl_.reset(); }

 private:
  std::unique_ptr<Impl> impl_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  // Blocks until Now() >= deadline or stop (if not null) is closed. Returns
  // true when the deadline came, false when stopped first. Never busy-waits.
  virtual bool WaitUntil(Time deadline, const Signal* stop) const = 0;
  // Runs fn once, on a thread of the clock's, when Now() >= when (at once,
  // soon, when it already is). fn must not block for long; it must capture
  // what it needs by value or by shared/weak pointer, since Stop() does not
  // wait for a call already running.
  [[nodiscard]] virtual Timer AfterFunc(Time when, std::function<void()> fn) const = 0;

  bool Sleep(Duration d, const Signal* stop = nullptr) const { return WaitUntil(Now() + d, stop); }
  Time Deadline(Duration d) const { return Now() + d; }
};

// The process-wide real clock (system time; timers on one shared thread).
const Clock& SystemClock();

}  // namespace kesh
