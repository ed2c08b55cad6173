#pragma once
// Moving the items of a list into a sorted order in place: the items are
// large, so each is moved once (and one more per cycle) and no second list
// is made.

#include <cstddef>
#include <utility>
#include <vector>

namespace kesh::topics::work {

// Puts the item at from(i) in place i, for every i. from(i) gives a
// reference to that index; the indices must be a permutation of the places,
// and they are spent: each is set to its own place once that is filled.
template <class T, class From>
void moveIntoOrder(std::vector<T>& items, const From& from) {
  for (size_t start = 0; start < items.size(); ++start) {
    if (from(start) == start) continue;
    T held = std::move(items[start]);
    size_t at = start;
    while (from(at) != start) {
      const size_t next = from(at);
      items[at] = std::move(items[next]);
      from(at) = at;
      at = next;
    }
    items[at] = std::move(held);
    from(at) = at;
  }
}

}  // namespace kesh::topics::work
