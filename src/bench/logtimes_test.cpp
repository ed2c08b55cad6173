/*
 * Feeds short made-up logs to the parser and compares the collected lists, with lines that nearly
 * match mixed in to show what is ignored. The waiting function is tested on a real file that a
 * second thread appends to. Expected values are exact, so a change to the accepted line formats
 * shows up here.
 */
#include "bench/logtimes.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::bench {
namespace {

BuildTimes Parse(const std::string& log) {
  std::istringstream in(log);
  return ParseBuildTimes(in);
}

TEST(LogTimes, BuildLines) {
  // The second line ends in a carriage return, and its missing lock wait counts as zero. The third
  // has a wrong first word and the fourth lacks a total, so neither adds to a list.
  BuildTimes b = Parse(
      "2026/10/02 09:05:07 build id=7 total_us=1500 lock_wait_us=200 lock_held_us=900 marks=3\n"
      "build id=- total_us=1000 lock_held_us=400\r\n"
      "xbuild id=9 total_us=5\n"
      "build id=8 lock_held_us=5\n");
  EXPECT_EQ(b.FullBuild, (std::vector<Duration>{1500 * kMicrosecond, 1000 * kMicrosecond}));
  EXPECT_EQ(b.LockWait, (std::vector<Duration>{200 * kMicrosecond, Duration{0}}));
  EXPECT_EQ(b.LockHeld, (std::vector<Duration>{900 * kMicrosecond, 400 * kMicrosecond}));
  EXPECT_EQ(b.TickLockHeld, (std::vector<Duration>{400 * kMicrosecond}));
}

TEST(LogTimes, ClickStages) {
  BuildTimes b = Parse(
      "click a received +0 µs\n"
      "click a stored +800 µs\n"
      "click a built +2300 µs\n"
      "click a queued +2400 µs\n"
      "click b built +10 µs\n"
      "click c stored +5 µs\n"
      "click c received +0 µs\n"
      "click c built +50 µs\n"
      "xclick d stored +1 µs\n");
  // Only click a counts: 2300 − 800 = 1500 µs. Click b was never stored, and the receipt of c
  // after its stored line discards that time.
  EXPECT_EQ(b.StoredToBuilt, (std::vector<Duration>{1500 * kMicrosecond}));
}

TEST(LogTimes, CyclesPublishesAndScans) {
  BuildTimes b = Parse(
      "outputs cycle: read 2ms · build marks for the worker · telling 1ms · total 9ms\n"
      "outputs cycle: read 3ms · snapshot 4ms · telling 1µs · total 10ms\n"
      "outputs cycle: read x · snapshot 4ms · telling 1ms · total 10ms\n"
      "fast publish: 3 hook event(s) applied and published in 1.5ms\n"
      "initial scan: 10 usage records in 2s\n"
      "initial scan: 0 usage records in 850μs\n");
  // The line with "read x" is dropped whole, so its total is absent too. The first line has words
  // in the snapshot slot, yet its read and total are kept.
  EXPECT_EQ(b.OutputsRead, (std::vector<Duration>{2 * kMillisecond, 3 * kMillisecond}));
  EXPECT_EQ(b.OutputsTotal, (std::vector<Duration>{9 * kMillisecond, 10 * kMillisecond}));
  EXPECT_EQ(b.OutputsSnapshot, (std::vector<Duration>{4 * kMillisecond}));
  EXPECT_EQ(b.FastPublish, (std::vector<Duration>{1500 * kMicrosecond}));
  // The last scan line wins even with a count of zero, replacing the 10 records and 2s before it.
  EXPECT_EQ(b.InitialRecords, 0);
  EXPECT_EQ(b.InitialScan, 850 * kMicrosecond);
  // Today's banner names the records read apart from the ones kept: the
  // figure taken is the read one.
  BuildTimes now = Parse("initial scan: 587 usage records read in 1.2s · 165 kept, the last 14d\n");
  EXPECT_EQ(now.InitialRecords, 587);
  EXPECT_EQ(now.InitialScan, 1200 * kMillisecond);
}

TEST(LogTimes, AnOverlongLineEndsTheReading) {
  // At 5 MiB the middle line passes the 4 MiB limit and build 2 is never reached; the 2 MiB line
  // below is merely skipped.
  std::string log = "build id=1 total_us=1\n" + std::string(5 << 20, 'x') + "\nbuild id=2 total_us=2\n";
  EXPECT_EQ(Parse(log).FullBuild.size(), 1u);
  std::string fine = "build id=1 total_us=1\n" + std::string(2 << 20, 'x') + "\nbuild id=2 total_us=2\n";
  EXPECT_EQ(Parse(fine).FullBuild.size(), 2u);
}

TEST(LogTimes, WaitNextCycle) {
  testing::TempDir dir;
  const std::string log = dir.Sub("d.log");
  // Marks already in the file must not satisfy the wait.
  testing::WriteFile(log, "outputs cycle: 1\noutputs cycle: 2\noutputs cycle: 3\n");
  // A cycle is appended every 100 ms until the wait has seen one: the wait
  // counts only what comes after it opened the log, and on a busy machine a
  // single later write could land before that and never be followed.
  std::atomic<bool> seen{false};
  std::thread later([&] {
    for (int cycle = 4; !seen.load(); ++cycle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ofstream(log, std::ios::app) << "outputs cycle: " << cycle << "\n";
    }
  });
  // A fatal assertion here would return with the thread still joinable, which terminates the
  // program; EXPECT lets the join below run.
  EXPECT_TRUE(WaitNextCycle(log, 5 * kSecond));
  seen = true;
  // Joining first makes sure that no more cycles are written, so the next wait has to run out its
  // limit.
  later.join();
  EXPECT_FALSE(WaitNextCycle(log, 300 * kMillisecond));
  // A log that cannot be opened gives false without waiting.
  EXPECT_FALSE(WaitNextCycle(dir.Sub("missing.log"), 300 * kMillisecond));
}

}  // namespace
}  // namespace kesh::bench
