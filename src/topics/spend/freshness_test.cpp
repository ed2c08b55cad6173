// The spend totals' freshness and the stamps that log its transitions.
#include "topics/spend/freshness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace kesh::topics::spend {
namespace {

using engine::kEnrichWait;

// All instants fall on one fixed day, so the rows differ only in their time of day.
Time T(int h, int m, int s, int64_t ns = 0) { return FromCivil(2025, 6, 2, h, m, s, ns); }

// Every row's walk starts at 09:00:00; a zero end means it is still running. newest is 08:59:42
// and 7 ns, so the stated minute must be 08:59:00 whether the totals are stale or not.
TEST(SpendFreshness, WalksAndRoots) {
  // Only the error code tells these two apart in the rows: not-found leaves the totals current,
  // permission denied makes them stale.
  Error gone(Code::kNotFound, "open /x: no such file or directory");
  Error denied(Code::kPermissionDenied, "open /y: permission denied");
  Time started = T(9, 0, 0);
  struct Case {
    const char* name;
    Time now;
    Time ended;
    std::optional<Error> claude, codex;
    bool stale;
    std::string because;
    Time next;
  } cases[] = {
      {"a walk of exactly two minutes is not yet stale", started + kEnrichWait, Time{}, {}, {},
       false, "", started + kEnrichWait + kNanosecond},
      {"one nanosecond later it is", started + kEnrichWait + kNanosecond, Time{}, {}, {}, true,
       "Kesh started reading the transcripts at 09:00 and has not finished; these totals stop at "
       "the read before it.",
       Time{}},
      {"a finished walk", started + kHour, started + kSecond, {}, {}, false, "", Time{}},
      {"both roots unreadable", started + kHour, started + kSecond, denied, denied, true,
       "Kesh could not read the Claude or the Codex transcripts folder, so these totals leave it "
       "out.",
       Time{}},
      {"a missing Codex folder is not unread", started + kHour, started + kSecond, {}, gone, false,
       "", Time{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpendFreshness f = SpendFreshnessOf(c.now, T(8, 59, 42, 7), started, c.ended, c.claude, c.codex);
    EXPECT_EQ(f.stale, c.stale);
    EXPECT_EQ(f.because, c.because);
    EXPECT_EQ(f.next, c.next);
    EXPECT_EQ(f.statedAt, T(8, 59, 0));
  }
  // Clock times are written in the zone given.
  SpendFreshness east = SpendFreshnessOf(started + kHour, Time{}, started, Time{}, {}, {},
                                         [](Time) { return 2 * 3600; });
  // The zone gives its offset in seconds, so 2 * 3600 moves 09:00 to 11:00.
  EXPECT_NE(east.because.find("at 11:00 "), std::string::npos) << east.because;
  // A zero newest means no sample was counted, and it stays zero so that no minute is claimed.
  EXPECT_TRUE(IsZero(east.statedAt));
}

// Five notes must give three lines. The first is silent because a fresh SpendStamps does not start
// out stale, and the repeated stale stamp is silent because its reason has not changed.
TEST(SpendStamps, LogsTransitionsOnce) {
  LogCapture log;
  SpendStamps stamps;
  EnrichStamp current{.computedAt = T(9, 0, 0), .algorithm = "spend/1"};
  EnrichStamp stale = current;
  stale.stale = true;
  stale.staleBecause = "one";
  stamps.Note(current);
  stamps.Note(stale);
  stamps.Note(stale);
  EnrichStamp other = stale;
  // A new reason is logged although the state stays stale, so the log names the present cause.
  other.staleBecause = "two";
  stamps.Note(other);
  stamps.Note(current);
  std::vector<std::string> got = log.Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "spend: stale · " + stale.String());
  EXPECT_EQ(got[1], "spend: stale · " + other.String());
  EXPECT_EQ(got[2], "spend: current again · " + current.String());
  EXPECT_FALSE(stamps.Last().stale);
}

}  // namespace
}  // namespace kesh::topics::spend
