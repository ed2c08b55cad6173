#pragma once
// One measurement of a daemon the bench starts itself: the socket wait,
// "mark reviewed" clicks (click → reply, click → publish applied), fresh
// subscriptions (→ first byte, → full snapshot), idle processor time and the
// daemon's own timing lines, in one Report. The child is stopped and its log
// read on every return once it started.

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "bench/child.h"
#include "bench/report.h"

namespace kesh::bench {

inline constexpr Duration kStartTimeout = 180 * kSecond;
inline constexpr Duration kClickTimeout = 90 * kSecond;
inline constexpr Duration kIdleCycleWait = 180 * kSecond;
inline constexpr Duration kIdleEvery = 5 * kSecond;

// Interrupts the run watches: each call blocks until the next interrupt
// (true) or until stop is raised (false).
class Interrupts {
 public:
  virtual ~Interrupts() = default;
  virtual bool Wait() = 0;
  virtual void Stop() = 0;
};

struct Options {
  std::string Bin;
  bench::Paths Paths;
  int64_t Clicks = 0;
  int64_t Reconnects = 0;
  Duration Idle{};
  Duration Settle{};
  std::function<void(const std::string&)> Logf;
  Interrupts* Interrupt = nullptr;  // borrowed; null: none watched
  // The bounds of the run's waits; tests shorten them.
  Duration StartTimeout = kStartTimeout;
  Duration ClickTimeout = kClickTimeout;
  Duration IdleCycleWait = kIdleCycleWait;
  Duration IdleEvery = kIdleEvery;
};

// Clicks 100, Reconnects 20, Idle 60 s, Settle 15 s.
Options DefaultOptions();

// The measurement; the report gathered so far comes back with every error.
std::pair<Report, Status> Run(const Options& o);

// The process exit a second interrupt calls (std::exit by default).
std::function<void(int)>& ExitFn();

}  // namespace kesh::bench

namespace kesh::bench {

// Interrupts handed in by Send (a signal handler's thread, a test).
class InterruptQueue : public Interrupts {
 public:
  void Send();
  bool Wait() override;
  void Stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool stopped_ = false;
};

}  // namespace kesh::bench
