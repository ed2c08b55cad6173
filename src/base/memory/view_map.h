#pragma once
// A map from texts the caller keeps alive to values, for a table filled
// once and then looked up many times: open addressing in one block, so a
// key costs no node of its own to make or to free. The keys are views: the
// texts they name must outlive the map. A pointer to a value stays valid
// until the next Put (which may move every value).
//
// Not safe for concurrent use while being filled; concurrent Finds are.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace kesh {

template <class T>
class ViewMap {
 public:
  // Room for n keys before the first growth.
  explicit ViewMap(size_t n = 0) { rehash(roomFor(n)); }

  // Puts v under key, in place of any value already there; gives the value.
  T& Put(std::string_view key, T v) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    slot& s = slots_[probe(key)];
    if (!s.used) {
      s.used = true;
      s.key = key;
      ++size_;
    }
    s.value = std::move(v);
    return s.value;
  }

  // The value under key, or null.
  const T* Find(std::string_view key) const {
    const slot& s = slots_[probe(key)];
    return s.used ? &s.value : nullptr;
  }
  T* Find(std::string_view key) {
    slot& s = slots_[probe(key)];
    return s.used ? &s.value : nullptr;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Forgets every key and keeps the block, its pages already mapped.
  void Clear() {
    for (slot& s : slots_)
      if (s.used) s = slot{};
    size_ = 0;
  }
  // Forgets every key, with room for n before the first growth: the block
  // is kept while it has that room and at most four times it, else one
  // sized for n replaces it.
  void Reset(size_t n) {
    const size_t room = roomFor(n);
    if (slots_.size() < room || slots_.size() > 4 * room) {
      slots_ = std::vector<slot>(room);
      size_ = 0;
    } else {
      Clear();
    }
  }

 private:
  struct slot {
    std::string_view key;
    bool used = false;
    T value{};
  };

  // A power of two at least twice n, so that a probe meets a free slot.
  static size_t roomFor(size_t n) {
    size_t room = 8;
    while (room < n * 2) room *= 2;
    return room;
  }

  // The slot that holds key, else the free one where it would go.
  size_t probe(std::string_view key) const {
    const size_t mask = slots_.size() - 1;
    // FNV's low bits see only the low bits of each byte: the high half is
    // folded in before they pick the slot.
    const uint64_t h = Fnv1a64(key);
    for (size_t i = static_cast<size_t>(h ^ (h >> 32)) & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (!s.used || s.key == key) return i;
    }
  }

  void rehash(size_t room) {
    std::vector<slot> old = std::exchange(slots_, std::vector<slot>(room));
    for (slot& s : old)
      if (s.used) {
        slot& to = slots_[probe(s.key)];
        to.used = true;
        to.key = s.key;
        to.value = std::move(s.value);
      }
  }

  std::vector<slot> slots_;
  size_t size_ = 0;
};

}  // namespace kesh
