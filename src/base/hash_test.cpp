/*
 * Pins the hash and hex helpers to fixed values, so a changed algorithm, digit order or letter
 * case shows up. Streaming hashers are compared with the one-shot functions on the same bytes cut
 * into pieces.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(Hash, Fnv1a64KnownVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64(""), 14695981039346656037ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  Fnv1a64Hasher h;
  h.Update("foo").Update("bar");
  EXPECT_EQ(h.Sum(), Fnv1a64("foobar"));
  h.Reset();
  EXPECT_EQ(h.Sum(), Fnv1a64(""));
  // Bytes above 0x7f hash as unsigned values.
  EXPECT_EQ(Fnv1a64("\xff"), (kFnv64Offset ^ 0xffULL) * kFnv64Prime);
}

TEST(Hash, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Digest d = Sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  Sha256Hasher h;
  // An empty piece in the middle must not alter the digest.
  h.Update("a").Update("").Update("bc");
  EXPECT_EQ(h.FinalHex(), Sha256Hex("abc"));
  // Final starts over.
  EXPECT_EQ(h.FinalHex(), Sha256Hex(""));
  // Moving hands over the context and leaves h with a null one, so only moved is used from here
  // on.
  Sha256Hasher moved = std::move(h);
  moved.Update("abc");
  EXPECT_EQ(moved.Final(), Sha256("abc"));
}

TEST(Hash, ShortHashIsTheLowerHexOfTheFnvSumCut) {
  struct Case {
    std::string_view in;
    int n;
    std::string_view want;
  };
  // Counts are clamped to 0..16: -3 gives no digits and 40 gives all sixteen. For 12, the hash is
  // shifted right by 4 * (16 - 12) = 16 bits, dropping the last four digits, ec8c.
  const Case cases[] = {
      {"", 16, "cbf29ce484222325"}, {"a", 12, "af63dc4c8601"}, {"foobar", 16, "85944171f73967e8"},
      {"a", 0, ""},                 {"a", -3, ""},             {"a", 40, "af63dc4c8601ec8c"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortHash(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Hash, Hex) {
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  std::string out;
  ASSERT_TRUE(HexDecode("000fF0ff", &out));
  EXPECT_EQ(out, std::string("\x00\x0f\xf0\xff", 4));
  EXPECT_FALSE(HexDecode("abc", &out));
  EXPECT_FALSE(HexDecode("zz", &out));
  ASSERT_TRUE(HexDecode("", &out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kesh
