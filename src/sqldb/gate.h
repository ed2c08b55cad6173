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
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sqldb/sql.h"

namespace kesh::sqldb {
namespace internal {

// True for a context that can never end (the background one), which needs
// no wake-up registered.
bool NeverDone(const Context& ctx);

// The steady-clock instant of ctx's deadline, capped at cap.
std::chrono::steady_clock::time_point Until(const Context& ctx, std::chrono::steady_clock::time_point cap);

}  // namespace internal

// kErrBusy, saying what did not come within bound.
Error BusyError(std::string_view what, Duration bound);

class Gate {
 public:
  // what names a slot in messages, after "no": "connection free", "turn to
  // write". The clock measures the pace and bounds the waits (tests hand a
  // fake one and step it); it must outlive the gate.
  Gate(int slots, std::string what, const Clock& clock = SystemClock())
      : clock_(&clock), free_(slots < 1 ? 1 : slots), what_(std::move(what)) {}

  // A slot, waiting at most bound. Fails with kErrBusy when none comes in
  // time (or plainly would not), with the context's error when it is
  // cancelled first, and with kFailedPrecondition once closed.
  Status Enter(const Context& ctx, Duration bound);

  // Refuses, as Enter would at once (kErrBusy, counted as refused), a
  // caller who could plainly not be reached within bound, without taking
  // a slot or a place in the queue; Ok otherwise. For a caller with work to
  // spend before its Enter, past capacity spent on nothing.
  Status Hopeful(const Context& ctx, Duration bound);

  // Gives a slot back: to the first waiter, else to the free ones; once
  // closed, to the free ones only.
  void Leave();

  // Wakes every waiter with a refusal; later Enters fail.
  void Close();

  // Callers refused so far, for tests and benchmarks.
  int64_t refused() const;

 private:
  // Shared by the waiting caller and whoever wakes it: the wake signal is
  // closed outside the lock, after the waiter may have stopped waiting.
  struct Waiter {
    Signal wake;           // closed when granted, woken or the gate closes
    bool granted = false;  // guarded by mu_
    bool woken = false;    // guarded by mu_
  };

  const Clock* clock_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  int free_;
  std::deque<std::shared_ptr<Waiter>> queue_;
  bool closed_ = false;
  bool handed_ = false;
  Time last_handover_{};
  // The recent pace of handovers while callers queue; zero when none
  // queues, so an old slow spell refuses no one later.
  Duration gap_{0};
  int64_t refused_ = 0;
  const std::string what_;
};

}  // namespace kesh::sqldb
