#include "base/memory/inline_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_record.h"

namespace kesh {
namespace {

// Texts at, below and past the room in place, copied, moved and assigned
// both ways, read back whole.
TEST(InlineKeyTest, AnyLengthReadsBackWholeThroughCopiesAndMoves) {
  const std::vector<std::string> texts{"", "s", "ses_0123456789ab", std::string(22, 'a'),
                                       std::string(23, 'b'), std::string(24, 'c'),
                                       "agt_reviewer@acme-widgets-and-more"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    InlineKey k(t);
    EXPECT_EQ(k.view(), t);
    InlineKey copy = k;
    InlineKey moved = std::move(copy);
    EXPECT_EQ(moved.view(), t);
    EXPECT_EQ(k.str(), t);
    for (const std::string& other : texts) {
      InlineKey a(other);
      a = k;
      EXPECT_EQ(a.view(), t);
      InlineKey b(other);
      b = std::move(a);
      EXPECT_EQ(b.view(), t);
    }
    EXPECT_TRUE(k == t);
    EXPECT_FALSE(k == t + "x");
  }
}

// A table over these keys is found by std::string and string_view, and
// walks its keys in the order a std::string table filled the same way
// does: a saved walk of one reads the same as of the other.
// One buffer written by keys of every length in turn, longer and shorter
// than the last, holds exactly each key's text: nothing of a longer one
// is left behind a shorter one.
TEST(InlineKeyTest, IntoOneBufferHoldsEachKeyExactly) {
  const std::vector<std::string> texts{std::string(40, 'x'), "ses_0123456789ab", "", std::string(24, 'c'), "s"};
  std::string buf;
  for (const std::string& t : texts) {
    const std::string& got = InlineKey(t).Into(buf);
    EXPECT_EQ(&got, &buf);
    EXPECT_EQ(got, t);
    EXPECT_EQ(got.size(), t.size());
  }
}

TEST(InlineKeyTest, ATableFindsByTextAndWalksAsAStringTableDoes) {
  std::unordered_map<InlineKey, int, InlineKeyHash, InlineKeyEq> keys;
  std::unordered_map<std::string, int> strings;
  for (int i = 0; i < 3000; ++i) {
    std::string id = i % 7 == 0 ? "agt_a-long-agent-name-" + std::to_string(i) : "ses_" + std::to_string(100000 + i);
    keys[id] = i;
    strings[id] = i;
    if (i % 5 == 0) {
      keys.erase(std::string_view(id));
      strings.erase(id);
    }
  }
  std::vector<std::pair<std::string, int>> a, b;
  for (const auto& [k, v] : keys) a.emplace_back(k.str(), v);
  for (const auto& [k, v] : strings) b.emplace_back(k, v);
  EXPECT_EQ(a, b);
  const std::string present = "ses_100001";
  ASSERT_NE(keys.find(present), keys.end());
  EXPECT_EQ(keys.find(std::string_view(present))->second, 1);
  EXPECT_EQ(keys.find(std::string("ses_100000")), keys.end());
}

// The same row with its ids held in place and as plain strings: the two
// must write and read the same bytes.
struct Keyed {
  InlineKey id;
  std::optional<InlineKey> agent;
  InlineKey parent;
  friend bool operator==(const Keyed&, const Keyed&) = default;
};
KESH_JSON_RECORD(Keyed, KESH_F(id, "id"), KESH_F(agent, "agent"),
                 KESH_F(parent, "parent", json::kOmitEmpty));

struct PlainIds {
  std::string id;
  std::optional<std::string> agent;
  std::string parent;
};
KESH_JSON_RECORD(PlainIds, KESH_F(id, "id"), KESH_F(agent, "agent"),
                 KESH_F(parent, "parent", json::kOmitEmpty));

TEST(InlineKeyTest, WritesAndReadsAsAString) {
  const std::vector<std::string> texts{"",
                                       "ses_0123456789ab",
                                       std::string(23, 'k'),
                                       std::string(24, 'l'),
                                       "a\"quoted\\ id\n\t\x01\x1f",
                                       "caf\xc3\xa9 \xe2\x86\x92 </x> & \xe2\x80\xa8",
                                       std::string(20, 'e') + "\"\"\""};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    for (const bool bound : {false, true}) {
      const PlainIds plain{t, bound ? std::optional<std::string>(t + "x") : std::nullopt, t};
      const Keyed keyed{t, bound ? std::optional<InlineKey>(t + "x") : std::nullopt, t};
      const std::string want = json::Encode(plain).value();
      EXPECT_EQ(json::Encode(keyed).value(), want);
      Result<Keyed> back = json::Decode<Keyed>(want);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, keyed);
      EXPECT_EQ(back->id.size(), t.size());
    }
  }
  // Null leaves a held key as it was, as for a string; a later text
  // replaces a long one.
  Keyed held{std::string(30, 'h'), InlineKey("agt_a"), "p"};
  ASSERT_TRUE(json::DecodeInto(R"({"id":null,"agent":null,"parent":"q"})", held));
  EXPECT_EQ(held.id, std::string(30, 'h'));
  EXPECT_FALSE(held.agent.has_value());
  EXPECT_EQ(held.parent, "q");
  ASSERT_TRUE(json::DecodeInto(R"({"id":"s"})", held));
  EXPECT_EQ(held.id, "s");
  // A number is refused with the string's own words.
  Result<Keyed> wrong = json::Decode<Keyed>(R"({"id":5})");
  Result<PlainIds> plain = json::Decode<PlainIds>(R"({"id":5})");
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(plain);
  EXPECT_EQ(wrong.error().text().substr(0, 40), plain.error().text().substr(0, 40));
}

// A key's bytes count against a reader's budget as a string's do (the
// texts parsed beforehand, so that only the members are charged).
TEST(InlineKeyTest, ReadingChargesItsBytes) {
  struct Case {
    size_t length;
    bool fits;
  };
  for (const Case& c : {Case{60, true}, Case{400, false}}) {
    SCOPED_TRACE(c.length);
    const std::string text = R"({"id":")" + std::string(c.length, 'b') + R"("})";
    Result<json::Document> doc = json::Document::Parse(text);
    ASSERT_TRUE(doc);
    json::DecodeBudget kb(100), sb(100);
    json::DecodeState kst, sst;
    kst.SetBudget(&kb);
    sst.SetBudget(&sb);
    Keyed keyed;
    PlainIds plain;
    EXPECT_EQ(static_cast<bool>(json::DecodeValue(doc->root(), keyed, kst)), c.fits);
    EXPECT_EQ(static_cast<bool>(json::DecodeValue(doc->root(), plain, sst)), c.fits);
    EXPECT_EQ(kb.used(), sb.used());
  }
}

}  // namespace
}  // namespace kesh
