#pragma once
// A store's reads that only one family uses, each borrowed and filed under
// its own type, so the engine that hands them on names none: the store that
// offers one puts it, the family that reads it gets it by the same type.
//
// Holds no ownership: each reader lives as long as the store that offers it.
// Filled once when the store's capabilities are made, then only read; safe
// for concurrent reads.

#include <utility>
#include <vector>

namespace kesh::engine {

class ExtraReads {
 public:
  // Files r under T, replacing what was filed under T; a null r files none.
  template <class T>
  void Put(T* r) {
    for (auto it = by_type_.begin(); it != by_type_.end(); ++it) {
      if (it->first == Key<T>()) {
        by_type_.erase(it);
        break;
      }
    }
    if (r) by_type_.emplace_back(Key<T>(), static_cast<void*>(r));
  }
  // What was filed under T; null when nothing was.
  template <class T>
  T* Get() const {
    for (const auto& [key, r] : by_type_)
      if (key == Key<T>()) return static_cast<T*>(r);
    return nullptr;
  }

 private:
  // One address per type, the same in every file of the program.
  template <class T>
  static const void* Key() {
    static const char key = 0;
    return &key;
  }

  std::vector<std::pair<const void*, void*>> by_type_;
};

}  // namespace kesh::engine
