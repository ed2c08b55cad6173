#include "work/core/stamp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kesh::work {
namespace {

// A reader keeps the last two exact stamps; a third evicts the older, and
// every other text is read afresh. Each read must match unstamp's.
TEST(StampReader, ReadsAsUnstampThroughItsKeptStamps) {
  const Time t0 = FromCivil(2026, 6, 1, 9, 0);
  const std::string a = stamp(t0), b = stamp(t0 + kHour), c = stamp(t0 + 2 * kHour);
  const std::vector<std::string> texts = {
      a,
      a,
      b,
      a,
      c,
      b,
      a,
      c,
      c,
      "",                                // no time, not the zero time
      "2026-06-01T09:00:00Z",            // no fraction
      "2026-06-01T11:00:00.5+02:00",     // a fraction and an offset
      "2026-02-30T09:00:00.000000000Z",  // the exact width, no such day
      "not a time at all, thirty chs.",  // the exact width, no time
      a,
  };
  stampReader r;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto want = unstamp(text);
    const std::optional<Time> got = r.read(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want);
    }
    EXPECT_EQ(r.orZero(text), want ? *want : Time{});
  }
}

}  // namespace
}  // namespace kesh::work
