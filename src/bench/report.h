#pragma once
// The bench's result: summaries of measured durations by nearest rank, the
// report of one run and its two printed forms (an aligned table for a
// person, indented JSON for a program). Values only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "bench/logtimes.h"

namespace kesh::bench {

struct Summary {
  int64_t N = 0;
  Duration P50{}, P95{}, P99{}, Max{};
  friend bool operator==(const Summary&, const Summary&) = default;
};

// The count and nearest-rank percentiles of ds (not reordered).
Summary Summarize(std::span<const Duration> ds);
// The 1-based rank of the p-th percentile among n sorted values.
int64_t Rank(int64_t n, double p);

struct Report {
  std::string Fixture;  // the fixture note; empty for a copied state folder
  std::string StateDir;
  std::string Bin;
  int64_t Pid = 0;
  Time StartedAt{};
  Duration SocketIn{};
  Summary ClickReply;
  Summary ClickApplied;
  int64_t Clicks = 0;
  int64_t ClicksTimedOut = 0;
  std::vector<std::string> ClickNotes;
  Summary SubscribeFirstByte;
  Summary SubscribeSnapshot;
  int64_t SnapshotTopics = 0;
  int64_t SnapshotBytes = 0;
  BuildTimes Builds;
  bool IdleAfterCycle = false;
  int64_t IdleSeconds = 0;
  double IdleCPUTime = 0;
  int64_t IdleSamples = 0;

  // The text form; write errors are not reported.
  std::string Table() const;
  // The JSON form: indented by two spaces, one line feed.
  kesh::Result<std::string> JSON() const;
};

// "0", "1.50ms", "13ms", "12.3s".
std::string Ms(Duration d);
// "1023 B", "1.0 KB", "3.3 MB".
std::string Size(int64_t bytes);

// Right-aligned columns: each as wide as its widest cell (in characters)
// plus two, no trailing spaces.
std::string AlignRight(const std::vector<std::vector<std::string>>& rows);

}  // namespace kesh::bench

namespace kesh::bench {
KESH_JSON_RECORD(Summary,
    KESH_F(N, "n"),
    KESH_F(P50, "p50_ns", kNs),
    KESH_F(P95, "p95_ns", kNs),
    KESH_F(P99, "p99_ns", kNs),
    KESH_F(Max, "max_ns", kNs));
}  // namespace kesh::bench
