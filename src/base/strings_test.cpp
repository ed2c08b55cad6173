#include "base/strings.h"
#include "base/strconv.h"
#include "base/unicode_class.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(Strings, TrimSpaceUsesGoWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                       // U+00A0, U+3000
      {"\xc2\x85x\xe2\x80\xa8\xe2\x80\xa9", "x"},           // U+0085, U+2028, U+2029
      {"\xe1\x9a\x80\xe2\x80\x8a" "x\xe2\x80\xaf\xe2\x81\x9f", "x"},  // U+1680 U+200A U+202F U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},     // U+200B is no space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                   // nor is the BOM
      {" \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Strings, IsLetterAndIsDigitFollowGo) {
  struct Case {
    char32_t r;
    bool letter, digit;
  };
  const Case cases[] = {
      {U'a', true, false},     {U'Z', true, false},     {U'_', false, false},   {U'-', false, false},
      {U'7', false, true},     {U'@', false, false},    {U'\u00e9', true, false}, {U'\u00b5', true, false},
      {U'\u00b2', false, false}, {U'\u0663', false, true}, {U'\u4e2d', true, false}, {U'\u3000', false, false},
      {U'\u2160', false, false}, {U'\U0001D7CE', false, true}, {U'\U00020000', true, false},
      {U'\U0001F600', false, false}, {U'\u02c6', true, false}, {U'\u0301', false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsDigit(c.r), c.digit);
  }
}

TEST(Strings, IsUpperIsPunctAndIsSymbolFollowGo) {
  struct Case {
    char32_t r;
    bool upper, punct, symbol;
  };
  const Case cases[] = {
      {U'A', true, false, false},        {U'z', false, false, false},       {U'!', false, true, false},
      {U'_', false, true, false},        {U'-', false, true, false},        {U'+', false, false, true},
      {U'$', false, false, true},        {U'^', false, false, true},        {U'`', false, false, true},
      {U'7', false, false, false},       {U' ', false, false, false},       {U'\u00c9', true, false, false},
      {U'\u00ab', false, true, false},   {U'\u00bb', false, true, false},   {U'\u00b7', false, true, false},
      {U'\u00a9', false, false, true},   {U'\u01c5', false, false, false},  {U'\u0394', true, false, false},
      {U'\u03b4', false, false, false},  {U'\u0416', true, false, false},   {U'\u2019', false, true, false},
      {U'\u201e', false, true, false},   {U'\u20ac', false, false, true},   {U'\U0001F600', false, false, true},
      {U'\U0001D400', true, false, false}, {U'\U00010100', false, true, false}, {U'\u3002', false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsPunct(c.r), c.punct);
    EXPECT_EQ(IsSymbol(c.r), c.symbol);
  }
}

TEST(Strings, Fields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Fields("  a b\tc\xc2\xa0" "d\n\xe3\x80\x80" "e  "), (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Fields("one"), V{"one"});
  EXPECT_EQ(Fields("x\xe2\x80\x8by"), V{"x\xe2\x80\x8by"});
}

TEST(Strings, EqualFoldMatchesGo) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"abc", "ABC", true},
      {"abc", "abd", false},
      {"a", "ab", false},
      {"", "", true},
      {"\xcf\x83", "\xce\xa3", true},          // σ Σ
      {"\xcf\x82", "\xce\xa3", true},          // final ς Σ
      {"\xcf\x82", "\xcf\x83", true},
      {"k", "\xe2\x84\xaa", true},             // Kelvin sign
      {"s", "\xc5\xbf", true},                 // long s
      {"\xc3\x9f", "\xe1\xba\x9e", true},      // ß ẞ
      {"\xc3\x9f", "ss", false},
      {"\xc4\xb0", "i", false},                // İ is its own orbit
      {"\xc4\xb1", "I", false},                // so is ı
      {"\xc7\x85", "\xc7\x86", true},          // ǅ ǆ
      {"\xc7\x84", "\xc7\x85", true},          // Ǆ ǅ
      {"\xc2\xb5", "\xce\x9c", true},          // micro sign, capital mu
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbf\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2",
       true},                                  // Привет пРИВЕТ
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"\xc3\xa9", "e", false},
      {"\xff", "\xfe", true},                  // both read as U+FFFD in Go
      {"@", "`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(Strings, CaseMapping) {
  EXPECT_EQ(ToLower("H\xc3\x89LLO \xce\xa3 World"), "h\xc3\xa9llo \xcf\x83 world");
  EXPECT_EQ(ToUpper("stra\xc3\x9f" "e"), "STRA\xc3\x9f" "E");  // ß has no simple upper case
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");                           // İ
  EXPECT_EQ(ToUpper("\xc4\xb1"), "I");                           // ı
  EXPECT_EQ(ToUpper("\xc7\x86"), "\xc7\x84");                    // ǆ → Ǆ
  EXPECT_EQ(ToLower("\xc7\x85"), "\xc7\x86");                    // ǅ → ǆ
  EXPECT_EQ(ToLower("\xe2\x84\xaa"), "k");                       // Kelvin
  EXPECT_EQ(ToUpper("\xd0\xbf\xd1\x80\xd0\xb8"), "\xd0\x9f\xd0\xa0\xd0\x98");
  EXPECT_EQ(ToUpper("\xc4\x81\xc4\x83"), "\xc4\x80\xc4\x82");    // alternating Latin Extended-A
  EXPECT_EQ(ToLower("\xf0\x90\x90\x80"), "\xf0\x90\x90\xa8");    // Deseret
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(ToLower("plain"), "plain");
  EXPECT_EQ(ToLower("/Docs/REPORT.Md"), "/docs/report.md");
  EXPECT_EQ(SimpleFold('A'), U'a');
  EXPECT_EQ(SimpleFold('a'), U'A');
  EXPECT_EQ(SimpleFold('K'), U'k');
  EXPECT_EQ(SimpleFold('k'), U'\x212A');
  EXPECT_EQ(SimpleFold(0x212A), U'K');
  EXPECT_EQ(SimpleFold('1'), U'1');
  EXPECT_EQ(SimpleFold(-1u), -1u);
}

TEST(Strings, JoinAndPutsAndBeforeTheLastOnly) {
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{{}, ""},
                                         {{"a"}, "a"},
                                         {{"a", "b"}, "a and b"},
                                         {{"a", "b", "c"}, "a, b and c"},
                                         {{"", "b"}, " and b"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinAnd(c.parts), c.want);
  }
}

TEST(Strings, SplitJoinReplaceCut) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("abc", ""), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("", ""), V{});
  EXPECT_EQ(Split("a\xc3\xa9", ""), (V{"a", "\xc3\xa9"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 2), (V{"a", "b,c"}));
  EXPECT_EQ(SplitN("a,b,c", ",", 0), V{});
  EXPECT_EQ(SplitN("a,b,c", ",", -1), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitN("abc", "", 2), (V{"a", "bc"}));
  EXPECT_EQ(Join(V{"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join(V{}, ","), "");
  EXPECT_EQ(Join({"x", "y"}, "-"), "x-y");
  EXPECT_EQ(ReplaceAll("oink oink oink", "k", "ky"), "oinky oinky oinky");
  EXPECT_EQ(ReplaceAll("oink oink oink", "oink", "moo"), "moo moo moo");
  EXPECT_EQ(ReplaceAll("ab", "", "-"), "-a-b-");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  auto [before, after, found] = Cut("key=value=x", "=");
  EXPECT_EQ(before, "key");
  EXPECT_EQ(after, "value=x");
  EXPECT_TRUE(found);
  auto miss = Cut("novalue", "=");
  EXPECT_EQ(miss.before, "novalue");
  EXPECT_EQ(miss.after, "");
  EXPECT_FALSE(miss.found);
}

TEST(Strings, IsLowerHexTakesOnlyDigitsAndLowerCaseAToF) {
  const struct {
    std::string_view s;
    bool want;
  } cases[] = {
      {"", true},
      {"0123456789abcdef", true},
      {"deadbeef", true},
      {"DEADBEEF", false},
      {"abcdeg", false},
      {"12 34", false},
      {"0x1f", false},
      {"/", false},  // one below '0'
      {":", false},  // one above '9'
      {"`", false},  // one below 'a'
      {std::string_view("ab\0c", 4), false},
      {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.s));
    EXPECT_EQ(IsLowerHex(c.s), c.want);
  }
}

TEST(Strings, SmallHelpers) {
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(TrimSuffix("file.go", ".go"), "file");
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  EXPECT_EQ(Trim("\xc2\xa1\xc2\xa1hi!", "!\xc2\xa1"), "hi");
  EXPECT_EQ(TrimLeft("  hi ", " "), "hi ");
  EXPECT_EQ(TrimRight("  hi ", " "), "  hi");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_TRUE(Contains("seafood", "foo"));
  EXPECT_TRUE(Contains("seafood", ""));
  EXPECT_FALSE(Contains("seafood", "bar"));
  EXPECT_TRUE(ContainsRune("a\xc3\xa9", 0xE9));
  EXPECT_TRUE(ContainsRune("a\xff", 0xFFFD));
  EXPECT_FALSE(ContainsRune("abc", 0xD800));
  EXPECT_TRUE(ContainsAny("failure", "ui"));
  EXPECT_FALSE(ContainsAny("foo", ""));
  EXPECT_EQ(Index("chicken", "ken"), 4);
  EXPECT_EQ(Index("chicken", "dmr"), -1);
  EXPECT_EQ(LastIndex("go gopher", "go"), 3);
  EXPECT_EQ(Count("cheese", "e"), 3u);
  EXPECT_EQ(Count("five", ""), 5u);
}

}  // namespace
}  // namespace kesh
