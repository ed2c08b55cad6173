/*
 * Checks stableSortInPlace against std::stable_sort by sorting two equal copies of the same rows
 * and comparing key and tag.
 */
#include "topics/team/page/stable_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kesh::team {
namespace {

struct row {
  int key = 0;
  std::string tag;  // tells equal keys apart: their order must hold
  friend bool operator==(const row&, const row&) = default;
};

bool byKey(const row& a, const row& b) { return a.key < b.key; }

// Tags each row with its starting position: {3, 3} becomes "row 0" and "row 1", so swapping equal
// keys shows as a difference.
std::vector<row> rowsOf(const std::vector<int>& keys) {
  std::vector<row> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], "row " + std::to_string(i)});
  return out;
}

TEST(StableSortInPlace, OrdersAsStableSortDoes) {
  // Zero and one row take the early return, sorted and all-equal keys move nothing, and {4, 3, 2,
  // 1} makes two separate swaps.
  const std::vector<std::vector<int>> cases = {
      {},
      {7},
      {1, 2, 3, 4},
      {4, 3, 2, 1},
      {2, 1, 2, 1, 2, 1},
      {3, 3, 3, 3},
      // one long cycle and several short ones in the same permutation
      {5, 0, 1, 2, 3, 4, 9, 8, 7, 6, 0, 5},
  };
  for (const std::vector<int>& keys : cases) {
    std::vector<row> want = rowsOf(keys);
    std::stable_sort(want.begin(), want.end(), byKey);
    std::vector<row> got = rowsOf(keys);
    stableSortInPlace(got, byKey);
    EXPECT_EQ(got, want) << "of " << keys.size() << " rows";
  }
}

TEST(StableSortInPlace, MatchesOnEveryPermutationOfSixRows) {
  // Must start ascending, or next_permutation would skip the earlier arrangements. The two
  // repeated keys leave 6!/(2!·2!) = 180 of them.
  std::vector<int> keys = {0, 1, 1, 2, 3, 3};
  do {
    std::vector<row> want = rowsOf(keys);
    std::stable_sort(want.begin(), want.end(), byKey);
    std::vector<row> got = rowsOf(keys);
    stableSortInPlace(got, byKey);
    ASSERT_EQ(got, want);
  } while (std::next_permutation(keys.begin(), keys.end()));
}

}  // namespace
}  // namespace kesh::team
