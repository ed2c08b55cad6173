#pragma once

#include <cstddef>

namespace kesh {

// The value stored under key, or null: a lookup that neither inserts nor
// copies.
template <class Map, class Key>
const typename Map::mapped_type* FindIn(const Map& m, const Key& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Lookups in an ordered map of keys asked in ascending order: each is
// looked for onward from the last, unless the map far outnumbers the keys
// to be asked (asks), where a search each is cheaper.
template <class Map>
class AscendingFinder {
 public:
  AscendingFinder(const Map& m, size_t asks) : m_(m), onward_(m.size() <= 4 * asks + 16), at_(m.begin()) {}

  // The value stored under key, or null.
  template <class Key>
  const typename Map::mapped_type* Find(const Key& key) {
    if (!onward_) return FindIn(m_, key);
    while (at_ != m_.end() && m_.key_comp()(at_->first, key)) ++at_;
    return at_ != m_.end() && !m_.key_comp()(key, at_->first) ? &at_->second : nullptr;
  }

 private:
  const Map& m_;
  const bool onward_;
  typename Map::const_iterator at_;
};

}  // namespace kesh
