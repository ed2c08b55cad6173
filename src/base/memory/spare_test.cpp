#include "base/memory/spare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

// A block given back is the one the next Take hands out, its room kept; a
// second Give while one is kept lets the second go; a Take while the kept
// one is out is new.
TEST(Spare, TakeHandsOutWhatWasGivenElseANewValue) {
  Spare<std::vector<int>> spare;
  EXPECT_EQ(spare.Take().capacity(), 0u);

  std::vector<int> big;
  big.reserve(5000);
  const int* block = big.data();
  spare.Give(std::move(big));
  std::vector<int> small;
  small.reserve(10);
  spare.Give(std::move(small));  // one is kept: this one is let go

  std::vector<int> got = spare.Take();
  EXPECT_EQ(got.data(), block);
  EXPECT_EQ(got.capacity(), 5000u);
  EXPECT_EQ(spare.Take().capacity(), 0u);  // out: a new one
  spare.Give(std::move(got));
  EXPECT_EQ(spare.Take().data(), block);
}

}  // namespace
}  // namespace kesh
