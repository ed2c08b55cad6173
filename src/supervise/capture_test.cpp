#include "supervise/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::supervise {
namespace {

TEST(CappedWriter, KeepsLeadingBytesAndMarksTheCut) {
  struct Case {
    const char* name;
    int64_t max;
    std::vector<std::string> writes;
    std::string want;
    bool cut;
  };
  const Case cases[] = {
      {"no cap", 0, {"abc", "defghijklmnop"}, "abcdefghijklmnop", false},
      {"negative cap", -1, {"abc"}, "abc", false},
      {"exact fit", 6, {"abc", "def"}, "abcdef", false},
      {"split write", 10, {"abc", "defghij", "kl"}, "abcdefghij", true},
      {"full then more", 3, {"abc", "d"}, "abc", true},
      {"empty write when full", 3, {"abc", ""}, "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedWriter w(c.max);
    for (const std::string& s : c.writes) w.Write(s);
    EXPECT_EQ(w.bytes(), c.want);
    EXPECT_EQ(w.cut(), c.cut);
  }
}

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

TEST(HeadTailWriter, KeepsHeadTailAndCountsWhatWasOmitted) {
  const std::string all = Pattern(100000);
  const std::string want = all.substr(0, 32768) + "\n... omitting 34464 bytes ...\n" +
                           all.substr(100000 - 32768);
  // The same stream written in pieces of different sizes, so the ring wraps
  // at every offset pattern.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{40000}, size_t{100000}}) {
    SCOPED_TRACE(piece);
    HeadTailWriter w;
    for (size_t off = 0; off < all.size(); off += piece) w.Write(std::string_view(all).substr(off, piece));
    EXPECT_EQ(w.dropped(), 34464u);
    EXPECT_EQ(w.Bytes(), want);
  }
}

TEST(HeadTailWriter, ShortStreamsAreKeptWhole) {
  const std::string all = Pattern(65536);
  HeadTailWriter w;
  w.Write(std::string_view(all).substr(0, 50000));
  w.Write(std::string_view(all).substr(50000));
  EXPECT_EQ(w.dropped(), 0u);
  EXPECT_EQ(w.Bytes(), all);
  HeadTailWriter one;
  one.Write("x");
  EXPECT_EQ(one.Bytes(), "x");
}

}  // namespace
}  // namespace kesh::supervise
