/*
 * Checks the age helpers at their edges and then together. ShortSpan and BlankAge are driven by
 * tables of input and expected text; SteadyEvidence is tested by comparing two readings taken at
 * different moments; Steadied is checked for both its result and its untouched input.
 */
#include "wire/steady.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_record.h"

namespace kesh::wire {
namespace {

TEST(ShortSpan, UnitsAndTheirEdges) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Most cases sit on either side of a unit change: 59.9 s still truncates to "59s" while 60 s is
  // "1m", and days start only at 48 h, so 47 h 59 min gives "47h".
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {59 * kSecond + 900 * kMillisecond, "59s"},
      {60 * kSecond, "1m"},
      {59 * kMinute + 59 * kSecond, "59m"},
      {kHour, "1h"},
      {47 * kHour + 59 * kMinute, "47h"},
      {48 * kHour, "2d"},
      {24 * 10 * kHour, "10d"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(FormatDuration(tc.d));
    EXPECT_EQ(ShortSpan(tc.d), tc.want);
  }
}

TEST(BlankAge, CutsOnlyAWholeWordOccurrence) {
  struct Case {
    const char* detail;
    const char* age;
    const char* want;
  };
  const Case cases[] = {
      {"quiet for 5m", "5m", "quiet for "},
      {"5m quiet", "5m", " quiet"},
      {"quiet (5m)", "5m", "quiet ()"},
      {"quiet 5m; waiting", "5m", "quiet ; waiting"},
      {"quiet 5m, waiting", "5m", "quiet , waiting"},
      {"took 15m then 5m", "5m", "took 15m then "},  // 15m is not a whole word for 5m
      {"25min quiet", "5m", "25min quiet"},
      {"5ms late", "5m", "5ms late"},
      {"no age here", "5m", "no age here"},
      {"anything", "", "anything"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.detail);
    EXPECT_EQ(BlankAge(tc.detail, tc.age), tc.want);
  }
}

TEST(SteadyEvidence, TwoReadingsThatDifferOnlyByTheClockAreEqual) {
  Evidence a;
  a.quiet_for_s = 300;
  a.detail = "no event for 5m";
  a.in_flight = InFlight{"Bash", "tu_1", FromUnix(1700000000), 42, ""};
  Evidence b = a;
  // 359 s is the last whole second that still truncates to 5m, so the detail copied from a matches
  // this age as well; at 360 the span would be "6m" and nothing would be cut.
  b.quiet_for_s = 359;
  b.in_flight.Edit().for_s = 101;
  Evidence sa = SteadyEvidence(a);
  Evidence sb = SteadyEvidence(b);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(sa.detail, "no event for ");
  EXPECT_FALSE(sa.quiet_for_s);
  EXPECT_EQ(sa.in_flight->for_s, 0);
  EXPECT_EQ(a.quiet_for_s, 300);  // the original stays
  // A real change still shows.
  b.detail = "no event for 5m; a question waits";
  EXPECT_NE(SteadyEvidence(a), SteadyEvidence(b));
}

TEST(Steadied, CopiesEachElementBlankedAndLeavesTheListAlone) {
  struct Row {
    std::string id;
    int64_t age_s = 0;
  };
  const std::vector<Row> rows = {{"a", 5}, {"b", 7}, {"c", 0}};
  std::vector<Row> got = Steadied(rows, [](Row& r) { r.age_s = 0; });
  ASSERT_EQ(got.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i].id, rows[i].id);
    EXPECT_EQ(got[i].age_s, 0);
  }
  EXPECT_EQ(rows[0].age_s, 5);
  EXPECT_EQ(rows[1].age_s, 7);
  EXPECT_TRUE(Steadied(std::vector<Row>{}, [](Row&) {}).empty());
}

}  // namespace
}  // namespace kesh::wire
