#include "mirror/level.h"

#include <gtest/gtest.h>

namespace kesh::mirror {
namespace {

TEST(MirrorLevel, WordsReadTrimmedInAnyCase) {
  struct Case {
    const char* text;
    int index;
    bool ok;
  } cases[] = {
      {"off", 0, true},       {"out", 1, true},    {" Back\n", 2, true}, {"PICKUP", 3, true},
      {"", 0, false},         {"pick up", 0, false}, {"on", 0, false},   {"backs", 0, false},
      {"\tpickup ", 3, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.text), std::make_pair(c.index, c.ok)) << c.text;
  }
}

}  // namespace
}  // namespace kesh::mirror
