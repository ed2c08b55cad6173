#include "base/view_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Against std::map over the same puts: every key put finds its last value,
// through growth from no room at all and from the room asked for, and keys
// never put (a prefix, an extension, the empty text) find nothing.
TEST(ViewMap, FindsWhatAMapFindsThroughGrowth) {
  std::vector<std::string> keys;
  for (int i = 1; i <= 3000; ++i) keys.push_back("T-" + std::to_string(i));
  keys.push_back("");
  keys.push_back("T-1");  // again: the later value stands
  struct Case {
    const char* name;
    size_t room;
  };
  for (const Case& c : {Case{"no room", 0}, Case{"room for all", keys.size()}, Case{"room for a few", 5}}) {
    SCOPED_TRACE(c.name);
    ViewMap<int> m(c.room);
    std::map<std::string, int> want;
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(m.Put(keys[i], static_cast<int>(i)), static_cast<int>(i));
      want[keys[i]] = static_cast<int>(i);
    }
    EXPECT_EQ(m.size(), want.size());
    for (const auto& [k, v] : want) {
      const int* got = m.Find(k);
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, v) << k;
    }
    for (const char* absent : {"T-", "T-30000", "T-0", "t-1", "T-1 "}) EXPECT_EQ(m.Find(absent), nullptr) << absent;
  }
  ViewMap<int> none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.Find(""), nullptr);
  EXPECT_EQ(none.Find("T-1"), nullptr);
}

// A value found can be changed in place, and the key is the caller's text:
// the map compares its bytes, not its address.
TEST(ViewMap, KeysAreComparedByTheirBytes) {
  const std::string a = "T-7", b = "T-7";
  ViewMap<std::string> m;
  m.Put(a, "first");
  *m.Find(b) += " changed";
  EXPECT_EQ(*m.Find(a), "first changed");
  EXPECT_EQ(m.size(), 1u);
}

}  // namespace
}  // namespace kesh
