/*
 * Pins the exact texts of FormatDuration, ParseDuration and HumanDuration, plus unit conversions
 * and rounding. Most tests walk a table of inputs and expected results and put the row's text in
 * the trace, so a failure names its row. A round-trip test ties formatter and parser together,
 * since text that was written has to read back to the same count.
 */
#include "base/human_duration.h"
#include "base/duration.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Rows fall on both sides of the unit changes at 1 µs, 1 ms and 1 s, keep zero units after larger
// ones, and reach both ends of int64.
TEST(Duration, FormatMatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1100), "1.1\xc2\xb5s"},
      {microseconds(1), "1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(250), "250ms"},
      {milliseconds(3300), "3.3s"},
      {milliseconds(1500), "1.5s"},
      {minutes(2), "2m0s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + Duration(1), "8m0.000000001s"},
      {hours(168), "168h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-Duration(1), "-1ns"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // A nonempty start shows that AppendDuration adds after existing text and doesn't replace it.
    std::string out = "[";
    AppendDuration(out, c.d);
    EXPECT_EQ(out, std::string("[") + c.want);
  }
}

// The rows show a coarser style than FormatDuration: at most two units, the rest cut off and not
// rounded (59.9 s gives "59s"), and no sign. 47 h 59 m stays in hours while 50 h turns into days.
// Duration::min() is a value whose negation doesn't fit int64; its 2562047 hours are 106751 days
// and 23 hours.
TEST(Duration, HumanDurationIsTheTerminalsOneStyle) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {400 * kMillisecond, "under a second"},
      {3 * kSecond, "3s"},
      {59 * kSecond + 900 * kMillisecond, "59s"},
      {3 * kMinute, "3m"},
      {3 * kMinute + 20 * kSecond, "3m 20s"},
      {4 * kHour, "4h"},
      {21 * kHour + 20 * kMinute + 5 * kSecond, "21h 20m"},
      {47 * kHour + 59 * kMinute, "47h 59m"},
      {336 * kHour, "14d"},
      {76763 * kSecond, "21h 19m"},
      {50 * kHour, "2d 2h"},
      {-90 * kSecond, "1m 30s"},
      {Duration::min(), "106751d 23h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanDuration(c.d), c.want);
  }
}

// Units may come in a free order, as "10.5s4m" shows, and the sign covers the whole sum: "-2m3.4s"
// is -(2 m + 3.4 s).
TEST(Duration, ParseMatchesGo) {
  struct Case {
    const char* in;
    Duration want;
  };
  // The long fractions test how surplus digits are dropped: of 0.830103483285477580700 the first
  // 19 decimals fit below 2^63 and the last two are ignored. 9007199254740993 is 2^53 + 1, which a
  // double can't hold, so whole numbers must stay integers. The largest values are reached through
  // one unit, a fraction and several units.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"-0s", Duration(0)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"1.0040s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", Duration(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},  // U+00B5
      {"12\xce\xbcs", microseconds(12)},  // U+03BC
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) +
                              Duration(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", Duration(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", Duration(9007199254740993)},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036s854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-9223372036854775.808us", kMinDuration},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + Duration(372539827)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    // Must stop here on a rejected input, since r-> below needs a value.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->count(), c.want.count());
  }
}

// Messages quote the input as given, sign included, even when the trouble lies in a later group,
// as in "1s2".
TEST(Duration, ParseErrorsCarryGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Expected texts are raw strings, so \x85 there is four characters, while in the input it is one
  // byte. "\xff" "ff" is split because a hex escape would swallow the f's after it.
  // 9223372036854775808ns is 2^63: it gets through the digit loop and fails the last check, for
  // positive values.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\xef\xbf\xbd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << r->count();
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Formatted text has no more decimals than its unit has powers of ten, so the parser's double step
// stays exact: 123456789 gives "123.456789ms", where f = 456789 is multiplied by 10^6 / 10^6 = 1.
TEST(Duration, RoundTripsThroughText) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{123456789},
                    int64_t{3600000000001}, int64_t{-86400000000000}, kMaxDuration.count(),
                    kMinDuration.count()}) {
    SCOPED_TRACE(n);
    auto back = ParseDuration(FormatDuration(Duration(n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), n);
  }
}

TEST(Duration, ConversionsAndRounding) {
  EXPECT_DOUBLE_EQ(Seconds(milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(Minutes(seconds(90)), 1.5);
  EXPECT_DOUBLE_EQ(Hours(minutes(90)), 1.5);
  EXPECT_EQ(Milliseconds(microseconds(2500)), 2);
  EXPECT_EQ(Microseconds(Duration(2500)), 2);
  EXPECT_EQ(TruncateDuration(milliseconds(1999), seconds(1)), seconds(1));
  EXPECT_EQ(TruncateDuration(-milliseconds(1999), seconds(1)), -seconds(1));
  EXPECT_EQ(RoundDuration(milliseconds(1500), seconds(1)), seconds(2));
  EXPECT_EQ(RoundDuration(milliseconds(1499), seconds(1)), seconds(1));
  EXPECT_EQ(RoundDuration(-milliseconds(1500), seconds(1)), -seconds(2));
  // The remainder, about 47 minutes, is over half an hour, so rounding up would leave int64 and
  // the result saturates.
  EXPECT_EQ(RoundDuration(kMaxDuration, hours(1)), kMaxDuration);
  // A zero step has to return before the modulo, which would divide by zero.
  EXPECT_EQ(RoundDuration(seconds(7), Duration(0)), seconds(7));
}

}  // namespace
}  // namespace kesh
