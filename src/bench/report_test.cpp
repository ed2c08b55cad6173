#include "bench/report.h"

#include <gtest/gtest.h>

#include "bench/logtimes.h"

namespace kesh::bench {
namespace {

std::vector<Duration> Ms(std::initializer_list<int> ms) {
  std::vector<Duration> out;
  for (int m : ms) out.push_back(m * kMillisecond);
  return out;
}

TEST(Summarize, NearestRanks) {
  struct Case {
    int64_t n, p50, p95, p99;
  };
  for (const Case& c : {Case{1, 1, 1, 1}, Case{2, 1, 2, 2}, Case{3, 2, 3, 3}, Case{20, 10, 19, 20},
                        Case{100, 50, 95, 99}, Case{101, 51, 96, 100}, Case{200, 100, 190, 198}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(Rank(c.n, 0.50), c.p50);
    EXPECT_EQ(Rank(c.n, 0.95), c.p95);
    EXPECT_EQ(Rank(c.n, 0.99), c.p99);
    std::vector<Duration> ds;
    for (int64_t i = c.n; i >= 1; --i) ds.push_back(i * kMillisecond);  // not sorted
    const Summary s = Summarize(ds);
    EXPECT_EQ(s.N, c.n);
    EXPECT_EQ(s.P50, c.p50 * kMillisecond);
    EXPECT_EQ(s.P95, c.p95 * kMillisecond);
    EXPECT_EQ(s.P99, c.p99 * kMillisecond);
    EXPECT_EQ(s.Max, c.n * kMillisecond);
    EXPECT_EQ(ds.front(), c.n * kMillisecond);  // the caller's list is left as it was
  }
  EXPECT_EQ(Summarize({}), Summary{});
}

TEST(Report, ShortNumbers) {
  struct MsCase {
    Duration d;
    const char* want;
  };
  for (const MsCase& c : {MsCase{Duration{0}, "0"}, MsCase{1500 * kMicrosecond, "1.50ms"},
                          MsCase{12500 * kMicrosecond, "13ms"}, MsCase{153400 * kMicrosecond, "153ms"},
                          MsCase{9999500 * kMicrosecond, "10000ms"}, MsCase{10 * kSecond, "10.0s"},
                          MsCase{12340 * kMillisecond, "12.3s"}}) {
    EXPECT_EQ(bench::Ms(c.d), c.want);
  }
  EXPECT_EQ(Size(1023), "1023 B");
  EXPECT_EQ(Size(1024), "1.0 KB");
  EXPECT_EQ(Size(1048575), "1024.0 KB");
  EXPECT_EQ(Size(1048576), "1.0 MB");
  EXPECT_EQ(Size(3500000), "3.3 MB");
}

Report Fixed() {
  Report r;
  r.Fixture = "owner-mac fixture <seed 1>";
  r.StateDir = "/tmp/b/state";
  r.Bin = "/usr/local/bin/kesh";
  r.Pid = 4242;
  r.StartedAt = FromCivil(2026, 10, 2, 9, 5, 7) + 500 * kMillisecond;
  r.SocketIn = 153400 * kMicrosecond;
  r.ClickReply = Summarize(Ms({10, 12, 20}));
  r.ClickApplied = Summarize(Ms({150, 153, 980}));
  r.Clicks = 3;
  r.ClickNotes = {"click 3 (out_1): ok=false count=0 gone"};
  r.SnapshotTopics = 20;
  r.SnapshotBytes = 3500000;
  r.Builds.OutputsRead = Ms({2});
  r.Builds.OutputsTotal = Ms({40});
  r.Builds.InitialScan = 850 * kMillisecond;
  r.IdleSamples = 2;
  r.IdleSeconds = 7;
  r.IdleCPUTime = 0.5;
  return r;
}

TEST(Report, TableRightAlignedWithItsLines) {
  const std::string want =
      "kesh bench — /tmp/b/state\n"
      "fixture: owner-mac fixture <seed 1>\n"
      "daemon: /usr/local/bin/kesh (pid 4242), socket open after 153ms\n"
      "\n"
      "                          measure  n    p50    p95    p99    max\n"
      "                (a) click → reply  3   12ms   20ms   20ms   20ms\n"
      "      (b) click → publish applied  3  153ms  980ms  980ms  980ms\n"
      "       (c) subscribe → first byte  0      —      —      —      —\n"
      "    (c) subscribe → full snapshot  0      —      —      —      —\n"
      "         (b) click stored → built  0      —      —      —      —\n"
      "      (d) full build (build line)  0      —      —      —      —\n"
      "         (d) full build lock wait  0      —      —      —      —\n"
      "         (d) full build lock held  0      —      —      —      —\n"
      "  (d) unrequested build lock held  0      —      —      —      —\n"
      "          (d) outputs cycle total  1   40ms   40ms   40ms   40ms\n"
      "full builds: no `build` lines — set KESH_BUILD_TIMING=1 in the bench's shell to have the "
      "child write them.\n"
      "\n"
      "snapshot: 20 topics, 3.3 MB\n"
      "initial scan: 850ms (pre-scanned: 0 new usage records, the warm path only)\n"
      "(e) idle daemon CPU over 7s: 0.50% (CPU time ÷ wall, 2 readings; no outputs cycle ended "
      "first; may overlap one)\n"
      "(e) app CPU: not measured — this bench drives the daemon alone, with no app to measure.\n"
      "clicks: 3 sent, 0 timed out\n"
      "  note: click 3 (out_1): ok=false count=0 gone\n";
  EXPECT_EQ(Fixed().Table(), want);

  // A copied state folder, skipped idle phase, builds and a fast publish.
  Report r = Fixed();
  r.Fixture.clear();
  r.IdleSamples = 0;
  r.Builds.FullBuild = Ms({5});
  r.Builds.OutputsSnapshot = Ms({4});
  r.Builds.FastPublish = Ms({1});
  r.Builds.InitialRecords = 12;
  const std::string t = r.Table();
  EXPECT_EQ(t.find("fixture:"), std::string::npos);
  EXPECT_EQ(t.find("(e) idle daemon CPU"), std::string::npos);
  EXPECT_NE(t.find("(e) app CPU: not measured"), std::string::npos);
  EXPECT_NE(t.find("   (d) full build (outputs cycle)  1  4.00ms"), std::string::npos) << t;
  EXPECT_NE(t.find("(d) fast publish (older daemons)  1  1.00ms"), std::string::npos) << t;
  EXPECT_EQ(t.find("full builds: no"), std::string::npos);
  EXPECT_NE(t.find("initial scan: 12 usage records in 850ms\n"), std::string::npos);
  for (size_t at = 0; (at = t.find(" \n", at)) != std::string::npos; ++at) ADD_FAILURE() << "trailing space";
}

TEST(Report, JSONForm) {
  Report r = Fixed();
  r.StartedAt = FromCivil(2026, 10, 2, 9, 5, 7) + 500 * kMillisecond;
  kesh::Result<std::string> j = r.JSON();
  ASSERT_TRUE(j) << j.error().text();
  const std::string& s = *j;
  EXPECT_EQ(s.rfind("{\n  \"fixture\": \"owner-mac fixture \\u003cseed 1\\u003e\",\n  \"state_dir\"", 0), 0u) << s;
  EXPECT_NE(s.find("\"socket_open_ns\": 153400000,"), std::string::npos);
  EXPECT_NE(s.find("\"click_reply\": {\n    \"n\": 3,\n    \"p50_ns\": 12000000,"), std::string::npos) << s;
  EXPECT_NE(s.find("\"outputs_snapshot_ns\": null,"), std::string::npos);
  EXPECT_NE(s.find("\"outputs_read_ns\": [\n      2000000\n    ],"), std::string::npos) << s;
  EXPECT_NE(s.find("\"initial_scan_ns\": 850000000,"), std::string::npos);
  EXPECT_NE(s.find("\"click_stored_to_built_ns\": null\n  },"), std::string::npos) << s;
  EXPECT_NE(s.find("\"idle_cpu_percent_from_cpu_time\": 0.5,"), std::string::npos);
  EXPECT_NE(s.find("\"started_at\": \"2026-10-02T"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
  r.Fixture.clear();
  EXPECT_EQ(r.JSON()->find("\"fixture\""), std::string::npos);
}

}  // namespace
}  // namespace kesh::bench
