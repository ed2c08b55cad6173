/*
 * Pins the exact wording of the shared health phrases, separators included, so a change of text
 * must be made here too. The tables name the failing case through SCOPED_TRACE, and the remaining
 * checks call a formatter directly or edit a healthy Inputs step by step.
 */
#include "health/words.h"

#include <gtest/gtest.h>

#include "health/testing/inputs.h"

namespace kesh::health {
namespace {


TEST(HealthWords, HumanAgoAndComma) {
  // Durations are cut, not rounded: 59.9 s stays "59s", and the 30 s after two hours vanish. A
  // negative age reads by its size.
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {59'900 * kMillisecond, "59s"}, {-90 * kSecond, "1m 30s"},  {90 * kMinute, "1h 30m"},
      {120 * kMinute + 30 * kSecond, "2h"}, {48 * kHour, "2d"}, {49 * kHour, "2d 1h"},
      {2 * kSecond, "2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanAgo(c.d), c.want);
  }
  EXPECT_EQ(Comma(999), "999");
  EXPECT_EQ(Comma(1000), "1,000");
  EXPECT_EQ(Comma(1234567), "1,234,567");
  EXPECT_EQ(Comma(0), "0");
  EXPECT_EQ(Comma(10), "10");
  // Six digits fill two whole groups, the case where a leading comma could slip in.
  EXPECT_EQ(Comma(123456), "123,456");
}

TEST(HealthWords, RetryWords) {
  // The interval is compared with the time left: 10m of 15m is on the grid, 40m is held back. The
  // one-shot case has a plan too, but the zero interval decides first.
  struct Case {
    std::string name;
    Duration every;
    Duration next_in;  // zero: no planned refresh
    std::string want;
  } cases[] = {
      {"one-shot", Duration::zero(), 10 * kMinute, "not retrying — this check runs once and exits"},
      {"on the grid", 15 * kMinute, 10 * kMinute, "retrying every 15m"},
      {"held back", 15 * kMinute, 40 * kMinute, "backing off after repeated failures"},
      {"no plan", 15 * kMinute, Duration::zero(), "retrying every 15m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = testing::Healthy(kT);
    // Starts at kT with no flip noted. Inputs holds a plain pointer to it, so the clock has to
    // live through the call.
    FlipClock clock{kT, Time{}};
    in.clk = &clock;
    in.RefreshEvery = c.every;
    if (c.next_in != Duration::zero()) in.NextRefreshAt = kT + c.next_in;
    EXPECT_EQ(RetryLine(in), c.want);
  }
}

TEST(HealthWords, GoalsAndOverviewLines) {
  EXPECT_EQ(GoalsLine({}, 5 * kMinute), "goal summaries: off — `kesh goals on` turns them back on");
  EXPECT_EQ(GoalsLine({.On = true}, 90 * kSecond),
            "goal summaries: on, one small call per live session every 1m 30s · none run yet");
  // ClockOf prints local time, so the run is built from a local civil time; a fixed UTC instant
  // would read 09:07 just where the zone matches.
  const Time run = FromCivil(2026, 3, 5, 9, 7, 0, 0, LocalOffset(kT));
  EXPECT_EQ(GoalsLine({true, 1, run, 2, "timed out"}, kMinute),
            "goal summaries: 1 session · last run 09:07 · 2 failed: timed out");

  // An empty reason silences the line even with the calls used up.
  EXPECT_EQ(OverviewLine({"claude", 24, 24, ""}), "");
  EXPECT_EQ(OverviewLine({"codex", 3, 24, "a reason"}), "team overview: composed — a reason");
  EXPECT_EQ(OverviewLine({"", 3, 24, "runtime unavailable"}),
            "team overview: composed — there is no runtime on this machine to write one, so the "
            "team is sent the template");
  EXPECT_EQ(OverviewLine({"claude", 24, 24, "x"}),
            "team overview: composed — 24 of 24 calls used today, so the team is sent the template "
            "until tomorrow");
}

TEST(HealthWords, DurationsHostsAndReasons) {
  EXPECT_EQ(CheckName(5 * kMinute), "5-minute");
  EXPECT_EQ(Every(5 * kMinute), "5 min");
  EXPECT_EQ(CheckName(90 * kSecond), "1m30s");
  EXPECT_EQ(Every(30 * kSecond), "30s");

  // The empty results have different causes: no "//" before the host, a port without a host, and a
  // port that is not digits. The IPv6 case keeps its brackets because a port follows.
  struct Case {
    std::string in, want;
  } hosts[] = {
      {"http://[::1]:4318/v1/traces", "[::1]:4318"},
      {"https://collector.example", "collector.example"},
      {"https://user:pw@collector.example:443/path?q=1", "collector.example:443"},
      {"collector.example:4318", ""},
      {"http://:4318", ""},
      {"http://host:port", ""},
  };
  for (const Case& c : hosts) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TraceHost(c.in), c.want);
  }

  // The warning and the blank line are passed over, the inner spaces shrink to one, and the
  // backticks become apostrophes.
  EXPECT_EQ(OneLine("WARNING: old node\n\n  it said `no`   twice\nmore"), "it said 'no' twice");
}

TEST(HealthWords, TraceNoteCountsEvenAtZero) {
  Inputs in = testing::Healthy(kT);
  EXPECT_TRUE(TraceNotes(in).empty());
  in.Traces = TraceStatus{.Host = "c:4318", .Source = "Kesh's setting"};
  EXPECT_EQ(TraceNotes(in), std::vector<std::string>{
                                "traces to c:4318 (from Kesh's setting) · 0 sent · 0 dropped · 0 "
                                "failed · 0 without a session"});
  in.Traces->Skipped = 1200;
  in.Traces->LibErrors = 2;
  EXPECT_TRUE(TraceNotes(in)[0].ends_with(" · 1,200 skipped · 2 library errors"));
  // The counts set above are still there; Off must win over them.
  in.Traces->Off = "traces paused: the collector refused";
  EXPECT_EQ(TraceNotes(in), std::vector<std::string>{"traces paused: the collector refused"});
}

}  // namespace
}  // namespace kesh::health
