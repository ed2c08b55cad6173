/*
 * Checks the pin helpers with tables of inputs and expected results, using fixed times instead of
 * the clock. The date tests run in Berlin and in UTC at moments where the two zones disagree on
 * the day or the year, so a helper that ignored its zone would fail.
 */
#include "registry/pins.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hash.h"

namespace kesh::registry {
namespace {

// A failed load is recorded as a test failure and UTC is returned, so the caller goes on without
// reading an empty result.
TimeZone Berlin() {
  auto z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : TimeZone::UTC();
}

TEST(Pins, CleanPinWords) {
  // U+2003 is in neither character set and so is kept, even alone, while marks and spaces with no
  // kept character between them clean to nothing.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\n\n  buy \t\t  milk \u202e now\r\n", "buy milk now"},
      {"a\u00a0b", "a b"},
      {"a\u2003b", "a\u2003b"},
      {"\u2003", "\u2003"},
      {"x\u200fy\u2066z\x01", "xyz"},
      {"one\u2028two\u2029three", "one two three"},
      {"bad\xff byte", "bad byte"},
      {"\u200e \t\u202a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPinWords(c.in), c.want);
  }
}

TEST(Pins, ParsePinEndsInAZoneWithSummerTime) {
  TimeZone berlin = Berlin();
  // Noon in Berlin on the day before the clocks go back.
  Time now = FromCivil(2025, 10, 25, 10, 0);
  struct Case {
    std::string in;
    PinEnds want;
    // Matched as a substring of the error text, so a case may give just the telling part of a long
    // sentence.
    std::string refusal;  // empty when accepted
  } cases[] = {
      {"", {}, ""},
      {"  \t", {}, ""},
      {"2025-10-25", {"date", "", "2025-10-25"}, ""},
      {"2025-10-24", {}, "2025-10-24 has already passed"},
      // A year of days ahead, an hour longer than 366 times 24 hours here.
      {"2026-10-26", {"date", "", "2026-10-26"}, ""},
      {"2026-10-27", {},
       "2026-10-27 is more than a year away: give a nearer date, or no end for a pin that stays "
       "until it is unpinned"},
      {"2026-02-30", {},
       "\"2026-02-30\" is not an end: give a date (2026-10-02), a task (T-60) or a pull request "
       "(#308)"},
      {"T-", {}, "\"T-\" is not an end: give a date (2026-10-02), a task (T-60) or a pull request (#308)"},
      {"2026-1-02", {}, "\"2026-1-02\" is not an end"},
      {" t-60 ", {"task", "T-60", ""}, ""},
      {"T-007", {"task", "T-007", ""}, ""},
      {"#308", {"pr", "#308", ""}, ""},
      {"#", {}, "\"#\" is not an end"},
      {"https://github.com/o/r/pull/12", {"pr", "https://github.com/o/r/pull/12", ""}, ""},
      {"https://github.com/o/r/pull/12/files", {}, "is not an end"},
      {"http://github.com/o/r/pull/12", {}, "is not an end"},
      {"https://github.com/o r/x/pull/12", {}, "is not an end"},
  };
  // The trace names the input, since all cases share the same assertions; a failed ASSERT ends the
  // whole test at that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParsePinEnds(c.in, now, berlin);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The error has to be a refusal, meant for the person who typed the text, and not just any
      // failure.
      ASSERT_NE(AsRefusal(got.error()), nullptr);
      EXPECT_NE(got.error().text().find(c.refusal), std::string::npos) << got.error().text();
    }
  }
}

TEST(Pins, TodayIsTheDayInTheGivenZone) {
  // 22:30 UTC on October 25 is already October 26 in Berlin.
  Time now = FromCivil(2025, 10, 25, 22, 30);
  // The same text and moment are accepted in UTC, where October 25 is still today.
  EXPECT_TRUE(ParsePinEnds("2025-10-25", now, TimeZone::UTC()));
  auto berlin = ParsePinEnds("2025-10-25", now, Berlin());
  ASSERT_FALSE(berlin);
  EXPECT_EQ(berlin.error().text(), "2025-10-25 has already passed");
}

TEST(Pins, Said) {
  TimeZone berlin = Berlin();
  Time now = FromCivil(2025, 12, 31, 23, 30);  // already 2026 in Berlin
  // With the year already 2026 in Berlin, 2026 dates omit it and 2025 or 2027 dates show it. A
  // date that does not exist and an unknown kind both give empty text.
  struct Case {
    PinEnds ends;
    std::string want;
  } cases[] = {
      {{"date", "", "2026-10-02"}, "until 2 Oct"},
      {{"date", "", "2027-01-15"}, "until 15 Jan 2027"},
      {{"date", "", "2025-12-31"}, "until 31 Dec 2025"},
      {{"date", "", "2026-02-30"}, ""},
      {{"task", "T-60", ""}, "until T-60 closes"},
      {{"pr", "#308", ""}, "until #308 closes"},
      {{}, ""},
      {{"week", "", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.ends.Said(now, berlin), c.want);
  }
  // In UTC it is still 2025, so the same date now carries its year.
  EXPECT_EQ((PinEnds{"date", "", "2026-10-02"}).Said(now, TimeZone::UTC()), "until 2 Oct 2026");
}

TEST(Pins, PinFingerprint) {
  std::vector<std::string> abc = {"abc"};
  // The published SHA-256 test vector for "abc" pins down the algorithm and the cut to 16 digits,
  // independently of Sha256Hex.
  EXPECT_EQ(PinFingerprint(abc), "pin:ba7816bf8f01cfea");
  std::vector<std::string> ab = {"a", "b"};
  // The explicit length 3 keeps the NUL and the "b"; without it the string would stop at "a".
  EXPECT_EQ(PinFingerprint(ab), "pin:" + Sha256Hex(std::string("a\0b", 3)).substr(0, 16));
  // Four characters of "pin:" and 16 hex digits.
  EXPECT_EQ(PinFingerprint(ab).size(), 20u);
  EXPECT_NE(PinFingerprint(ab), PinFingerprint(std::vector<std::string>{"ab"}));
}

}  // namespace
}  // namespace kesh::registry
