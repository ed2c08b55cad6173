/*
 * Checks the phrases against tables of calls and expected texts, mostly at the values where the
 * wording changes. The calls run while each table is built, and a loop then compares the results.
 * The last test sets a time zone instead, because month and day phrases depend on it.
 */
#include "onboard/words.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/scoped_env.h"

namespace kesh::onboard {
namespace {

// Pairs such as 999 and 1000, or 999'999 and 1'000'000, sit on both sides of a unit change.
// Money(999.99) and OneDecimal(0.05) show rounding down, while Percent(0.125) rounds its half up.
TEST(ReportWords, CountsMoneyAndTokens) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Plural(0, "session", "sessions"), "no sessions"},
      {Plural(1, "session", "sessions"), "1 session"},
      {Plural(1234, "session", "sessions"), "1,234 sessions"},
      {OneDecimal(1.25), "1.2"},
      {OneDecimal(3.0), "3"},
      {OneDecimal(0.05), "0"},
      {Money(999.99), "$999"},
      {Money(12.99), "$12"},
      {Money(0), "$0"},
      {Money(1000), "$1k"},
      {Money(1550), "$1.5k"},
      {Money(999'999), "$999.9k"},
      {Money(2'340'000), "$2.3M"},
      {Percent(0.125), "13%"},
      {Percent(0.124), "12%"},
      {Percent(0.004), "0%"},
      {Percent(0.75), "75%"},
      {TokenWords(999), "999"},
      {TokenWords(1000), "1k"},
      {TokenWords(999'999), "999.9k"},
      {TokenWords(1'000'000), "1M"},
      {TokenWords(1'250'000), "1.2M"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The model names that come back unchanged each miss one condition: a digit second, too few parts,
// another first part, or an empty second part.
TEST(ReportWords, ListsModelsAndWindows) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {AndList({}), "a model it could not name"},
      {AndList({"a"}), "a"},
      {AndList({"a", "b"}), "a and b"},
      {AndList({"a", "b", "c"}), "a and 2 others"},
      {ListPhrase({}), ""},
      {ListPhrase({"x"}), "x"},
      {ListPhrase({"x", "y"}), "x and y"},
      {ListPhrase({"x", "y", "z"}), "x, y, and z"},
      {ModelWords("claude-opus-4-1"), "Opus"},
      {ModelWords("claude-sonnet-4-5-20250929"), "Sonnet"},
      {ModelWords("claude-3-5-sonnet"), "claude-3-5-sonnet"},  // a version where the family goes
      {ModelWords("claude-opus"), "claude-opus"},              // two parts
      {ModelWords("gpt-5-codex"), "gpt-5-codex"},
      {ModelWords("claude--x"), "claude--x"},
      {WindowPhrase("7d"), "in the last 7 days"},
      {WindowPhrase("week"), "this week"},
      {WindowPhrase(""), "this week"},
      {WindowPhrase("today"), "today"},
      {WindowPhrase("session"), "in this session"},
      {WindowPhrase("5h"), "in the 5h window"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ReportWords, MonthsAndDaysInTheLocalZone) {
  {
    // Lives in an inner block so that it is gone before the tzset at the end, which then reads the
    // zone again for later tests.
    kesh::testing::ScopedEnv env;
    // POSIX counts offsets westward, so -9 means nine hours ahead of UTC.
    env.Set("TZ", "<+0900>-9");  // Tokyo's offset, with no zone database needed
    ::tzset();
    const Time now = FromCivil(2026, 6, 1, 12, 0, 0);
    // 2026-03-04 20:00 UTC is already March 5 in Tokyo.
    EXPECT_EQ(DayWords(FromCivil(2026, 3, 4, 20, 0, 0), now), "Mar 5");
    EXPECT_EQ(MonthWords(FromCivil(2026, 3, 4, 20, 0, 0), now), "March");
    // The last evening of 2025 in UTC is 2026 in Tokyo: no year named.
    EXPECT_EQ(MonthWords(FromCivil(2025, 12, 31, 20, 0, 0), now), "January");
    // Still November 30 in Tokyo, at 09:00; the year is named because now falls in 2026.
    EXPECT_EQ(MonthWords(FromCivil(2025, 11, 30, 0, 0, 0), now), "November 2025");
  }
  ::tzset();
}

}  // namespace
}  // namespace kesh::onboard
