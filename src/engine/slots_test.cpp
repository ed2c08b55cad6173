#include "engine/slots.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::engine {
namespace {

struct Reads {
  std::string note;
};
struct Counts {
  int n = 0;
};

TEST(Slots, OneValuePerTypeSharedByCopies) {
  Slots s;
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.Get<Reads>(), nullptr);

  auto reads = std::make_shared<const Reads>(Reads{"first"});
  s.Set(reads);
  s.Set(std::make_shared<const Counts>(Counts{3}));
  ASSERT_NE(s.Get<Reads>(), nullptr);
  EXPECT_EQ(s.Get<Reads>()->note, "first");
  EXPECT_EQ(s.Get<Counts>()->n, 3);

  // A copy shares the values; giving it a new one leaves the original's.
  Slots copy = s;
  EXPECT_EQ(copy.Share<Reads>(), reads);
  copy.Set(std::make_shared<const Reads>(Reads{"second"}));
  EXPECT_EQ(copy.Get<Reads>()->note, "second");
  EXPECT_EQ(s.Get<Reads>()->note, "first");

  // A null value clears only its own type.
  copy.Set(std::shared_ptr<const Reads>());
  EXPECT_EQ(copy.Get<Reads>(), nullptr);
  EXPECT_EQ(copy.Get<Counts>()->n, 3);
}

}  // namespace
}  // namespace kesh::engine
