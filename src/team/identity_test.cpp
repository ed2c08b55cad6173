#include "team/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::team {
namespace {

TEST(TeamIdentity, BuildStampIsTheCommitOrUnknown) {
  EXPECT_EQ(buildStampOf(buildinfo::Resolve("v1", "", "", nullptr)), "unknown");
  buildinfo::Stamp stamp;
  EXPECT_EQ(buildStampOf(stamp), "unknown");
  stamp.commit = "0123abcd";
  EXPECT_EQ(buildStampOf(stamp), "0123abcd");
  EXPECT_FALSE(BuildStamp().empty());
}

TEST(TeamIdentity, IdempotencyKeysAreFreshHex) {
  const std::string a = newIdempotencyKey();
  const std::string b = newIdempotencyKey();
  EXPECT_NE(a, b);
  for (const std::string& k : {a, b}) {
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
  EXPECT_EQ(newIdempotencyKey([](uint8_t*, size_t) { return false; }), "");
}

}  // namespace
}  // namespace kesh::team
