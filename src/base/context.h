#pragma once
// Go-style coordination: Signal (a close-once broadcast, like a closed
// channel), Context (cancellation and deadlines flowing from parent to
// children, like context.Context) and WaitGroup. All safe for concurrent use;
// waits block on condition variables, never spin.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh {

// A context's end: cancelled, or past its deadline.
inline constexpr Sentinel kErrCanceled{"context canceled", Code::kCancelled};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded",
                                               Code::kDeadlineExceeded};

// Closed at most once; every waiter, present and future, sees it closed.
// Not copyable or movable: share it by reference or pointer.
class Signal {
 public:
  Signal() = default;
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and runs the OnClose functions on this thread, outside
  // any lock. Later calls return once the first has finished.
  void Close();
  // True from the moment Close starts (OnClose functions already see it).
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  // The waits return only once Close has finished with the Signal, so the
  // waiter may destroy it at once.
  void Wait() const;
  // True when closed within d (or already closed).
  bool WaitFor(Duration d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // A registration made by OnClose; destroying it (or Cancel()) removes the
  // function. Cancel() waits for the function if another thread is running it
  // now. It must not outlive the Signal.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : sig_(o.sig_), id_(o.id_) { o.sig_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { Cancel(); }
    void Cancel();

   private:
    friend class Signal;
    Subscription(const Signal* sig, uint64_t id) : sig_(sig), id_(id) {}
    const Signal* sig_ = nullptr;
    uint64_t id_ = 0;
  };
  // Runs fn once when the signal closes, on the closing thread; at once, on
  // this thread, when it is already closed (and then returns an empty
  // Subscription). fn must not block.
  [[nodiscard]] Subscription OnClose(std::function<void()> fn) const;

 private:
  void Unsubscribe(uint64_t id) const;
  bool ClosedByThisThreadLocked() const;  // caller holds mu_

  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};  // Close is done touching *this
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_.
  mutable std::map<uint64_t, std::function<void()>> callbacks_;
  mutable uint64_t next_id_ = 1;
  mutable bool firing_ = false;  // OnClose functions running
  mutable std::thread::id closer_;
  mutable uint64_t running_id_ = 0;
};

namespace internal {
struct ContextState;
}

// A cheap, copyable handle on a cancellation scope. A default Context is
// Background(): never done, no deadline.
class Context {
 public:
  Context();
  static Context Background();

  // Closed when the context is cancelled or its deadline passes.
  const Signal& Done() const;
  bool IsDone() const { return Done().IsClosed(); }
  // Ok while live; then kErrCanceled or kErrDeadlineExceeded (the texts
  // "context canceled" / "context deadline exceeded"), never changing.
  Status Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Time> Deadline() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels its context (and every context derived from it) with
// kErrCanceled; later calls do nothing. Copyable; may be called from any
// thread. As in Go, call it once the work is done to release the context's
// registration with its parent.
using CancelFunc = std::function<void()>;

struct ContextAndCancel {
  Context ctx;
  CancelFunc cancel;
};

// `auto [ctx, cancel] = WithCancel(parent);`
ContextAndCancel WithCancel(const Context& parent);
// Done at deadline (by clock) with kErrDeadlineExceeded, at cancel, or with
// the parent, whichever first.
ContextAndCancel WithDeadline(const Context& parent, Time deadline,
                              const Clock& clock = SystemClock());
ContextAndCancel WithTimeout(const Context& parent, Duration timeout,
                             const Clock& clock = SystemClock());
// A context that carries parent's values, is never done and
// has no deadline, whatever becomes of parent. For writes that must land
// once their effect happened elsewhere.
Context WithoutCancel(const Context& parent);

// A count of running tasks to wait for: Add before starting one, Done when
// it ends, Wait until the count is zero. A counter going below zero aborts
// the process.
class WaitGroup {
 public:
  void Add(int delta = 1);
  void Done() { Add(-1); }
  void Wait() const;
  // True when the counter reached zero within d.
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace kesh
