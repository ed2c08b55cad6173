/*
 * Condenses lists of durations into percentiles and prints one run's report as text or JSON. Table
 * receives the click and subscribe summaries ready-made but summarizes the log's series while
 * printing, whereas JSON writes those series out in full. Rows pass through AlignRight together,
 * since a column's width depends on all of its cells. Nothing here changes the report.
 */
#include "bench/report.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace kesh::bench {

KESH_JSON_RECORD(Report,
    KESH_F(Fixture, "fixture", json::kOmitEmpty),
    KESH_F(StateDir, "state_dir"),
    KESH_F(Bin, "bin"),
    KESH_F(Pid, "pid"),
    KESH_F(StartedAt, "started_at", kLocalTime),
    KESH_F(SocketIn, "socket_open_ns", kNs),
    KESH_F(ClickReply, "click_reply"),
    KESH_F(ClickApplied, "click_publish_applied"),
    KESH_F(Clicks, "clicks"),
    KESH_F(ClicksTimedOut, "clicks_timed_out"),
    KESH_F(ClickNotes, "click_notes", json::kOmitEmpty),
    KESH_F(SubscribeFirstByte, "subscribe_first_byte"),
    KESH_F(SubscribeSnapshot, "subscribe_full_snapshot"),
    KESH_F(SnapshotTopics, "snapshot_topics"),
    KESH_F(SnapshotBytes, "snapshot_bytes"),
    KESH_F(Builds, "builds"),
    KESH_F(IdleAfterCycle, "idle_after_cycle"),
    KESH_F(IdleSeconds, "idle_seconds"),
    KESH_F(IdleCPUTime, "idle_cpu_percent_from_cpu_time"),
    KESH_F(IdleSamples, "idle_samples"));

// Rounds p·n up: for n = 10, p = 0.50 gives rank 5 and p = 0.95 gives 9.5, so 10. The clamp keeps
// the rank within 1..n, and gives 1 when n is 0, so callers must handle an empty list before
// indexing.
int64_t Rank(int64_t n, double p) {
  int64_t r = static_cast<int64_t>(std::ceil(p * static_cast<double>(n)));
  return std::clamp<int64_t>(r, 1, std::max<int64_t>(n, 1));
}

Summary Summarize(std::span<const Duration> ds) {
  Summary s;
  // An empty input returns all zeros; N = 0 is what tells "not measured" from a measured zero.
  if (ds.empty()) return s;
  // Sorting works on a copy, as the span belongs to the caller.
  std::vector<Duration> v(ds.begin(), ds.end());
  std::sort(v.begin(), v.end());
  const int64_t n = static_cast<int64_t>(v.size());
  s.N = n;
  // Ranks count from 1 and the vector from 0. With 1, 2, 3 and 4 ms, P50 has rank 2 and is 2 ms,
  // while P95 has rank 4 and is 4 ms.
  s.P50 = v[Rank(n, 0.50) - 1];
  s.P95 = v[Rank(n, 0.95) - 1];
  s.P99 = v[Rank(n, 0.99) - 1];
  s.Max = v[n - 1];
  return s;
}

// Precision falls as values grow: 1.5 ms prints as "1.50ms", 13.4 ms as "13ms" and 12.3 s as
// "12.3s". Only an exact zero prints "0"; a single nanosecond prints "0.00ms".
std::string Ms(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0";
  if (d < 10 * kMillisecond) return fmt::format("{:.2f}ms", static_cast<double>(ns) / 1e6);
  if (d < 10 * kSecond) return fmt::format("{}ms", std::llround(static_cast<double>(ns) / 1e6));
  return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
}

// The unit is chosen before rounding, so 1048575 bytes print as "1024.0 KB" and one byte more as
// "1.0 MB".
std::string Size(int64_t b) {
  if (b < 1024) return fmt::format("{} B", b);
  if (b < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(b) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(b) / 1048576);
}

// The first pass finds the widths and the second pads. Rows may differ in length, because a column
// is added when a cell first needs it.
std::string AlignRight(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      // Widths count characters, not bytes, as labels hold arrows and dashes of several bytes. The
      // extra two separate the columns and keep the subtraction below from going under zero.
      width[i] = std::max(width[i], RuneCount(row[i]) + 2);
    }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out.append(width[i] - RuneCount(row[i]), ' ');
      out += row[i];
    }
    out += '\n';
  }
  return out;
}

std::string Report::Table() const {
  std::string out = fmt::format("kesh bench — {}\n", StateDir);
  if (!Fixture.empty()) out += fmt::format("fixture: {}\n", Fixture);
  out += fmt::format("daemon: {} (pid {}), socket open after {}\n\n", Bin, Pid, Ms(SocketIn));
  std::vector<std::vector<std::string>> rows = {{"measure", "n", "p50", "p95", "p99", "max"}};
  auto row = [&](std::string label, const Summary& s) {
    // Dashes keep a measure without samples from reading as an instant one.
    if (s.N == 0) {
      rows.push_back({std::move(label), "0", "—", "—", "—", "—"});
    } else {
      rows.push_back({std::move(label), std::to_string(s.N), Ms(s.P50), Ms(s.P95), Ms(s.P99),
                      Ms(s.Max)});
    }
  };
  row("(a) click → reply", ClickReply);
  row("(b) click → publish applied", ClickApplied);
  row("(c) subscribe → first byte", SubscribeFirstByte);
  row("(c) subscribe → full snapshot", SubscribeSnapshot);
  row("(b) click stored → built", Summarize(Builds.StoredToBuilt));
  row("(d) full build (build line)", Summarize(Builds.FullBuild));
  row("(d) full build lock wait", Summarize(Builds.LockWait));
  row("(d) full build lock held", Summarize(Builds.LockHeld));
  row("(d) unrequested build lock held", Summarize(Builds.TickLockHeld));
  // This row and the fast publish row appear only when the log had such lines; the other rows are
  // printed even with no samples.
  if (!Builds.OutputsSnapshot.empty())
    row("(d) full build (outputs cycle)", Summarize(Builds.OutputsSnapshot));
  row("(d) outputs cycle total", Summarize(Builds.OutputsTotal));
  if (!Builds.FastPublish.empty())
    row("(d) fast publish (older daemons)", Summarize(Builds.FastPublish));
  out += AlignRight(rows);
  if (Builds.FullBuild.empty())
    out += "full builds: no `build` lines — set KESH_BUILD_TIMING=1 in the bench's shell to have "
           "the child write them.\n";
  out += '\n';
  out += fmt::format("snapshot: {} topics, {}\n", SnapshotTopics, Size(SnapshotBytes));
  // Three cases: records read, a scan that took time but read none, and neither, which prints
  // nothing.
  if (Builds.InitialRecords > 0) {
    out += fmt::format("initial scan: {} usage records in {}\n", Builds.InitialRecords,
                       Ms(Builds.InitialScan));
  } else if (Builds.InitialScan > Duration{0}) {
    out += fmt::format("initial scan: {} (pre-scanned: 0 new usage records, the warm path only)\n",
                       Ms(Builds.InitialScan));
  }
  // With no samples the percentage would be a meaningless zero, so the whole line is left out.
  if (IdleSamples > 0)
    out += fmt::format("(e) idle daemon CPU over {}s: {:.2f}% (CPU time ÷ wall, {} readings; {})\n",
                       IdleSeconds, IdleCPUTime, IdleSamples,
                       IdleAfterCycle ? "from the end of an outputs cycle"
                                      : "no outputs cycle ended first; may overlap one");
  out += "(e) app CPU: not measured — this bench drives the daemon alone, with no app to measure.\n";
  out += fmt::format("clicks: {} sent, {} timed out\n", Clicks, ClicksTimedOut);
  for (const std::string& note : ClickNotes) out += fmt::format("  note: {}\n", note);
  return out;
}

// An encoding error is passed on to the caller; on success the text gets a closing line feed.
kesh::Result<std::string> Report::JSON() const {
  KESH_ASSIGN_OR_RETURN(std::string text, json::Encode(*this, json::Options::Indented("", "  ")));
  text += '\n';
  return text;
}

}  // namespace kesh::bench
