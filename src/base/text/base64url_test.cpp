#include "base/text/base64url.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(Base64URL, EncodesWithoutPaddingAndDecodesBack) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff\xbf", "-_-_"},
      {R"({"alg":"RS256","typ":"JWT"})", "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    ASSERT_EQ(Base64URLDecode(c.text), c.bytes);
  }
}

TEST(Base64URL, RefusesWhatNoEncodingGives) {
  for (const char* bad : {"Zg==", "Z", "Zm9v+", "Zm/v", "Zh"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64URLDecode(bad));
  }
}

}  // namespace
}  // namespace kesh
