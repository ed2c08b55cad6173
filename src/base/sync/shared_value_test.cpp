#include "base/sync/shared_value.h"

#include <string>

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(SharedValueTest, CopiesShareAndCompareByValue) {
  SharedValue<std::string> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, SharedValue<std::string>(std::nullopt));

  a = std::string("board");
  SharedValue<std::string> b = a;
  ASSERT_TRUE(b);
  EXPECT_EQ(&*a, &*b);  // shared, not copied
  EXPECT_EQ(*b, "board");

  // A new value replaces the shared one in one copy only.
  b = std::string("other");
  EXPECT_EQ(*a, "board");
  EXPECT_EQ(*b, "other");

  struct Case {
    SharedValue<std::string> x, y;
    bool equal;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::string("a"), std::nullopt, false},
      {std::nullopt, std::string("a"), false},
      {std::string("a"), std::string("a"), true},  // equal values, two objects
      {std::string("a"), std::string("b"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.x == c.y, c.equal);

  b.reset();
  EXPECT_FALSE(b.has_value());
}

}  // namespace
}  // namespace kesh
