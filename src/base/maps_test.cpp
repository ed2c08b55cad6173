#include "base/maps.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Keys asked in ascending order find what a search finds, whether the map
// is walked onward (few records for the keys) or searched (many).
TEST(AscendingFinder, FindsWhatASearchFinds) {
  const std::vector<std::string> asked = {"a", "b2", "c", "d", "e9", "zz"};
  for (int extra : {0, 200}) {
    SCOPED_TRACE(extra);
    std::map<std::string, int> m = {{"b2", 2}, {"c", 3}, {"e", 5}, {"e9", 9}};
    for (int i = 0; i < extra; ++i) m.emplace("x" + std::to_string(i), i);
    AscendingFinder find(m, asked.size());
    for (const std::string& key : asked) {
      SCOPED_TRACE(key);
      EXPECT_EQ(find.Find(key), FindIn(m, key));
    }
  }
}

}  // namespace
}  // namespace kesh
