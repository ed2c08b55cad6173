#pragma once

namespace kesh {

// The value stored under key, or null: a lookup that neither inserts nor
// copies.
template <class Map, class Key>
const typename Map::mapped_type* FindIn(const Map& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace kesh
