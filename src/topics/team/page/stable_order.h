#pragma once
// A stable sort of a page's rows that needs no buffer of rows beside them.
// std::stable_sort takes a buffer of up to half the rows; on a page of
// 20,000 people that is megabytes touched once per build. Here only the
// rows' positions are sorted, and the rows are then swapped into place
// along the permutation's cycles.
//
// Pure; nothing fails.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

namespace kesh::team {

template <class T, class Less>
void stableSortInPlace(std::vector<T>& rows, Less less) {
  if (rows.size() < 2) return;
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(rows[a], rows[b]); });
  // order[i] is the position whose row belongs at i; each cycle is walked
  // once, each row moved once, and a walked slot marked by pointing at itself.
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    T held = std::move(rows[i]);
    size_t at = i;
    while (order[at] != i) {
      const size_t from = order[at];
      rows[at] = std::move(rows[from]);
      order[at] = at;
      at = from;
    }
    rows[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace kesh::team
