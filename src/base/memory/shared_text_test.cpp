#include "base/memory/shared_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_record.h"

namespace kesh {
namespace {

// The same row with its sentences as shared texts and as plain strings: the
// two must write and read the same bytes.
struct Shared {
  std::string id;
  SharedText why;
  SharedText fix;
};
KESH_JSON_RECORD(Shared, KESH_F(id, "id"), KESH_F(why, "why"), KESH_F(fix, "fix", json::kOmitEmpty));

struct Plain {
  std::string id;
  std::string why;
  std::string fix;
};
KESH_JSON_RECORD(Plain, KESH_F(id, "id"), KESH_F(why, "why"), KESH_F(fix, "fix", json::kOmitEmpty));

TEST(SharedText, WritesAndReadsAsAString) {
  struct Case {
    std::string why, fix;
  };
  const Case cases[] = {{"", ""}, {"its session is working", ""}, {"", "name it — \"x\"\n"}, {"a", "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + "|" + c.fix);
    const std::string want = json::Encode(Plain{"r1", c.why, c.fix}).value();
    EXPECT_EQ(json::Encode(Shared{"r1", c.why, c.fix}).value(), want);
    Result<Shared> back = json::Decode<Shared>(want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->why, c.why);
    EXPECT_EQ(back->fix, c.fix);
    EXPECT_EQ(back->fix.empty(), c.fix.empty());
  }
  // Null leaves the text as it was, as for a string; a number is refused
  // with the string's own words.
  Result<Shared> null = json::Decode<Shared>(R"({"id":"r","why":null})");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->why.empty());
  Result<Shared> wrong = json::Decode<Shared>(R"({"why":5})");
  Result<Plain> plain = json::Decode<Plain>(R"({"why":5})");
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(plain);
  EXPECT_EQ(wrong.error().text().substr(0, 40), plain.error().text().substr(0, 40));
}

TEST(SharedText, CopiesHoldOneText) {
  const SharedText a("this session names no agent");
  SharedText b = a;
  EXPECT_EQ(a.data(), b.data()) << "a copy points at the same text";
  EXPECT_EQ(b, "this session names no agent");
  EXPECT_EQ(b, std::string("this session names no agent"));
  EXPECT_EQ(SharedText(std::string("this session names no agent")), a) << "equal texts compare equal apart";
  b = "other";
  EXPECT_EQ(a, "this session names no agent");
  EXPECT_NE(a, b);
  EXPECT_EQ("and " + b, "and other");
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, SharedText());
  EXPECT_EQ(b.str(), "");
}

}  // namespace
}  // namespace kesh
