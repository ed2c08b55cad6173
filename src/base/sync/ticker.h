#pragma once
// A periodic tick on an injectable clock: ticks come
// every period from construction; a receiver that falls behind gets one tick
// at once and then the schedule again (missed ticks are dropped). Wait() is
// called by one loop thread; Stop() and Reset() may come from any thread.
// With testing::FakeClock a loop is stepped by Advance(period).

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace kesh {

class Ticker {
 public:
  // period must be > 0. The clock must outlive the ticker.
  explicit Ticker(Duration period, const Clock& clock = SystemClock());
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until the next tick (true), or until Stop() or stop closes
  // (false). After Stop() it returns false at once.
  bool Wait(const Signal* stop = nullptr);
  bool Wait(const Context& ctx) { return Wait(&ctx.Done()); }
  void Stop();
  bool Stopped() const { return stopped_.IsClosed(); }
  // New period; the next tick is one new period from now.
  void Reset(Duration period);
  Duration period() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  Duration period_;  // guarded by mu_
  Time next_;        // guarded by mu_
  // Closed (and replaced) by Reset() to wake a waiting Wait(); guarded by mu_.
  std::shared_ptr<Signal> reset_ = std::make_shared<Signal>();
  Signal stopped_;
};

}  // namespace kesh
