#include "base/text/normalize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh {
namespace {

std::string FromHex(std::string_view col) {
  std::string out;
  for (const std::string& cp : Fields(col)) AppendRune(out, static_cast<char32_t>(std::stoul(cp, nullptr, 16)));
  return out;
}

TEST(NormalizeNFKC, RealCases) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii unchanged", "T-12 fixed.", "T-12 fixed."},
      {"ligature", "ﬁle", "file"},
      {"fullwidth", "Ｔ－１２", "T-12"},
      {"composed stays", "caf\u00E9", "caf\u00E9"},
      {"e and acute compose", "cafe\u0301", "caf\u00E9"},
      {"angstrom sign is a canonical singleton", "\u212B", "\u00C5"},
      {"ohm sign", "\u2126", "\u03A9"},
      {"squared katakana", "\u3300", "\u30A2\u30D1\u30FC\u30C8"},
      {"vulgar fraction", "\u00BD", "1\u20442"},
      {"superscript", "x\u00B2", "x2"},
      {"no-break space", "a\u00A0b", "a b"},
      {"Hangul jamo compose to LV", "\u1100\u1161", "\uAC00"},
      {"Hangul LV and T compose to LVT", "\uAC00\u11A8", "\uAC01"},
      {"Hangul syllable stays", "\uD7A3", "\uD7A3"},
      {"composition exclusion: devanagari qa stays apart", "\u0958", "\u0915\u093C"},
      {"composition exclusion: a non-starter decomposition", "\u0344", "\u0308\u0301"},
      {"singleton: greek alpha oxia", "\u1F71", "\u03AC"},
      {"marks reordered then composed", "a\u0323\u0302", "\u1EAD"},
      {"marks given out of order", "a\u0302\u0323", "\u1EAD"},
      {"a blocked mark stays apart", "a\u0301\u0301", "\u00E1\u0301"},
      {"long s with dot above", "\u1E9B\u0323", "\u1E69"},
      {"invalid byte", std::string("a\xFF") + "b", "a\uFFFDb"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeNFKC(c.in), c.want) << c.name;
}

TEST(NormalizeNFKC, ASliceOfTheConformanceFile) {
  std::ifstream in(std::string(KESH_BASE_TESTDATA) + "/nfkc_slice.txt");
  ASSERT_TRUE(in) << "nfkc_slice.txt";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::string_view data = Cut(line, "#").before;
    if (TrimSpace(data).empty() || line.starts_with("@")) continue;
    std::vector<std::string> cols = Split(data, ";");
    ASSERT_GE(cols.size(), 5u) << line;
    std::string nfkc = FromHex(cols[3]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(NormalizeNFKC(FromHex(cols[i])), nfkc) << line << " column " << i + 1;
    ++checked;
  }
  EXPECT_GT(checked, 400);
}

TEST(IsFormatChar, CategoryCf) {
  for (char32_t r : {U'\u00AD', U'\u200B', U'\u200D', U'\u202E', U'\u2066', U'\uFEFF', U'\U000E0001'})
    EXPECT_TRUE(IsFormatChar(r)) << std::hex << static_cast<uint32_t>(r);
  for (char32_t r : {U'a', U' ', U'\n', U'\u00AC', U'\u0301', U'\u2028', U'\u00E9', U'\U0001F600'})
    EXPECT_FALSE(IsFormatChar(r)) << std::hex << static_cast<uint32_t>(r);
}

}  // namespace
}  // namespace kesh
