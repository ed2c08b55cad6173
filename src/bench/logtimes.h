#pragma once
// The daemon child's own timing lines read back from its log: full builds
// and their lock times, click stages, outputs cycles, fast publishes and the
// first scan. Pure functions over text and one file; never an error.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_record.h"
#include "bench/codecs.h"

namespace kesh::bench {

struct BuildTimes {
  std::vector<Duration> OutputsSnapshot;  // outputs cycle lines whose slot holds a time
  std::vector<Duration> OutputsRead;
  std::vector<Duration> OutputsTotal;
  std::vector<Duration> FastPublish;
  Duration InitialScan{};
  int64_t InitialRecords = 0;
  std::vector<Duration> FullBuild;
  std::vector<Duration> LockWait;
  std::vector<Duration> LockHeld;
  std::vector<Duration> TickLockHeld;   // builds with the id "-"
  std::vector<Duration> StoredToBuilt;  // per click: stored → built
  friend bool operator==(const BuildTimes&, const BuildTimes&) = default;
};
KESH_JSON_RECORD(BuildTimes,
    KESH_F(OutputsSnapshot, "outputs_snapshot_ns", kNs),
    KESH_F(OutputsRead, "outputs_read_ns", kNs),
    KESH_F(OutputsTotal, "outputs_total_ns", kNs),
    KESH_F(FastPublish, "fast_publish_ns", kNs),
    KESH_F(InitialScan, "initial_scan_ns", kNs),
    KESH_F(InitialRecords, "initial_scan_records"),
    KESH_F(FullBuild, "full_build_ns", kNs),
    KESH_F(LockWait, "full_build_lock_wait_ns", kNs),
    KESH_F(LockHeld, "full_build_lock_held_ns", kNs),
    KESH_F(TickLockHeld, "tick_lock_held_ns", kNs),
    KESH_F(StoredToBuilt, "click_stored_to_built_ns", kNs));

// Longest line read; a longer one ends the reading.
inline constexpr size_t kMaxLogLine = 4 << 20;

// The timings of the log read from in, first test that matches deciding
// each line; what was gathered comes back at a line past kMaxLogLine or a
// read error.
BuildTimes ParseBuildTimes(std::istream& in);

// Whether the log at path gains an outputs cycle line within limit (polled
// every 100 ms); false when it cannot be read at the start.
bool WaitNextCycle(const std::string& path, Duration limit);

}  // namespace kesh::bench
