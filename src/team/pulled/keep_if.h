#pragma once
// Filtering a copied list in place: admission copies a row whole, then
// keeps the entries of its lists that pass, so a kept entry is copied once.

#include <cstddef>
#include <utility>
#include <vector>

namespace kesh::team {

// Keeps, in order, the items whose index keep(i) accepts; keep is called
// once per index, in order, and may read the list the items were copied
// from by the same index.
template <class T, class Keep>
void keepIf(std::vector<T>& items, Keep&& keep) {
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep(i)) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

}  // namespace kesh::team
