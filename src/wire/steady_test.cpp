#include "wire/steady.h"

#include <gtest/gtest.h>

namespace kesh::wire {
namespace {

TEST(ShortSpanTest, Table) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration::zero(), "0s"},     {-5 * kSecond, "0s"},
      {59 * kSecond, "59s"},        {60 * kSecond, "1m"},
      {kHour - kNanosecond, "59m"}, {kHour, "1h"},
      {47 * kHour + 59 * kMinute, "47h"},
      {48 * kHour, "2d"},           {100 * kHour, "4d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ShortSpan(c.d), c.want);
  }
}

TEST(BlankAgeTest, CutsOnlyAWholeWord) {
  struct Case {
    std::string detail, age, want;
  } cases[] = {
      {"quiet for 12m", "12m", "quiet for "},
      {"12m quiet", "12m", " quiet"},
      {"finished (12m) ago", "12m", "finished () ago"},
      {"quiet for 12m; alive", "12m", "quiet for ; alive"},
      {"112m then 12m,", "12m", "112m then ,"},
      {"12ms only", "12m", "12ms only"},
      {"nothing", "", "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(BlankAge(c.detail, c.age), c.want);
  }
}

TEST(SteadyEvidenceTest, DropsWhatTimeAloneMoves) {
  Evidence a;
  a.quiet_for_s = 125;
  a.detail = "quiet for 2m";
  a.in_flight = InFlight{"Bash", "tu1", Time{}, 40, ""};
  Evidence b = a;
  b.quiet_for_s = 170;
  b.in_flight->for_s = 85;
  EXPECT_EQ(SteadyEvidence(a), SteadyEvidence(b));
  EXPECT_FALSE(SteadyEvidence(a).quiet_for_s.has_value());
  EXPECT_EQ(SteadyEvidence(a).detail, "quiet for ");
  EXPECT_EQ(SteadyEvidence(a).in_flight->for_s, 0);
  b.quiet_for_s = 185;  // "3m" is not in the text, so the detail differs
  EXPECT_NE(SteadyEvidence(a), SteadyEvidence(b));
}

}  // namespace
}  // namespace kesh::wire
