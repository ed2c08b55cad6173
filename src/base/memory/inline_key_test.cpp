#include "base/memory/inline_key.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace
}  // namespace kesh
