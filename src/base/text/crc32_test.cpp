#include "base/text/crc32.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(Crc32, KnownVectors) {
  struct Case {
    std::string_view in;
    uint32_t want;
  };
  // The check value of CRC-32/ISO-HDLC and zlib's answers.
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string_view("\xff\x00\x80", 3), 0xAC616EDFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Crc32(c.in), c.want);
  }
  static_assert(Crc32("123456789") == 0xCBF43926u);
}

}  // namespace
}  // namespace kesh
