/*
 * Checks the text form of times against literal strings, by comparing neighbours in time order,
 * and by a round trip through a prepared statement.
 */
#include "store/stamp.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

TEST(Stamp, WritesNineDigitsAndReadsWhatOlderRowsHold) {
  const Time t = FromCivil(2025, 3, 4, 5, 6, 7, 8);
  EXPECT_EQ(Stamp(t), "2025-03-04T05:06:07.000000008Z");
  EXPECT_EQ(Stamp(Time{}), "");
  struct Case {
    std::string text;
    Time want;
  };
  // The offset is applied: 06:06:07.5 at +01:00 is 05:06:07.5 UTC. Month 13 has the right shape
  // but is no date, so it reads as the zero time.
  const Case cases[] = {
      {"2025-03-04T05:06:07.000000008Z", t},
      {"2025-03-04T05:06:07Z", FromCivil(2025, 3, 4, 5, 6, 7)},
      {"2025-03-04T06:06:07.5+01:00", FromCivil(2025, 3, 4, 5, 6, 7, 500000000)},
      {"", Time{}},
      {"yesterday", Time{}},
      {"2025-13-04T05:06:07Z", Time{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Unstamp(c.text), c.want);
  }
}

TEST(Stamp, TextOrderIsTimeOrder) {
  const Time base = FromCivil(2026, 1, 1);
  // The first pair needs the fixed nine digits: with zeros dropped, "00Z" would sort after
  // "00.000000001Z", since "." comes before "Z".
  const Time times[] = {base, base + kNanosecond, base + 999 * kMillisecond, base + kSecond,
                        base + 10 * kHour};
  for (size_t i = 1; i < std::size(times); ++i) EXPECT_LT(Stamp(times[i - 1]), Stamp(times[i]));
}

TEST(Stamp, StatementsBindAndReadTimes) {
  kesh::testing::TempDir dir;
  auto db = Db::Open(dir.Sub("t.db"));
  ASSERT_TRUE(db.has_value());
  const Time t = FromCivil(2026, 5, 1, 9, 30, 0, 123);
  auto st = (*db)->Prepare("SELECT ?, ?, 'garbage'");
  ASSERT_TRUE(st);
  st->BindAll(t, Time{});
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "2026-05-01T09:30:00.000000123Z");
  EXPECT_EQ(st->TimeAt(0), t);
  EXPECT_EQ(st->Text(1), "");
  EXPECT_TRUE(IsZero(st->TimeAt(1)));
  // The column holds text that Stamp never wrote, and reading it as a time still gives zero.
  EXPECT_TRUE(IsZero(st->TimeAt(2)));
}

}  // namespace
}  // namespace kesh::store
