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

struct Worded {
  std::string id;
  SharedWord why;
  SharedWord fix;
};
KESH_JSON_RECORD(Worded, KESH_F(id, "id"), KESH_F(why, "why"), KESH_F(fix, "fix", json::kOmitEmpty));

TEST(SharedWord, WritesAndReadsAsAString) {
  const std::string longer(SharedWord::kLongest + 1, 'x');
  const std::string cases[] = {"", "hook", "claude_code", "name it — \"x\"\n", longer};
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const std::string want = json::Encode(Plain{"r1", c, c}).value();
    EXPECT_EQ(json::Encode(Worded{"r1", c, c}).value(), want);
    Result<Worded> back = json::Decode<Worded>(want);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->why, c);
    EXPECT_EQ(back->fix.empty(), c.empty());
  }
  Result<Worded> wrong = json::Decode<Worded>(R"({"why":5})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().substr(0, 40), json::Decode<Plain>(R"({"why":5})").error().text().substr(0, 40));
}

TEST(SharedWord, RowsSettingOneWordHoldOneText) {
  // Made apart from different strings, as two builders would.
  const SharedWord a(std::string("transcript"));
  const SharedWord b(std::string_view("transcript"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, "transcript");
  EXPECT_NE(SharedWord("hook"), a);
  // A long text is not a word: held on its own, still equal.
  const std::string longer(SharedWord::kLongest + 1, 'y');
  EXPECT_NE(SharedWord(longer).data(), SharedWord(longer).data());
  EXPECT_EQ(SharedWord(longer), SharedWord(longer));
}

TEST(SharedWord, ManyDistinctWordsStayCorrectPastTheHeldOnes) {
  // Past the held vocabulary each text is its own, and still reads right.
  for (size_t i = 0; i < 2 * SharedWord::kWords; ++i) {
    const std::string w = "w" + std::to_string(i);
    const SharedWord a(w);
    const SharedWord b(w);
    ASSERT_EQ(a, w);
    ASSERT_EQ(b, a);
  }
  const std::string late = "w" + std::to_string(2 * SharedWord::kWords - 1);
  EXPECT_NE(SharedWord(late).data(), SharedWord(late).data()) << "a word past the cap is not kept";
}

}  // namespace
}  // namespace kesh
