/*
 * Keeps a time that moves only when a test sets it, with the waiters and timers that depend on it.
 * All of it lives in one shared State under one mutex. One condition variable serves both
 * directions: WaitUntil announces new waiters to AwaitWaiters, and Advance wakes the waiters after
 * moving the time. Timer functions run with the mutex released, so they may call the clock again.
 */
#include "testing/fake_clock.h"

#include <algorithm>

#include "base/context.h"

namespace kesh::testing {

struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Time now;           // guarded by mu
  size_t waiters = 0;  // guarded by mu
  struct Entry {
    Time when;
    uint64_t seq;
    std::function<void()> fn;
  };
  std::map<uint64_t, Entry> timers;  // guarded by mu
  uint64_t next_id = 1;              // guarded by mu
};

namespace {

class FakeTimer : public Timer::Impl {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  bool Stop() override;

 private:
  // Weak, so a timer may outlive its clock; Stop then returns false.
  std::weak_ptr<FakeClock::State> state_;
  uint64_t id_;
};

}  // namespace

bool FakeTimer::Stop() {
  auto s = state_.lock();
  if (!s || !id_) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  // Advance removes an entry before running it, so Stop returns false for a timer that has fired
  // or is running.
  bool erased = s->timers.erase(id_) > 0;
  id_ = 0;
  return erased;
}

Time FakeClock::DefaultStart() { return FromCivil(2024, 1, 2, 3, 4, 5); }

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->now;
}

bool FakeClock::WaitUntil(Time deadline, const Signal* stop) const {
  auto st = state_;
  Signal::Subscription sub;
  if (stop) {
    // Subscribed before mu is taken, because the callback locks mu itself. Its empty locked block
    // waits out a waiter that has tested the condition but not yet slept; without it the notify
    // could be lost.
    sub = stop->OnClose([st] {
      { std::lock_guard<std::mutex> lock(st->mu); }
      st->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(st->mu);
  ++st->waiters;
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return st->now >= deadline || (stop && stop->IsClosed()); });
  --st->waiters;
  // When the deadline has passed and stop is closed too, the deadline wins and the result is true.
  return st->now >= deadline;
}

Timer FakeClock::AfterFunc(Time when, std::function<void()> fn) const {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // A time equal to now counts as due.
    if (when > state_->now) {
      id = state_->next_id++;
      state_->timers.emplace(id, State::Entry{when, id, std::move(fn)});
      return Timer(std::make_unique<FakeTimer>(state_, id));
    }
  }
  // Already due: runs now, on the caller's thread.
  fn();
  return Timer();
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    target = state_->now + std::max(d, Duration(0));
  }
  // Each round looks for the earliest due timer afresh. From 0, Advance(10) with timers at 5 and 3
  // runs them at 3 and 5, then sets 10; a timer armed for 8 by one of them runs in the same call.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto due = state_->timers.end();
      for (auto it = state_->timers.begin(); it != state_->timers.end(); ++it) {
        if (it->second.when > target) continue;
        // The strict comparison over ascending ids runs timers of equal time in the order they
        // were armed.
        if (due == state_->timers.end() || it->second.when < due->second.when) due = it;
      }
      if (due == state_->timers.end()) {
        state_->now = std::max(state_->now, target);
        break;
      }
      // A timer function may itself have advanced the clock further; max keeps the time from going
      // back.
      state_->now = std::max(state_->now, due->second.when);
      fn = std::move(due->second.fn);
      state_->timers.erase(due);
    }
    state_->cv.notify_all();
    fn();
  }
  state_->cv.notify_all();
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (t < state_->now) {
      state_->now = t;
      return;
    }
  }
  Advance(t - Now());
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiters;
}

void FakeClock::AwaitWaiters(size_t n) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->waiters >= n; });
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

}  // namespace kesh::testing
