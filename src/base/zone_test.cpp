/*
 * Checks zones against known instants in three ways: Berlin loaded from the system's zoneinfo
 * files, small TZif files built in memory so that the footer rule alone decides, and the process's
 * local zone under a changed TZ. The expected instants are built as UTC civil times, so they do
 * not depend on the machine's own zone. The refusal cases cut or alter the same built file.
 */
#include "base/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

namespace kesh {
namespace {

Time Utc(int64_t y, int mo, int d, int h = 0, int mi = 0) { return FromCivil(y, mo, d, h, mi); }

// EXPECT does not stop the test, so a failed load hands back UTC and the caller's own checks go on
// to fail without touching an empty result.
TimeZone Berlin() {
  auto z = TimeZone::Load("Europe/Berlin");
  EXPECT_TRUE(z) << z.error().text();
  return z ? *z : TimeZone::UTC();
}

// A version 2 TZif file with no transitions, one offset and a footer: every
// instant is governed by the footer's rule.
std::string FooterOnly(std::string_view footer, int32_t offset) {
  // Twenty bytes of magic, version and padding, then six big-endian counts. Only the last two,
  // types and characters, are not zero, which leaves the transition table empty.
  auto header = [](uint32_t types, uint32_t chars) {
    std::string h = "TZif2";
    h.append(15, '\0');
    for (uint32_t v : {0u, 0u, 0u, 0u, types, chars})
      for (int s = 24; s >= 0; s -= 8) h.push_back(static_cast<char>((v >> s) & 0xff));
    return h;
  };
  auto type = [&] {
    std::string t;
    for (int s = 24; s >= 0; s -= 8) t.push_back(static_cast<char>((uint32_t(offset) >> s) & 0xff));
    // Lengths are given because these texts hold NUL bytes, at which a plain C string would end.
    t += std::string("\0\0", 2);
    t += std::string("XXX\0", 4);
    return t;
  };
  // The same 54 bytes twice: FromTZif skips the first block by its size and reads the second, with
  // the footer between two newlines after it.
  return header(1, 4) + type() + header(1, 4) + type() + "\n" + std::string(footer) + "\n";
}

// Pairs of instants sit on both sides of a change: at 00:59 UTC on 2025-10-26 summer time still
// holds, at 01:00 it is over. February 30 checks that an overflowing day moves on to March 2.
TEST(TimeZone, OffsetsAndMidnightsAcrossBerlinsClockChanges) {
  TimeZone z = Berlin();
  EXPECT_EQ(z.name(), "Europe/Berlin");
  struct Case {
    Time at;
    int offset;
  } cases[] = {
      {Utc(2025, 10, 25, 12), 7200},
      {Utc(2025, 10, 26, 0, 59), 7200},
      {Utc(2025, 10, 26, 1, 0), 3600},
      {Utc(2026, 1, 15), 3600},
      {Utc(2026, 3, 29, 1, 0), 7200},
      // Past the file's table, from its footer rule.
      {Utc(2100, 7, 1), 7200},
      {Utc(2100, 12, 1), 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatRFC3339(c.at));
    EXPECT_EQ(z.OffsetAt(c.at), c.offset);
  }
  EXPECT_EQ(z.Midnight(2025, 10, 25), Utc(2025, 10, 24, 22));
  EXPECT_EQ(z.Midnight(2026, 10, 26), Utc(2026, 10, 25, 23));
  EXPECT_EQ(z.Midnight(2026, 2, 30), Utc(2026, 3, 2) - std::chrono::hours(1));
  EXPECT_EQ(z.CivilAt(Utc(2025, 10, 25, 22, 30)).day, 26);
}

// Covers rules with summer inside the year and across New Year, a bracketed name without summer
// time, "EST5EDT" with no dates, and both day-of-year forms. J60 in 2031 is March 1, so February
// 28 is still standard time and March 2 is not.
TEST(TimeZone, FooterRulesOfBothHemispheres) {
  struct Case {
    std::string footer;
    int32_t offset;
    Time at;
    int want;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, Utc(2030, 7, 1), 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, Utc(2030, 10, 27, 0, 59), 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, Utc(2030, 10, 27, 1, 0), 3600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000, Utc(2030, 1, 10), 39600},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 36000, Utc(2030, 6, 10), 36000},
      {"<-03>3", -10800, Utc(2030, 6, 10), -10800},
      {"EST5EDT", -18000, Utc(2030, 7, 1), -14400},
      {"XXX-1YYY,J60,300", 3600, Utc(2031, 3, 2), 7200},
      {"XXX-1YYY,J60,300", 3600, Utc(2031, 2, 28), 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.footer + " " + FormatRFC3339(c.at));
    auto z = TimeZone::FromTZif("Test", FooterOnly(c.footer, c.offset));
    ASSERT_TRUE(z) << z.error().text();
    EXPECT_EQ(z->OffsetAt(c.at), c.want);
  }
}

TEST(TimeZone, RefusesNamesOutsideTheFolderAndFilesThatAreNotZones) {
  for (std::string_view name : {"", "/etc/localtime", "../zoneinfo/UTC", "Europe/../../etc/passwd"}) {
    SCOPED_TRACE(name);
    auto z = TimeZone::Load(name);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().code(), Code::kInvalidArgument);
    EXPECT_NE(z.error().text().find("not a zone name"), std::string::npos);
  }
  // A well-formed name without a file. Its error comes from reading, so only the failure is
  // checked, not the code.
  EXPECT_FALSE(TimeZone::Load("No/Such_Zone"));
  std::string tzif = FooterOnly("CET-1CEST,M3.5.0,M10.5.0/3", 3600);
  // The file is 136 bytes long, so the cuts end inside the first header (0 and 10), inside the
  // first block (50, short of 54) and inside the second header (68).
  for (size_t n : {size_t{0}, size_t{10}, size_t{50}, tzif.size() / 2}) {
    SCOPED_TRACE(n);
    auto z = TimeZone::FromTZif("Cut", tzif.substr(0, n));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().code(), Code::kInvalidArgument);
  }
  std::string v1 = tzif;
  // Byte 4 is the version; a NUL there marks the oldest format, which has no 8-byte block.
  v1[4] = '\0';
  EXPECT_FALSE(TimeZone::FromTZif("Old", v1));
}

TEST(TimeZone, LocalFollowsTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv pointed to. From here on old only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  TimeZone local = TimeZone::Local();
  EXPECT_EQ(local.name(), "Local");
  EXPECT_EQ(local.OffsetAt(Utc(2025, 7, 1)), 7200);
  EXPECT_EQ(local.Midnight(2026, 10, 26), Utc(2026, 10, 25, 23));
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restore. An unset TZ
  // is removed again, since an empty one means something else to the C library.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kesh
