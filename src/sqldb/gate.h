#pragma once
// A Gate hands a fixed number of slots to callers in the order they came,
// waking only the one whose turn it is. A caller waits at most a bound (and
// never past its context's deadline); one that could plainly not be reached
// within that bound, judged by how fast slots came free lately, is refused
// at once with kErrBusy. The SQL layer's connection pools and SQLite's
// write turn are gates; so is any admission a caller puts in front of its
// database work.
//
// Threads: safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sqldb/sql.h"

namespace kesh::sqldb {
namespace internal {

// True for a context that can never end (the background one), which needs
// no wake-up registered.
inline bool NeverDone(const Context& ctx) {
  static const Context kBackground;
  return &ctx.Done() == &kBackground.Done() && !ctx.Deadline();
}

// The steady-clock instant of ctx's deadline, capped at cap.
inline std::chrono::steady_clock::time_point Until(const Context& ctx, std::chrono::steady_clock::time_point cap) {
  if (std::optional<Time> d = ctx.Deadline()) {
    const auto left = *d - Now();
    const auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    if (at < cap) return at;
  }
  return cap;
}

}  // namespace internal

// kErrBusy, saying what did not come within bound.
Error BusyError(std::string_view what, Duration bound);

class Gate {
 public:
  // what names a slot in messages: "a connection", "a turn to write".
  Gate(int slots, std::string what) : free_(slots < 1 ? 1 : slots), what_(std::move(what)) {}

  // A slot, waiting at most bound. Fails with kErrBusy when none comes in
  // time (or plainly would not), with the context's error when it is
  // cancelled first, and with kFailedPrecondition once closed.
  Status Enter(const Context& ctx, Duration bound) {
    using internal::NeverDone;
    using internal::Until;
    KESH_TRY(ctx.Err());
    Waiter w;
    Signal::Subscription woken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(closedError());
      if (free_ > 0 && queue_.empty()) {
        --free_;
        return Ok();
      }
    }
    // Registered outside the lock: a context already done runs it here.
    if (!NeverDone(ctx)) {
      woken = ctx.Done().OnClose([this, &w] {
        std::lock_guard lock(mu_);
        w.woken = true;
        w.cv.notify_one();
      });
    }
    const auto now = std::chrono::steady_clock::now();
    const auto until = Until(ctx, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound));
    std::unique_lock lock(mu_);
    if (closed_) return Fail(closedError());
    if (free_ > 0 && queue_.empty()) {
      --free_;
      return Ok();
    }
    // Slots free up about one per gap_: the callers ahead and this one
    // need that many gaps.
    if (gap_.count() > 0 && now + gap_ * static_cast<int64_t>(queue_.size() + 1) > until) {
      ++refused_;
      return Fail(busyError(bound));
    }
    queue_.push_back(&w);
    while (!w.granted && !w.woken && !closed_) {
      if (w.cv.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    if (w.granted) {
      lock.unlock();
      if (Status st = ctx.Err(); !st) {
        Leave();
        return st;
      }
      return Ok();
    }
    std::erase(queue_, &w);
    if (closed_) return Fail(closedError());
    if (Status st = ctx.Err(); !st && !HasCode(st.error(), Code::kDeadlineExceeded)) return st;
    ++refused_;
    return Fail(busyError(bound));
  }

  // Gives a slot back: to the first waiter, else to the free ones.
  void Leave() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (queue_.empty()) {
      ++free_;
      handed_ = false;
      return;
    }
    // Only gaps between handovers measure the pace: an idle spell is not one.
    if (handed_) {
      const auto gap = now - last_handover_;
      gap_ = gap_.count() == 0 ? gap : (gap_ * 7 + gap) / 8;
    }
    handed_ = true;
    last_handover_ = now;
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    next->cv.notify_one();
  }

  // Wakes every waiter with a refusal; later Enters fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Waiter* w : queue_) w->cv.notify_one();
  }

  // Callers refused so far, for tests and benchmarks.
  int64_t refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // guarded by mu_
    bool woken = false;    // guarded by mu_
  };
  Error closedError() const { return Error(Code::kFailedPrecondition, "sql: the database is closed"); }
  Error busyError(Duration bound) const { return BusyError(what_, bound); }

  mutable std::mutex mu_;
  // Guarded by mu_.
  int free_;
  std::deque<Waiter*> queue_;
  bool closed_ = false;
  bool handed_ = false;
  std::chrono::steady_clock::time_point last_handover_;
  std::chrono::steady_clock::duration gap_{0};
  int64_t refused_ = 0;
  const std::string what_;
};

}  // namespace kesh::sqldb
