#pragma once
// What the maintainer is given and what it hands on: its settings and one
// publication. The one pair of types for both the engine and the daemon
// that starts it; cheap to include (no engine internals).

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/line_sink.h"
#include "base/time.h"
#include "wire/snapshot.h"

namespace kesh::engine {

// One publication handed to the socket server.
struct MaintainPublish {
  wire::Snapshot Snap;  // the topics to send; an absent topic is not sent
  wire::Snapshot All;   // every topic the build produced, sent or not
  Time At{};            // when the marks this publication answers were taken
  bool Full = false;    // a full build: the server's full publication
  std::string Lane;     // "interactive", "ingestion", "enrichment", "reconcile", "full"
};

inline constexpr Duration kDefaultCoalesce = 250 * kMillisecond;
inline constexpr Duration kDefaultReconcile = 5 * kMinute;
inline constexpr Duration kDefaultHeartbeat = 30 * kSecond;
// The loop wakes at least this often even when nothing is due.
inline constexpr Duration kMaintainCadence = 15 * kSecond;

// The caller's settings. Durations ≤ 0 and absent operations take the
// defaults named beside them.
struct MaintainConfig {
  // Hands one publication to the socket server. The daemon always sets it;
  // absent, publications are dropped.
  std::function<void(const MaintainPublish&)> Publish;
  // Builds every topic; the engine's own Snapshot when absent.
  std::function<wire::Snapshot(Time)> FullBuild;
  // The offer arm: run at the start of each wake and full build; absent
  // skips it.
  std::function<void(Time)> Before;
  Duration Coalesce{};   // kDefaultCoalesce
  Duration Reconcile{};  // kDefaultReconcile; also the longest back-off
  Duration Heartbeat{};  // kDefaultHeartbeat (of the topics that take heartbeats)
  // The clock's time, with no monotonic reading; Clock's when absent.
  std::function<Time()> Now;
  // Where the log lines go (one line per call, no newline needed); the
  // process-wide logger when absent.
  LineSink log;
  // One log line per published lane pass.
  bool Verbose = false;
  // What the loop sleeps on; SystemClock() when null. Borrowed.
  const Clock* clock = nullptr;
};

}  // namespace kesh::engine
