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

// A change made through one copy is never seen through another: a shared
// value is copied first, a value held alone is changed where it is.
TEST(SharedValueTest, EditCopiesOnlyWhatAnotherCopyShares) {
  SharedValue<std::string> a = std::string("board");
  SharedValue<std::string> b = a;
  b.Edit() += " marked";
  EXPECT_EQ(*a, "board");
  EXPECT_EQ(*b, "board marked");
  EXPECT_FALSE(a.SameAs(b));

  const std::string* alone = &*b;
  b.Edit() += " again";
  EXPECT_EQ(&*b, alone);  // held alone: changed in place
  EXPECT_EQ(*b, "board marked again");

  SharedValue<std::string> empty;
  empty.Edit() = "made";
  EXPECT_EQ(*empty, "made");

  // Take moves the value out of a copy held alone and copies a shared one.
  SharedValue<std::string> c = a;
  std::optional<std::string> taken = c.Take();
  EXPECT_FALSE(c);
  EXPECT_EQ(taken, "board");
  EXPECT_EQ(*a, "board");
  EXPECT_EQ(a.Take(), "board");
  EXPECT_FALSE(a);
  EXPECT_EQ(a.Take(), std::nullopt);
}

}  // namespace
}  // namespace kesh
