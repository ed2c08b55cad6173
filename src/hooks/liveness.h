#pragma once
// Whether a recorded process id is still the same live process. Process ids
// are reused, so a process counts as the one an anchor time refers to only
// when it is alive and started no later than five minutes after the anchor
// (callers anchor to the later of a session's start and its last event).
//
// Start times are read from /proc and memoised for 60 s per id. Every query
// goes through the replaceable functions of Liveness(), so other components'
// tests can stand in for the process table; replace them only while no other
// thread uses them (ScopedLiveness restores the previous set). Alive, AliveAt
// and the memo are safe for concurrent use; a function from AliveAtOnce is
// for one pass on one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/time.h"

namespace kesh::hooks {

// A process that started later than anchor + this is another process.
inline constexpr std::chrono::seconds kStartMargin{300};
// How long a memoised start time is used.
inline constexpr std::chrono::seconds kStartMemoTTL{60};

// (process id, anchor) -> still the anchored process.
using AliveAtFunc = std::function<bool(int64_t pid, Time anchor)>;

// The replaceable process queries. The defaults are the real ones.
struct LivenessQueries {
  // Alive(pid).
  std::function<bool(int64_t)> alive;
  // AliveAt(pid, anchor).
  AliveAtFunc alive_at;
  // AliveAtOnce().
  std::function<AliveAtFunc()> alive_at_once;
  // The start time of a process, as the liveness tests take it; by default
  // the process-wide memo's Get.
  std::function<std::optional<Time>(int64_t)> proc_started_at;
  // The uncached read of a start time (from /proc).
  std::function<std::optional<Time>(int64_t)> read_started_at;
  // Sends signal 0: 0 on success, else the errno.
  std::function<int(int64_t)> signal0;
};

// The process-wide set of queries.
LivenessQueries& Liveness();
// The real queries, for restoring or for wrapping one of them.
LivenessQueries DefaultLiveness();

// Saves Liveness() on construction and restores it on destruction.
class ScopedLiveness {
 public:
  ScopedLiveness() : saved_(Liveness()) {}
  ~ScopedLiveness() { Liveness() = saved_; }
  ScopedLiveness(const ScopedLiveness&) = delete;
  ScopedLiveness& operator=(const ScopedLiveness&) = delete;

 private:
  LivenessQueries saved_;
};

// Whether the process exists: an id of 0 or less is not alive; otherwise
// signal 0 succeeding, or refused for lack of permission, means alive. An id
// found gone is forgotten by the start-time memo.
bool Alive(int64_t pid);

// Alive, and (unless the anchor is the zero time) started by the anchor's
// margin. An unknown start time never makes a live process count as gone.
bool AliveAt(int64_t pid, Time anchor);

// AliveAt with each id's liveness and start time asked once for the life of
// the returned function; a caller makes one per pass.
AliveAtFunc AliveAtOnce();

// The start time of a process through Liveness().proc_started_at.
std::optional<Time> ProcStartedAt(int64_t pid);

// True when the start time is unknown, or not after anchor + kStartMargin.
bool StartedBy(std::optional<Time> started, Time anchor);

// A memo of process start times. Lookups of different ids never wait on each
// other's reads: the read happens outside the lock, and a lookup that raced
// with Forget does not store its answer. Safe for concurrent use.
class StartMemo {
 public:
  using NowFunc = std::function<Time()>;
  using Reader = std::function<std::optional<Time>(int64_t)>;
  StartMemo(NowFunc now, Reader read);

  // The memoised start time when it was asked for less than kStartMemoTTL
  // ago, else a fresh read (stored when it succeeded).
  std::optional<Time> Get(int64_t pid);
  // Drops the id's entry and keeps a lookup in flight from storing.
  void Forget(int64_t pid);

 private:
  struct Entry {
    Time at;
    Time checked;
  };
  NowFunc now_;
  Reader read_;
  std::mutex mu_;
  std::map<int64_t, Entry> entries_;  // guarded by mu_
  std::map<int64_t, bool> asking_;    // guarded by mu_
};

// The process-wide memo: system clock, reads through
// Liveness().read_started_at.
StartMemo& StartTimes();

}  // namespace kesh::hooks
