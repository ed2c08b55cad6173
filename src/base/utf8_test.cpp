/*
 * Checks the UTF-8 helpers against hand-written byte sequences, with the weight on malformed
 * input: stray continuation bytes, sequences cut short, overlong forms, surrogates and values past
 * the last rune. Decoding and cutting use tables whose rows are traced by their printed bytes. The
 * remaining tests state each expectation directly, so that the per-byte and per-run replacement
 * rules can be compared side by side.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(Utf8, DecodeRuneFollowsGo) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // A real U+FFFD in the input decodes with size 3, while an invalid byte gives the same rune with
  // size 1; the size is what tells them apart. F4 8F BF BF is the highest valid sequence, and F4
  // 90 80 80 lies just past it.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe6\x97\xa5", 0x65E5, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc3", kRuneError, 1},
      {"\xe6\x97", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
  EXPECT_EQ(DecodeLastRune("a\xe6\x97\xa5").rune, 0x65E5u);
  EXPECT_EQ(DecodeLastRune("a\xe6\x97\xa5").size, 3);
  // Two continuation bytes after "a" belong to no rune, so only the last one is taken.
  EXPECT_EQ(DecodeLastRune("a\x97\xa5").size, 1);
  EXPECT_EQ(DecodeLastRune("\xe6\x97").rune, kRuneError);
}

TEST(Utf8, EncodeRune) {
  char buf[4];
  // EncodeRune runs as an argument, so buf is filled before the string constructor copies from it.
  EXPECT_EQ(std::string(buf, EncodeRune('a', buf)), "a");
  EXPECT_EQ(std::string(buf, EncodeRune(0xE9, buf)), "\xc3\xa9");
  EXPECT_EQ(std::string(buf, EncodeRune(0x1F600, buf)), "\xf0\x9f\x98\x80");
  // A surrogate and a value one past the maximum are both written as U+FFFD, while RuneLen reports
  // -1 for a surrogate.
  EXPECT_EQ(std::string(buf, EncodeRune(0xD800, buf)), "\xef\xbf\xbd");
  EXPECT_EQ(std::string(buf, EncodeRune(0x110000, buf)), "\xef\xbf\xbd");
  EXPECT_EQ(RuneLen(0x10FFFF), 4);
  EXPECT_EQ(RuneLen(0xDFFF), -1);
}

TEST(Utf8, CountValidAndReplace) {
  EXPECT_EQ(RuneCount(""), 0u);
  // The text has 29 bytes: one two-byte and two three-byte runes account for the 5 bytes above the
  // count of 24.
  EXPECT_EQ(RuneCount("h\xc3\xa9llo, \xe4\xb8\x96\xe7\x95\x8c and more ascii"), 24u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // A three-byte rune missing its last byte counts as two invalid bytes, not as one rune.
  EXPECT_EQ(RuneCount("\xe6\x97"), 2u);
  EXPECT_TRUE(ValidUTF8("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(ValidUTF8("\xf0\x9f\x98\x80"));
  // The first eight bytes pass the ASCII block check, so the fault has to be found after it.
  EXPECT_FALSE(ValidUTF8("abcdefgh\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xe6\x97"));

  // One U+FFFD per invalid byte, as the JSON writer writes it.
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ToValidUTF8("\xe6\x97"), "\xef\xbf\xbd\xef\xbf\xbd");
  // The valid two-byte rune is kept, and the surrogate's three bytes give three replacements.
  EXPECT_EQ(ToValidUTF8("0123456789\xc3\xa9\xed\xa0\x80z"),
            "0123456789\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  std::string valid = "already valid \xe6\x97\xa5";
  EXPECT_EQ(ToValidUTF8(valid), valid);
  // One replacement per run.
  EXPECT_EQ(ReplaceInvalidRuns("a\xff\xfe" "b\xe6\x97", "?"), "a?b?");
  EXPECT_EQ(ReplaceInvalidRuns("ok", "?"), "ok");
}

TEST(Utf8, CutAtBytesKeepsRunesWhole) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本
  // The literal is split after "\xff" because a hex escape takes in every hex digit that follows,
  // and "b" is one. The last row keeps a lone lead byte: its sequence is broken in the full string
  // too, so the cut splits no valid rune.
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"h\xc3\xa9llo", 2, "h"},
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {nihon, 0, ""},
      {nihon, 2, ""},
      {nihon, 3, "\xe6\x97\xa5"},
      {nihon, 5, "\xe6\x97\xa5"},
      {nihon, 6, nihon},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"a\xff" "b", 2, "a\xff"},      // invalid bytes are one-byte runes
      {"\xe6\x97" "b", 1, "\xe6"},    // a cut-short rune is no rune to keep whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " " + std::to_string(c.n));
    // The result is a view into c.in, which outlives the comparison.
    EXPECT_EQ(CutAtBytes(c.in, c.n), c.want);
  }
}

TEST(Utf8, ByteCutAsJSON) {
  const std::string nihon = "\xe6\x97\xa5\xe6\x9c\xac";
  // The cut leaves one byte of the second rune at 4 and two at 5, and each becomes its own U+FFFD.
  // CutAtBytes would drop those bytes instead.
  EXPECT_EQ(ByteCutAsJSON(nihon, 4), "\xe6\x97\xa5\xef\xbf\xbd");
  EXPECT_EQ(ByteCutAsJSON(nihon, 5), "\xe6\x97\xa5\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ByteCutAsJSON(nihon, 6), nihon);
  EXPECT_EQ(ByteCutAsJSON(nihon, 100), nihon);
  EXPECT_EQ(ByteCutAsJSON("ab", 1), "a");
}

}  // namespace
}  // namespace kesh
