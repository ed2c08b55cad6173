/*
 * Checks the conversions between instants, calendar fields and text with tables of inputs and
 * exact expected strings. Most cases start from one reference instant, whose fields all differ, so
 * a swapped field shows up in the result. Parsing is tested through the general reader and through
 * the entry point that tries the positional one first, and a long list of stamps requires the two
 * to agree. One test changes the TZ environment variable of the process and puts it back at its
 * end.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace kesh {
namespace {

// 2006-01-02T15:04:05.123456789Z, the layouts' reference time, in UTC.
Time Reference(int nanos = 123456789) { return FromCivil(2006, 1, 2, 15, 4, 5, nanos); }

// One nanosecond is the closest value that must not count as zero.
TEST(Time, ZeroIsTheEpoch) {
  EXPECT_TRUE(IsZero(Time{}));
  EXPECT_TRUE(IsZero(FromUnix(0)));
  EXPECT_FALSE(IsZero(FromUnixNano(1)));
  EXPECT_EQ(FormatRFC3339(Time{}), "1970-01-01T00:00:00Z");
}

TEST(Time, RFC3339Flavours) {
  struct Case {
    Time t;
    int offset;
    const char* rfc3339;
    const char* nano;
  };
  // The rows cover a full fraction, a trimmed one and none, and offsets of both signs. 23:59:59 on
  // February 29 at +1 hour must roll over to March 1, and the negative instants must floor: -1 ns
  // is the last nanosecond of 1969, not a moment in 1970.
  const Case cases[] = {
      {Reference(), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {Reference(120000000), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.12Z"},
      {Reference(0), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Reference(999999999), 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z"},
      {Reference(), -7 * 3600, "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05.123456789-07:00"},
      {Reference(500), 5 * 3600 + 1800, "2006-01-02T20:34:05+05:30",
       "2006-01-02T20:34:05.0000005+05:30"},
      {FromCivil(2024, 2, 29, 23, 59, 59), 3600, "2024-03-01T00:59:59+01:00",
       "2024-03-01T00:59:59+01:00"},
      {FromUnix(-1), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {FromUnixNano(-1), 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.rfc3339);
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
  }
  EXPECT_EQ(FormatRFC3339Nano9(Reference()), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano9(Reference(5)), "2006-01-02T15:04:05.000000005Z");
  EXPECT_EQ(FormatRFC3339Nano9(Reference(0)), "2006-01-02T15:04:05.000000000Z");
  EXPECT_EQ(FormatRFC3339Nano9(FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");
  // Starts from a non-empty string to show that the append form keeps what is there.
  std::string out = "at ";
  AppendRFC3339Nano9(out, Reference(1));
  EXPECT_EQ(out, "at 2006-01-02T15:04:05.000000001Z");
}

TEST(Time, Nano9TextOrderIsTimeOrder) {
  // Must be listed in ascending order, as the loop compares neighbours. The step from a whole
  // second to 1 ns later is where a trimmed form would fail: "00.000000001Z" sorts before "00Z"
  // because '.' comes before 'Z'.
  Time times[] = {FromCivil(1999, 12, 31, 23, 59, 59, 999999999), FromCivil(2000, 1, 1),
                  FromCivil(2000, 1, 1, 0, 0, 0, 1), FromCivil(2000, 1, 1, 0, 0, 0, 10),
                  FromCivil(2000, 1, 1, 0, 0, 1), FromCivil(2100, 6, 1)};
  for (size_t i = 1; i < std::size(times); ++i)
    EXPECT_LT(FormatRFC3339Nano9(times[i - 1]), FormatRFC3339Nano9(times[i]));
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    Time want;
    int offset;
  };
  // Includes forms the writers never produce: a fraction of thirteen digits, cut to nine, a comma
  // as separator and a one-digit hour.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", Reference(0), 0},
      {"2006-01-02T15:04:05.123456789Z", Reference(), 0},
      {"2006-01-02T15:04:05.12Z", Reference(120000000), 0},
      {"2006-01-02T15:04:05.1234567891234Z", Reference(), 0},
      {"2006-01-02T15:04:05,5Z", Reference(500000000), 0},
      {"2006-01-02T08:04:05-07:00", Reference(0), -7 * 3600},
      {"2006-01-02T20:34:05.123456789+05:30", Reference(), 5 * 3600 + 1800},
      {"2006-01-02T5:04:05Z", FromCivil(2006, 1, 2, 5, 4, 5), 0},
      {"2024-02-29T00:00:00Z", FromCivil(2024, 2, 29), 0},
      // The two ends a Time holds.
      {"2262-04-11T23:47:16.854775807Z", Time::max(), 0},
      {"1677-09-21T00:12:43.145224192Z", Time::min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339WithOffset(c.in);
    // An assertion rather than an expectation, since the lines after it dereference the result.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->time, c.want);
    EXPECT_EQ(r->offset_seconds, c.offset);
  }
  // What we write reads back.
  for (Time t : {Reference(), Reference(0), FromUnixNano(-1), FromCivil(2262, 1, 1)}) {
    // The nine-digit form in UTC goes through the positional reader, except for 2262, which lies
    // outside the years it accepts and falls to the general one.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano9(t)), t);
    // -9000 seconds is -02:30, a whole number of minutes, so the written offset loses nothing.
    // Text ending in an offset is read by the general reader.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(t, -9000)), t);
  }
}

TEST(Time, ParseRFC3339Errors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Messages are compared in full, so the quoted remainder also shows where reading stopped. The
  // last two rows lie one nanosecond beyond either end of the range.
  const Case cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-13-01T00:00:00Z", R"(parsing time "2006-13-01T00:00:00Z": month out of range)"},
      {"2006-02-30T00:00:00Z", R"(parsing time "2006-02-30T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      // Beyond what a Time holds: refused, never wrapped.
      {"0024-01-01T00:00:00Z", R"(parsing time "0024-01-01T00:00:00Z": time out of range)"},
      {"4052-01-01T10:00:05Z", R"(parsing time "4052-01-01T10:00:05Z": time out of range)"},
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"9999-12-31T23:59:59.999999999-23:59",
       R"(parsing time "9999-12-31T23:59:59.999999999-23:59": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
      {"1677-09-21T00:12:43.145224191Z",
       R"(parsing time "1677-09-21T00:12:43.145224191Z": time out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Goes through the entry point that tries the positional reader first, so inputs of its shape,
    // such as month 13, must still end up with the general reader's words.
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Time, CivilFields) {
  Civil c = ToCivil(Reference(), 0);
  EXPECT_EQ(c.year, 2006);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 15);
  EXPECT_EQ(c.nanosecond, 123456789);
  EXPECT_EQ(c.weekday, 1);  // Monday
  EXPECT_EQ(c.yday, 2);
  // The last day of a leap year, the largest value yday can take.
  EXPECT_EQ(ToCivil(FromCivil(2024, 12, 31), 0).yday, 366);
  // FromCivil normalises out-of-range fields.
  EXPECT_EQ(FromCivil(2023, 13, 1), FromCivil(2024, 1, 1));
  // Day 0 of March is the last day of February, the 29th in a leap year.
  EXPECT_EQ(FromCivil(2024, 3, 0), FromCivil(2024, 2, 29));
  EXPECT_EQ(FromCivil(2024, 1, 1, 25), FromCivil(2024, 1, 2, 1));
  // Month 0 counts back into the previous year, so the year has to change along with the month.
  EXPECT_EQ(FromCivil(2024, 0, 1), FromCivil(2023, 12, 1));
  // 08:04:05 at seven hours behind UTC is 15:04:05 in UTC: a negative offset moves the instant
  // forward.
  EXPECT_EQ(FromCivil(2006, 1, 2, 8, 4, 5, 0, -7 * 3600), Reference(0));
  // Beyond the range: the nearest end, never a wrapped value.
  EXPECT_EQ(FromCivil(4052, 1, 1, 10, 0, 5), Time::max());
  // About 62 billion seconds before the epoch overflow once scaled to nanoseconds, and the early
  // year selects the lower end.
  EXPECT_EQ(FromCivil(1, 1, 1), Time::min());
  // This year is past the limit tested before any calendar arithmetic, whereas 4052 gets as far as
  // the checked multiplication.
  EXPECT_EQ(FromCivil(int64_t{1} << 62, 1, 1), Time::max());
}

// Half a second is the tie, which Round sends up, while 499999999 ns must go down. The week case
// tells the two starting points apart: counted from the epoch, a Thursday, the result would be
// December 28, 2023 instead of Monday, January 1, 2024.
TEST(Time, TruncateAndRoundCountFromGoZeroTime) {
  Time t = Reference(500000000);
  EXPECT_EQ(Truncate(t, kSecond), Reference(0));
  EXPECT_EQ(Round(t, kSecond), FromCivil(2006, 1, 2, 15, 4, 6));
  EXPECT_EQ(Round(Reference(499999999), kSecond), Reference(0));
  EXPECT_EQ(Truncate(t, kHour), FromCivil(2006, 1, 2, 15));
  EXPECT_EQ(StartOfUTCHour(t), FromCivil(2006, 1, 2, 15));
  EXPECT_EQ(StartOfUTCDay(t), FromCivil(2006, 1, 2));
  // A week counts from Monday, January 1 of year 1, not from the epoch.
  EXPECT_EQ(Truncate(FromCivil(2024, 1, 3, 12), 7 * 24 * kHour), FromCivil(2024, 1, 1));
  // Truncation goes towards the past, not towards zero, so -1 ns lands on second -1.
  EXPECT_EQ(Truncate(FromUnixNano(-1), kSecond), FromUnix(-1));
  EXPECT_EQ(Truncate(t, Duration(0)), t);
  EXPECT_EQ(Round(t, -kSecond), t);
}

TEST(Time, FormatLayout) {
  Time t = Reference();
  struct Case {
    const char* layout;
    int offset;
    const char* zone;
    const char* want;
  };
  // At offset 0 many rows expect the layout itself back, because the instant is the one layouts
  // are spelled with. The others show where output departs from it: 15:04 at -8 hours is 7:04am,
  // an empty zone name gives UTC or the numeric offset, and .999999 cuts the fraction to six
  // digits.
  const Case cases[] = {
      {"Jan 2 15:04", 0, "", "Jan 2 15:04"},
      {"Monday, 02-Jan-06 15:04:05 MST", 0, "", "Monday, 02-Jan-06 15:04:05 UTC"},
      {"Mon Jan _2 15:04:05 2006", 0, "", "Mon Jan  2 15:04:05 2006"},
      {"3:04PM", 0, "", "3:04PM"},
      {"3:04pm", -8 * 3600, "", "7:04am"},
      {"2006-01-02 15:04:05.000", 0, "", "2006-01-02 15:04:05.123"},
      {"15:04:05.999999", 0, "", "15:04:05.123456"},
      {"15:04:05,000000000", 0, "", "15:04:05,123456789"},
      {"2006-01-02 15:04:05 -0700 MST", -7 * 3600, "MST", "2006-01-02 08:04:05 -0700 MST"},
      {"2006-01-02T15:04:05Z07:00", 3600, "", "2006-01-02T16:04:05+01:00"},
      {"Z0700 Z07 -07", 0, "", "Z Z +00"},
      {"MST", 5 * 3600 + 1800, "", "+0530"},
      {"January 2, 2006 (002)", 0, "", "January 2, 2006 (002)"},
      {"1/2/06 03:04:05", 0, "", "1/2/06 03:04:05"},
      {"_2006", 0, "", "_2006"},
      {"no elements here", 0, "", "no elements here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FormatLayout(t, c.layout, c.offset, c.zone), c.want);
  }
  // With nines a zero fraction vanishes together with its dot.
  EXPECT_EQ(FormatLayout(Reference(0), "05.999", 0), "05");
  EXPECT_EQ(FormatDate(t), "2006-01-02");
  // 15:04 UTC plus ten hours is past midnight, so the date moves on by one.
  EXPECT_EQ(FormatDate(t, 10 * 3600), "2006-01-03");
}

TEST(Time, LocalZoneFollowsTZ) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r is not required to look at TZ again by itself, so each change of the variable is
  // followed by tzset.
  tzset();
  EXPECT_EQ(LocalOffset(Reference()), 0);
  // POSIX zone strings count hours west of Greenwich as positive, so +5 here means five hours
  // behind UTC. The string names no daylight-saving zone, so the offset holds at any date.
  setenv("TZ", "EST+5", 1);
  tzset();
  EXPECT_EQ(LocalOffset(Reference()), -5 * 3600);
  EXPECT_EQ(LocalZone(Reference()).name, "EST");
  // A variable that was unset is removed again instead of being left empty, since an empty TZ is
  // not the same as none.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library pick up the restored zone, so that later tests in the process do not run
  // in this one.
  tzset();
}

TEST(Time, UnixConversions) {
  EXPECT_EQ(UnixSeconds(FromUnix(1700000000, 999999999)), 1700000000);
  // Plain division would give 0 here.
  EXPECT_EQ(UnixSeconds(FromUnixNano(-1)), -1);
  EXPECT_EQ(UnixMilli(FromUnixMilli(-1500)), -1500);
  EXPECT_EQ(UnixNano(FromUnix(2, 5)), 2000000005);
  // The clock moves, so only a lower bound can be checked.
  EXPECT_GT(UnixSeconds(Now()), 1700000000);
}

// The stored nine-digit form, and shorter fractions, are read by position;
// every such text must read as the general reader reads it, refusals and
// their words included.
TEST(Time, StoredWidthReadsAsTheGeneralReader) {
  // Valid and refused texts are mixed on purpose. The lengths include those just outside the
  // positional form, a dot without digits and a ten-digit fraction, and the years 1677 and 2262
  // lie just outside the range that reader takes itself.
  for (const char* text : {"2024-02-29T23:59:59.999999999Z", "0001-01-01T00:00:00.000000000Z",
                           "1969-12-31T23:59:59.000000001Z", "2026-12-31T00:00:00.123456789Z",
                           "1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224192Z",
                           "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775808Z",
                           "2026-02-29T09:00:00.000000000Z", "2100-02-29T09:00:00.000000000Z",
                           "2026-04-31T09:00:00.000000000Z", "2026-13-01T09:00:00.000000000Z",
                           "2026-00-01T09:00:00.000000000Z", "2026-01-00T09:00:00.000000000Z",
                           "2026-01-01T24:00:00.000000000Z", "2026-01-01T09:60:00.000000000Z",
                           "2026-01-01T09:00:60.000000000Z", "2026-01-01T09:00:00.00000000xZ",
                           "2026-01-01T09:00:00.000000000z", "2026-01-01t09:00:00.000000000Z",
                           "2026-01-01T09:00:00,000000000Z", "2026-11-28T23:13:07.481Z",
                           "2026-11-28T23:13:07.4Z", "2026-11-28T23:13:07.48100001Z",
                           "2026-11-28T23:13:07.Z", "2026-11-28T23:13:07Z",
                           "2026-11-28T23:13:07.4810000012Z", "2026-02-29T23:13:07.481Z",
                           "2026-11-28T23:13:60.481Z", "2026-11-28T23:13:07.48xZ",
                           "2026-11-28T23:13:07.481+00:00", "1677-09-21T00:12:43.145Z",
                           "2024-02-29T23:59:59Z", "0001-01-01T00:00:00Z", "1969-12-31T23:59:59Z",
                           "1677-09-21T00:12:43Z", "1677-09-21T00:12:44Z", "2262-04-11T23:47:16Z",
                           "2262-04-11T23:47:17Z", "2026-02-29T09:00:00Z", "2026-04-31T09:00:00Z",
                           "2026-13-01T09:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T09:60:00Z",
                           "2026-01-01T09:00:60Z", "2026-01-01T09:00:0xZ", "2026-01-01T09:00:00z",
                           "2026-01-01 09:00:00Z", "2026-01-01T9:00:00Z", "2026-01-01T09:00:00+00:00"}) {
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    auto general = ParseRFC3339WithOffset(text);
    // Stops the test on a disagreement, so that below either both results hold a value or both
    // hold an error.
    ASSERT_EQ(got.has_value(), general.has_value());
    if (got) {
      EXPECT_EQ(*got, general->time);
    } else {
      EXPECT_EQ(got.error().text(), general.error().text());
    }
  }
  // The loop only compares the readers with each other; this ties one stamp to an instant built
  // without parsing.
  EXPECT_EQ(*ParseRFC3339("2024-02-29T23:59:59.999999999Z"),
            FromCivil(2024, 2, 29, 23, 59, 59) + std::chrono::nanoseconds(999999999));
}

}  // namespace
}  // namespace kesh
