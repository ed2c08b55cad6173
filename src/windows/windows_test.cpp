/*
 * Checks where windows begin and end, the sentence each carries, and that unplaced ones hold
 * nothing and have no wire form. The calendar cases switch the process's time zone, run Today on a
 * fixed instant and compare both midnights as UTC text. The plan cases need no zone, because their
 * bounds are plain subtraction from a reset.
 */
#include "windows/windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kesh::windows {
namespace {

Time At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// Sets TZ for the test's life and puts the old value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Copied into a string before setenv runs, as the pointer from getenv may not outlive that
    // change. An unset TZ leaves saved_ empty, so the destructor can tell it from a TZ that was
    // set to nothing.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; the destructor does the same after restoring it.
    tzset();
  }
  ~ZoneScope() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Windows, TodayFollowsTheZonesCalendar) {
  struct Case {
    const char* tz;
    const char* now;
    const char* from;
    const char* to;
    const char* abbrev;
  };
  const Case cases[] = {
      {"UTC", "2026-06-10T23:59:59.999Z", "2026-06-10T00:00:00Z", "2026-06-11T00:00:00Z", "UTC"},
      // Spring forward: a 23-hour day named by its midnight's zone.
      {"America/New_York", "2026-03-08T16:00:00Z", "2026-03-08T05:00:00Z", "2026-03-09T04:00:00Z",
       "EST"},
      // Fall back: 25 hours.
      {"America/New_York", "2026-11-01T12:00:00Z", "2026-11-01T04:00:00Z", "2026-11-02T05:00:00Z",
       "EDT"},
      // Late evening local is still the local date, not the UTC one.
      {"America/New_York", "2026-06-11T03:30:00Z", "2026-06-10T04:00:00Z", "2026-06-11T04:00:00Z",
       "EDT"},
      // The clock jumps from midnight to one: the next date starts at the
      // first instant it has.
      {"America/Santiago", "2026-09-05T12:00:00Z", "2026-09-05T04:00:00Z", "2026-09-06T04:00:00Z",
       "-04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.now);
    // Has to stand before the call to Today. It is destroyed at the end of each round, so no case
    // sees the zone of the one before.
    ZoneScope zone(c.tz);
    Bounds b = Today(At(c.now));
    EXPECT_TRUE(b.Known);
    EXPECT_EQ(FormatRFC3339(b.From), c.from);
    EXPECT_EQ(FormatRFC3339(b.To), c.to);
    EXPECT_EQ(b.Note, std::string("local calendar day (") + c.abbrev +
                          ") — neither runtime defines 'today'");
    EXPECT_TRUE(b.Contains(At(c.now)));
  }
}

TEST(Windows, PlanWindows) {
  // A Monday, 15:04 UTC.
  const Time reset = At("2026-06-08T15:04:00Z");
  Bounds week = ClaudeWeekly(reset);
  ASSERT_TRUE(week.Known);
  EXPECT_EQ(week.To, reset);
  EXPECT_EQ(reset - week.From, 168 * kHour);
  EXPECT_EQ(week.Note,
            "the plan's own 7-day window, not a calendar week — resets Mon 15:04 UTC, start "
            "assumed at resets_at − 168 h");
  EXPECT_FALSE(ClaudeWeekly(Time{}).Known);

  Bounds five = FromReset(reset, 5 * kHour, "five");
  EXPECT_EQ(reset - five.From, 5 * kHour);
  EXPECT_EQ(five.Note, "five");
  EXPECT_FALSE(FromReset(Time{}, kHour, "x").Known);

  // 300 minutes are five hours, so this window runs from 10:04 to 15:04 UTC.
  Bounds codex = CodexWindow(UnixSeconds(reset), 300);
  ASSERT_TRUE(codex.Known);
  EXPECT_EQ(codex.To, reset);
  EXPECT_EQ(reset - codex.From, 300 * kMinute);
  EXPECT_EQ(codex.Note, "300-minute plan window (length published by Codex, not assumed)");
  // Each pair sets one argument to zero and keeps the other valid, so either zero alone must leave
  // the window unplaced.
  for (auto [r, m] : {std::pair<int64_t, int64_t>{UnixSeconds(reset), 0}, {0, 300}}) {
    SCOPED_TRACE(m);
    Bounds unplaced = CodexWindow(r, m);
    EXPECT_FALSE(unplaced.Known);
    EXPECT_FALSE(unplaced.Contains(reset));
    EXPECT_FALSE(Wire("codex", "session", unplaced).has_value());
  }
}

TEST(Windows, ContainsIsHalfOpenAndWireKeepsTheInstants) {
  Bounds b = FromReset(At("2026-06-08T15:00:00Z"), kHour, "n");
  EXPECT_TRUE(b.Contains(b.From));
  // One nanosecond before To is still inside and To itself is not, so windows that meet end to end
  // share no instant.
  EXPECT_TRUE(b.Contains(b.To - kNanosecond));
  EXPECT_FALSE(b.Contains(b.To));
  EXPECT_FALSE(b.Contains(b.From - kNanosecond));
  auto w = Wire("claude", "session", b);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, (wire::WindowBounds{"claude", "session", b.From, b.To, "n"}));
}

}  // namespace
}  // namespace kesh::windows
