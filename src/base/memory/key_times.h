#pragma once
// Instants by text key, held as one vector sorted by key with the keys in
// place (InlineKey): a std::map<std::string, Time> paid a node and, past 15
// characters, a heap block for every key. Iterates in ascending key order,
// as the map did. Filling in ascending order appends; an insertion in the
// middle moves the entries after it.
//
// Not safe for concurrent use: the owner guards it.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory/inline_key.h"
#include "base/time.h"

namespace kesh {

class KeyTimes {
 public:
  using value_type = std::pair<InlineKey, Time>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  KeyTimes() = default;
  KeyTimes(std::initializer_list<std::pair<std::string_view, Time>> l) {
    for (const auto& [k, t] : l) (*this)[k] = t;
  }
  // From pairs in any order; a later duplicate key wins, as repeated
  // assignment would.
  template <class It>
  KeyTimes(It first, It last) {
    for (; first != last; ++first) (*this)[std::string_view(first->first)] = first->second;
  }

  // The instant under key, made zero when new.
  Time& operator[](std::string_view key) {
    if (v_.empty() || v_.back().first.view() < key) return v_.emplace_back(key, Time{}).second;
    auto it = Lower(key);
    if (it != v_.end() && it->first.view() == key) return it->second;
    return v_.emplace(it, key, Time{})->second;
  }
  const_iterator find(std::string_view key) const {
    auto it = std::lower_bound(v_.begin(), v_.end(), key,
                               [](const value_type& e, std::string_view k) { return e.first.view() < k; });
    return it != v_.end() && it->first.view() == key ? it : v_.end();
  }
  bool contains(std::string_view key) const { return find(key) != v_.end(); }
  // The instant under key, or none.
  std::optional<Time> Get(std::string_view key) const {
    auto it = find(key);
    if (it == v_.end()) return std::nullopt;
    return it->second;
  }
  // Removes key; gives how many went (0 or 1).
  size_t erase(std::string_view key) {
    auto it = Lower(key);
    if (it == v_.end() || it->first.view() != key) return 0;
    v_.erase(it);
    return 1;
  }
  // Removes every entry pred holds for, in one pass, keeping the order.
  template <class Pred>
  size_t erase_if(Pred pred) {
    auto end = std::remove_if(v_.begin(), v_.end(), pred);
    size_t n = static_cast<size_t>(v_.end() - end);
    v_.erase(end, v_.end());
    return n;
  }
  // Gives back the spare room of a vector grown by doubling.
  void shrink_to_fit() { v_.shrink_to_fit(); }

  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void clear() { v_.clear(); }
  void reserve(size_t n) { v_.reserve(n); }

  friend bool operator==(const KeyTimes&, const KeyTimes&) = default;

 private:
  iterator Lower(std::string_view key) {
    return std::lower_bound(v_.begin(), v_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first.view() < k; });
  }

  std::vector<value_type> v_;
};

}  // namespace kesh
