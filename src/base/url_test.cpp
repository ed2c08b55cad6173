/*
 * Pins down the URL splitter, the two escaping modes and the form encoder with literal inputs and
 * expected outputs. The first two tests walk tables and name the current input in a trace, so a
 * failure shows which row broke. The form test checks encoding and parsing with separate inputs,
 * including ones that must be refused.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(URL, SplitsSchemeHostAndDecodedPath) {
  struct Case {
    const char* raw;
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
    bool user;
  };
  const Case cases[] = {
      {"https://github.com/a/b/pull/1", true, "https", "github.com", "/a/b/pull/1", false},
      {"HTTPS://GitHub.com/A", true, "https", "GitHub.com", "/A", false},
      {"https://host:8443/g/-/x?q=1#frag", true, "https", "host:8443", "/g/-/x", false},
      {"https://me:pw@host/p", true, "https", "host", "/p", true},
      {"https://@host/p", true, "https", "host", "/p", true},
      {"https://host", true, "https", "host", "", false},
      {"https://host/a%20b%2Fc", true, "https", "host", "/a b/c", false},
      {"https://[::1]:80/x", true, "https", "[::1]:80", "/x", false},
      {"https://host:/x", true, "https", "host:", "/x", false},
      {"https://host/a%2", false, "", "", "", false},
      {"https://host/a%zz", false, "", "", "", false},
      {"https://host:8x/a", false, "", "", "", false},
      {"https://host/a\tb", false, "", "", "", false},
      {"https://host/a\x7f", false, "", "", "", false},
      {"github.com/a/b", false, "", "", "", false},
      {"mailto:a@b.c", false, "", "", "", false},
      {"://host/a", false, "", "", "", false},
      {"1http://host/a", false, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::optional<ParsedURL> u = ParseURL(c.raw);
    // ASSERT leaves the test on a mismatch, so the dereferences below run only when u holds a
    // value.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_user, c.user);
  }
  // The authority keeps the user-info that host leaves out.
  EXPECT_EQ(ParseURL("https://me@host:1/p")->authority, "me@host:1");
}

TEST(URL, EscapesAndUnescapesAsGoDoes) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  // The last row covers bytes above 0x7F, escaped one by one, and a bare "%", which must become
  // "%25" to survive the way back.
  const Case cases[] = {
      {"a b/c?d;e,f", "a%20b%2Fc%3Fd%3Be%2Cf", "a+b%2Fc%3Fd%3Be%2Cf"},
      {"x:y@z$&+=", "x:y@z$&+=", "x%3Ay%40z%24%26%2B%3D"},
      {"~-_.AZaz09", "~-_.AZaz09", "~-_.AZaz09"},
      {"\xc3\xa9%", "%C3%A9%25", "%C3%A9%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathUnescape(c.path), std::optional<std::string>(c.in));
    EXPECT_EQ(QueryUnescape(c.query), std::optional<std::string>(c.in));
  }
  // The same input through both decoders: "+" stays in a path and turns into a blank in a query.
  EXPECT_EQ(PathUnescape("a%2Fb+c"), std::optional<std::string>("a/b+c"));
  EXPECT_EQ(QueryUnescape("a%2Fb+c"), std::optional<std::string>("a/b c"));
  // Covers an escape cut off after no digit or one digit, and a non-hex character in the first
  // position.
  for (const char* bad : {"%", "%4", "a%zz", "%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathUnescape(bad));
    EXPECT_FALSE(QueryUnescape(bad));
  }
}

TEST(URL, FormsEncodeSortedAndParseBack) {
  // The two "b" pairs keep their given order, 2 before 1, which a sort that is not stable could
  // swap.
  EXPECT_EQ(EncodeForm({{"b", "2"}, {"a", "x y"}, {"b", "1"}, {"c&d", "=/"}}),
            "a=x+y&b=2&b=1&c%26d=%3D%2F");
  EXPECT_EQ(EncodeForm({}), "");
  // "b=" and "c" both give an empty value, and the empty piece between the two "&" adds no pair.
  const std::optional<QueryParams> q = ParseQuery("a=1&b=&c&&d=x+y%21");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QueryParams{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y!"}}));
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
  EXPECT_FALSE(ParseQuery("a=%zz"));
}

}  // namespace
}  // namespace kesh
