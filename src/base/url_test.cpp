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
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->has_user, c.user);
  }
  EXPECT_EQ(ParseURL("https://me@host:1/p")->authority, "me@host:1");
}

}  // namespace
}  // namespace kesh
