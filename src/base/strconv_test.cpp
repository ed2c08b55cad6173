/*
 * Pins the conversions to exact bytes and exact error texts. Each table pairs an input with the
 * expected text or value, and its loop puts the row into SCOPED_TRACE so that a failure names the
 * row that caused it. Where a loop parses, it asserts that a value or an error is present before
 * reading it, since the other access would have nothing to read. Errors are matched by kind
 * through Is(), and selected inputs also check the full message. The tests share no state and can
 * run in any order.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesh {
namespace {

// Both fields are std::string rather than const char*, so a row can hold a NUL byte by giving its
// length, as the control-character row does.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, MatchesGo) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},             // U+1F600, a symbol
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},             // U+1FAE8, new in 15.0
      {"\xf0\x9f\xab\xa9", R"("\U0001fae9")"},                  // unassigned in 15.0
      {"e\xcc\x81", "\"e\xcc\x81\""},                           // combining mark kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                     // a real U+FFFD is printable
      {"\xc2\xa0", R"("\u00a0")"},                              // no-break space
      {"\xc2\xad", R"("\u00ad")"},                              // soft hyphen
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},                          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},                          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xcd\xb8", R"("\u0378")"},                              // unassigned
      {"\xee\x80\x80", R"("\ue000")"},                          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                  // language tag
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},                        // cut-short rune
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                    // surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                            // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},            // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
    // A non-empty start shows that AppendQuote adds to the string and does not overwrite it.
    std::string appended = "x=";
    AppendQuote(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.want);
  }
}

TEST(Quote, ToASCIIAndRune) {
  EXPECT_EQ(QuoteToASCII("\"Fran & Freddie's Diner \xe2\x98\xba\""),
            R"("\"Fran & Freddie's Diner \u263a\"")");
  // One input covers each escape length: a two-byte rune gives four hex digits, a four-byte rune
  // eight, the stray byte FF stays \xff, and the newline keeps its short form.
  EXPECT_EQ(QuoteToASCII("h\xc3\xa9\xf0\x9f\x98\x80\xff\n"), R"("h\u00e9\U0001f600\xff\n")");
  EXPECT_EQ(QuoteRune(U'\x263a'), "'\xe2\x98\xba'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  // Only the delimiter in use needs a backslash, so a double quote stays bare between single
  // quotes.
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  // A surrogate is no valid rune, so U+FFFD takes its place; that is printable and appears as its
  // three bytes EF BF BD.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

// Most values sit on a boundary: 7E and 7F, or A0 and A1, are neighbours with opposite answers.
TEST(Quote, IsPrint) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0x4E2D));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x10FFFF));
  EXPECT_TRUE(IsPrint(0x1F600));
}

TEST(Unquote, RoundTripsQuote) {
  const std::string samples[] = {"", "plain", "tab\tnl\n", "q\"b\\", "h\xc3\xa9",
                                 std::string("\x00\x7f", 2), "\xe2\x80\xa8\xf3\xa0\x80\x81"};
  for (const auto& s : samples) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back.has_value()) << Quote(s);
    EXPECT_EQ(*back, s);
  }
  // Between backquotes no escape is resolved, so the backslash and the n remain two characters,
  // but a carriage return is dropped.
  EXPECT_EQ(*Unquote("`a\\n\rb`"), "a\\nb");
  EXPECT_EQ(*Unquote(R"("\101\x41\u0041")"), "AAA");
  EXPECT_EQ(*Unquote("'\xe2\x98\xba'"), "\xe2\x98\xba");
  for (std::string_view bad : {"", "\"", "\"a", "'ab'", "''", R"("\q")", R"("\ud800")", "\"a\nb\"",
                               R"("a"b")", "`a`b`"}) {
    auto r = Unquote(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(Is(r.error(), kErrSyntax));
    // Unlike the number parsers, Unquote returns the bare text with no function name or quoted
    // input before it.
    EXPECT_EQ(r.error().text(), "invalid syntax");
  }
}

struct FloatCase {
  double f;
  char fmt;
  int prec;
  int bits;
  const char* want;
};

// The 'g' rows mark where the exponent form begins. With prec -1, 123456 (exponent 5) stays plain
// and 1e6 turns to 1e+06; 0.0001 stays plain and 0.00001 becomes 1e-05. A precision of 3 lowers
// the upper limit, so 100000 gives 1e+05. Exact ties round to even, 2.5 to 2 and 3.5 to 4, and a
// negative value that rounds to zero keeps its sign.
TEST(FormatFloat, MatchesGo) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {1, 'g', -1, 64, "1"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'g', -1, 64, "-0"},
      {0.1, 'g', -1, 64, "0.1"},
      {0.5, 'g', -1, 64, "0.5"},
      {123456, 'g', -1, 64, "123456"},
      {1e6, 'g', -1, 64, "1e+06"},
      {1234567, 'g', -1, 64, "1.234567e+06"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e100, 'g', -1, 64, "1e+100"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {1.7976931348623157e308, 'g', -1, 64, "1.7976931348623157e+308"},
      {2.0 / 3, 'g', -1, 64, "0.6666666666666666"},
      {1.0 / 3, 'g', 5, 64, "0.33333"},
      {100000, 'g', 3, 64, "1e+05"},
      {123456, 'g', 3, 64, "1.23e+05"},
      {0.000012345, 'g', 3, 64, "1.23e-05"},
      {1, 'g', 3, 64, "1"},
      {1.5, 'G', -1, 64, "1.5"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {-1.5, 'f', 1, 64, "-1.5"},
      {-0.001, 'f', 2, 64, "-0.00"},
      {12, 'f', 3, 64, "12.000"},
      {100, 'f', -1, 64, "100"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {1.5, 'e', -1, 64, "1.5e+00"},
      {0, 'e', -1, 64, "0e+00"},
      {123.456, 'e', 2, 64, "1.23e+02"},
      {1e300, 'e', 3, 64, "1.000e+300"},
      {1.5, 'E', -1, 64, "1.5E+00"},
      {0.1, 'g', -1, 32, "0.1"},
      {static_cast<double>(0.1f), 'g', -1, 64, "0.10000000149011612"},
      {16777216, 'g', -1, 32, "1.6777216e+07"},
      {std::nan(""), 'g', -1, 64, "NaN"},
      {inf, 'f', 2, 64, "+Inf"},
      {-inf, 'g', -1, 64, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.f << " " << c.fmt << " " << c.prec << " " << c.bits);
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want);
  }
}

TEST(ParseFloat, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    double want;
  };
  // The hexadecimal exponent is a power of two: 0x1.8p1 is 1.5 times 2, which is 3. A leading zero
  // does not mean octal here, so 007 is 7. The last row reads as 123.5 times 10 to the 12th.
  const Case cases[] = {
      {"1.5", 1.5},         {"-2", -2},           {"+3", 3},          {".5", 0.5},
      {"5.", 5},            {"1e3", 1000},        {"1E-2", 0.01},     {"1_000.5", 1000.5},
      {"0x1p-2", 0.25},     {"0x1.8p1", 3},       {"-0X_1P+4", -16},  {"1e-400", 0},
      {"007", 7},           {"1_23.50_0_0e+1_2", 1.235e14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  // Negative zero compares equal to zero, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_TRUE(std::isinf(*ParseFloat("+Infinity")));
  EXPECT_LT(*ParseFloat("-INF"), 0);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // The result is a double that holds the nearest float32, which differs from the double 0.1.
  EXPECT_EQ(*ParseFloat("0.1", 32), static_cast<double>(0.1f));
}

TEST(ParseFloat, Errors) {
  // An underscore needs a digit or base prefix before it and a digit after it, a hexadecimal form
  // needs its p exponent, and nan takes no sign. Blanks are not trimmed.
  for (const char* bad : {"", "abc", "1e", "1e+", "0x1", "0x", "1__0", "_1", "1_", "-_1", "+nan",
                          "infinity!", "infin", "1.2.3", "--1", " 1", "1 ", "1e1.5", "."}) {
    SCOPED_TRACE(bad);
    auto r = ParseFloat(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrSyntax));
  }
  EXPECT_EQ(ParseFloat("abc").error().text(), R"(strconv.ParseFloat: parsing "abc": invalid syntax)");
  auto big = ParseFloat("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), kErrRange));
  EXPECT_EQ(big.error().text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_TRUE(Is(ParseFloat("-0x1p2000").error(), kErrRange));
  // 3.5e38 fits a double but exceeds the largest float32, about 3.4e38, so the bit size alone
  // causes the error.
  EXPECT_TRUE(Is(ParseFloat("3.5e38", 32).error(), kErrRange));
}

TEST(ParseInt, MatchesGo) {
  struct Case {
    const char* in;
    int base;
    int bits;
    int64_t want;
  };
  // Base 0 reads the prefix, and a bare leading zero means octal: 017 is 1 times 8 plus 7, or 15.
  const Case ok[] = {
      {"123", 10, 64, 123},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max()},
      {"+7", 10, 64, 7},
      {"0x1f", 0, 64, 31},
      {"0b101", 0, 64, 5},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0", 0, 64, 0},
      {"1_000", 0, 64, 1000},
      {"-0x_1F", 0, 64, -31},
      {"ff", 16, 64, 255},
      {"Z", 36, 64, 35},
      {"-128", 10, 8, -128},
      {"127", 10, 8, 127},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
  // The kind is held by pointer, which stays valid because the sentinels are namespace-scope
  // constants.
  struct Bad {
    const char* in;
    int base;
    int bits;
    const Sentinel* kind;
  };
  // The same text can pass or fail by base: 1_000 is valid in base 0 but not in base 10, and 08
  // fails in base 0 because 8 is no octal digit.
  const Bad bad[] = {
      {"", 10, 64, &kErrSyntax},     {"12a", 10, 64, &kErrSyntax},  {"1_000", 10, 64, &kErrSyntax},
      {"_1", 0, 64, &kErrSyntax},    {"1__0", 0, 64, &kErrSyntax},  {"08", 0, 64, &kErrSyntax},
      {"-", 10, 64, &kErrSyntax},    {"128", 10, 8, &kErrRange},    {"-129", 10, 8, &kErrRange},
      {"9223372036854775808", 10, 64, &kErrRange},
      {"-9223372036854775809", 10, 64, &kErrRange},
      {"99999999999999999999999", 10, 64, &kErrRange},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.kind)) << r.error().text();
  }
  EXPECT_EQ(ParseInt("9223372036854775808", 10).error().text(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  EXPECT_EQ(ParseInt("", 10).error().text(), R"(strconv.ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(ParseInt("1", 1).error().text(), R"(strconv.ParseInt: parsing "1": invalid base 1)");
  EXPECT_EQ(ParseInt("1", 10, 65).error().text(),
            R"(strconv.ParseInt: parsing "1": invalid bit size 65)");
  EXPECT_EQ(Atoi("x1").error().text(), R"(strconv.Atoi: parsing "x1": invalid syntax)");
  EXPECT_EQ(*Atoi("-42"), -42);
  EXPECT_EQ(*ParseUint("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // ParseUint takes no sign at all, so a minus is a syntax error and not a range error.
  EXPECT_EQ(ParseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_TRUE(Is(ParseUint("18446744073709551616").error(), kErrRange));
}

TEST(ParseBool, GoWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case such as tRUE and surrounding blanks are refused; only the listed spellings count.
  for (const char* bad : {"", "yes", "tRUE", " true"}) {
    ASSERT_FALSE(ParseBool(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseBool("yes").error().text(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(FormatInt, Bases) {
  EXPECT_EQ(Itoa(0), "0");
  // The smallest int64 is written as a subtraction because 9223372036854775808 does not fit an
  // int64 literal before the minus applies.
  EXPECT_EQ(Itoa(-9223372036854775807 - 1), "-9223372036854775808");
  EXPECT_EQ(FormatInt(255, 16), "ff");
  // A negative number is a minus sign and its magnitude in the base, not its two's complement
  // bits.
  EXPECT_EQ(FormatInt(-255, 2), "-11111111");
  EXPECT_EQ(FormatInt(35, 36), "z");
  EXPECT_EQ(FormatUint(18446744073709551615ULL, 16), "ffffffffffffffff");
}

}  // namespace
}  // namespace kesh
