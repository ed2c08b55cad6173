/*
 * Turns a clock's timed sleep into a periodic tick. Wait copies the schedule under mu_, sleeps
 * with mu_ free, then moves next_ on only if it is still the time it slept for. Stop and Reset end
 * that sleep early by closing signals.
 */
#include "base/sync/ticker.h"

namespace kesh {

Ticker::Ticker(Duration period, const Clock& clock)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

bool Ticker::Wait(const Signal* stop) {
  for (;;) {
    if (stopped_.IsClosed() || (stop && stop->IsClosed())) return false;
    Time next;
    std::shared_ptr<Signal> reset;
    {
      std::lock_guard<std::mutex> lock(mu_);
      next = next_;
      // The copy keeps this signal alive while Wait is subscribed to it, even when Reset swaps in
      // another.
      reset = reset_;
    }
    bool reached;
    {
      // One signal for every reason to wake early; the subscriptions go
      // before it does.
      Signal wake;
      auto on_stop = stopped_.OnClose([&] { wake.Close(); });
      auto on_reset = reset->OnClose([&] { wake.Close(); });
      Signal::Subscription on_caller;
      if (stop) on_caller = stop->OnClose([&] { wake.Close(); });
      reached = clock_.WaitUntil(next, &wake);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (next_ != next) continue;  // Reset() moved the schedule
    if (!reached) return false;
    // Ticks missed by a slow receiver are dropped.
    Time now = clock_.Now();
    // Steps from the old tick, not from now: due at 10s with a 10s period and now 35s, next_ ends
    // at 40s.
    next_ = next + period_;
    while (next_ <= now) next_ += period_;
    return true;
  }
}

void Ticker::Stop() { stopped_.Close(); }

void Ticker::Reset(Duration period) {
  std::shared_ptr<Signal> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    period_ = period;
    next_ = clock_.Now() + period;
    old = std::move(reset_);
    reset_ = std::make_shared<Signal>();
  }
  old->Close();
}

Duration Ticker::period() const {
  std::lock_guard<std::mutex> lock(mu_);
  return period_;
}

}  // namespace kesh
