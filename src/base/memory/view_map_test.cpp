#include "base/memory/view_map.h"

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


// A map emptied for reuse finds only what is put after, whether it kept its
// block (cleared, or reset for as many keys or fewer) or took a new one
// (reset for many more, or for far fewer), and grows again as a new map does.
TEST(ViewMap, AnEmptiedMapFindsOnlyWhatIsPutAfter) {
  std::vector<std::string> before, after;
  for (int i = 1; i <= 1000; ++i) before.push_back("T-" + std::to_string(i));
  for (int i = 500; i <= 2600; ++i) after.push_back("T-" + std::to_string(i));
  struct Case {
    const char* name;
    bool clear;        // Clear, else Reset(n)
    size_t n;          // for Reset
    size_t afterPuts;  // how many of `after` are put
  };
  for (const Case& c : {Case{"cleared", true, 0, 300}, Case{"cleared, then grown", true, 0, 2100},
                        Case{"reset for as many", false, 1000, 1000}, Case{"reset for fewer", false, 400, 400},
                        Case{"reset for far fewer", false, 10, 50}, Case{"reset for many more", false, 2100, 2100},
                        Case{"reset for none", false, 0, 0}}) {
    SCOPED_TRACE(c.name);
    ViewMap<int> m(before.size());
    for (size_t i = 0; i < before.size(); ++i) m.Put(before[i], -static_cast<int>(i) - 1);
    if (c.clear) m.Clear();
    else m.Reset(c.n);
    EXPECT_TRUE(m.empty());
    std::map<std::string, int> want;
    for (size_t i = 0; i < c.afterPuts; ++i) {
      m.Put(after[i], static_cast<int>(i));
      want[after[i]] = static_cast<int>(i);
    }
    EXPECT_EQ(m.size(), want.size());
    for (const std::string& k : before) {
      auto it = want.find(k);
      const int* got = m.Find(k);
      if (it == want.end()) {
        EXPECT_EQ(got, nullptr) << k;
      } else {
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(*got, it->second) << k;
      }
    }
    for (const auto& [k, v] : want) {
      const int* got = m.Find(k);
      ASSERT_NE(got, nullptr) << k;
      EXPECT_EQ(*got, v) << k;
    }
  }
}

}  // namespace
}  // namespace kesh
