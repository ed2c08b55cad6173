#include "daemon/cadence.h"

#include <optional>

#include <gtest/gtest.h>

#include "testing/fake_clock.h"

namespace kesh::daemon {
namespace {

using testing::FakeClock;

struct Lines {
  std::vector<std::string> got;
  LineSink logf() {
    return [this](std::string_view l) { got.emplace_back(l); };
  }
};

TEST(ScanCadence, BacksOffAfterQuietOnceScannedAndComesBack) {
  FakeClock clock;
  Lines lines;
  ScanCadence c(5 * kSecond, 3 * kMinute, 30 * kSecond, lines.logf(), clock.Now());
  // Before the first scan it stays due even after the quiet time.
  clock.Advance(4 * kMinute);
  EXPECT_TRUE(c.Due(clock.Now()));
  EXPECT_TRUE(lines.got.empty());
  c.Ran(clock.Now(), false);
  // Backed off: due only once 27.5 s have passed since the last scan.
  int due = 0;
  for (int i = 0; i < 12; ++i) {  // one minute of 5 s ticks
    clock.Advance(5 * kSecond);
    if (c.Due(clock.Now())) {
      ++due;
      c.Ran(clock.Now(), false);
    }
  }
  EXPECT_EQ(due, 2);
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], "scan: nothing moved for 3m0s; scanning every 30s");
  // Activity earlier than the latest does not move it; a hook now does.
  c.Note(clock.Now() - 10 * kMinute);
  EXPECT_TRUE(c.Idle(clock.Now()));
  c.Note(clock.Now());
  clock.Advance(5 * kSecond);
  EXPECT_TRUE(c.Due(clock.Now()));
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[1], "scan: activity; scanning every 5s again");
}

TEST(ScanCadence, AScanThatMovedCountsAsActivity) {
  FakeClock clock;
  ScanCadence c(5 * kSecond, kMinute, 30 * kSecond, nullptr, clock.Now());
  clock.Advance(2 * kMinute);
  c.Ran(clock.Now(), true);
  EXPECT_FALSE(c.Idle(clock.Now()));
  clock.Advance(kMinute);
  EXPECT_TRUE(c.Idle(clock.Now()));
}

TEST(ScanCadence, SlowNotAboveFastNeverBacksOff) {
  FakeClock clock;
  Lines lines;
  ScanCadence c(30 * kSecond, kMinute, 30 * kSecond, lines.logf(), clock.Now());
  c.Ran(clock.Now(), false);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(30 * kSecond);
    EXPECT_TRUE(c.Due(clock.Now()));
    c.Ran(clock.Now(), false);
  }
  EXPECT_FALSE(c.Idle(clock.Now()));
  EXPECT_TRUE(lines.got.empty());
}

TEST(IdleGate, StretchesWhileIdleAndSkippedRunsKeepItDue) {
  FakeClock clock;
  Lines lines;
  auto c = std::make_shared<ScanCadence>(5 * kSecond, 3 * kMinute, 30 * kSecond, nullptr,
                                         clock.Now());
  IdleGate g(c, "repos", 20 * kSecond, 2 * kMinute, lines.logf());
  int runs = 0;
  auto run = [&] {
    ++runs;
    return true;
  };
  // Active: every tick runs.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(20 * kSecond);
    EXPECT_TRUE(g.Try(clock.Now(), run));
  }
  EXPECT_EQ(runs, 3);
  // Idle: due 110 s after the last run, so once in 6 ticks.
  clock.Advance(3 * kMinute);
  EXPECT_TRUE(g.Try(clock.Now(), run));  // the last run was long ago
  runs = 0;
  for (int i = 0; i < 12; ++i) {
    clock.Advance(20 * kSecond);
    g.Try(clock.Now(), run);
  }
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], "repos: nothing moved for 3m0s; running every 2m0s");
  // A pass that reports it did not start leaves last alone: due again next tick.
  clock.Advance(2 * kMinute);
  EXPECT_FALSE(g.Try(clock.Now(), [] { return false; }));
  clock.Advance(20 * kSecond);
  EXPECT_TRUE(g.Try(clock.Now(), run));
  // Activity brings it back at once.
  c->Note(clock.Now());
  clock.Advance(20 * kSecond);
  EXPECT_TRUE(g.Try(clock.Now(), run));
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[1], "repos: activity; running every 20s again");
}

TEST(IdleGate, ArmedOnceForEachGateThePassesName) {
  FakeClock clock;
  auto c = std::make_shared<ScanCadence>(5 * kSecond, 3 * kMinute, 30 * kSecond, nullptr,
                                         clock.Now());
  auto pass = [](std::string name, Duration period, std::optional<passes::IdleGate> gate) {
    passes::Pass p;
    p.name = std::move(name);
    p.period = period;
    p.gate = std::move(gate);
    return p;
  };
  const passes::PassList list = {
      pass("goals", 30 * kSecond, std::nullopt),
      pass("repos", 20 * kSecond, passes::IdleGate{"repos", 5 * kMinute}),
      pass("scratchpad", 20 * kSecond, passes::IdleGate{"scratchpad", 80 * kSecond}),
      pass("observe", 20 * kSecond, passes::IdleGate{"repos", 5 * kMinute}),
  };
  LoopGates g = ArmGates(c, list, nullptr);
  ASSERT_EQ(g.size(), 2u);
  ASSERT_TRUE(g.contains("repos") && g.contains("scratchpad"));
  EXPECT_EQ(g["repos"]->name(), "repos");
  EXPECT_EQ(g["repos"]->tick(), 20 * kSecond);
  EXPECT_EQ(g["repos"]->slow(), 5 * kMinute);
  EXPECT_EQ(g["scratchpad"]->name(), "scratchpad");
  EXPECT_EQ(g["scratchpad"]->slow(), 80 * kSecond);
  EXPECT_TRUE(ArmGates(nullptr, list, nullptr).empty());
}

TEST(IdleGate, SlowNotAboveTickRunsEveryTimeWithoutLogging) {
  FakeClock clock;
  Lines lines;
  auto c = std::make_shared<ScanCadence>(5 * kSecond, kSecond, 30 * kSecond, nullptr,
                                         clock.Now());
  IdleGate g(c, "team look", 5 * kSecond, 5 * kSecond, lines.logf());
  clock.Advance(kHour);
  int runs = 0;
  for (int i = 0; i < 5; ++i) {
    clock.Advance(5 * kSecond);
    g.Try(clock.Now(), [&] {
      ++runs;
      return true;
    });
  }
  EXPECT_EQ(runs, 5);
  EXPECT_TRUE(lines.got.empty());
}

}  // namespace
}  // namespace kesh::daemon
