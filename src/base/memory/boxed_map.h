#pragma once
// An ordered map held apart on the heap only once it has been written to:
// an empty std::map costs 48 bytes in its owner, this one pointer. For a
// record whose child sets are empty in most rows (a session's calls and
// threads). Reads as the std::map it wraps (the same iterators, lookups and
// order); a read of one never written walks one empty map shared by all,
// which is never changed. Anything that may add an entry makes the map
// first; clear() lets it go. Copies are deep, as the map's are.
//
// Not safe for concurrent use while changed; concurrent reads are.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json_record.h"

namespace kesh {

template <class K, class V>
class BoxedMap {
 public:
  using Map = std::map<K, V>;
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;
  using value_type = typename Map::value_type;
  using size_type = typename Map::size_type;
  using key_compare = typename Map::key_compare;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;
  using reverse_iterator = typename Map::reverse_iterator;
  using const_reverse_iterator = typename Map::const_reverse_iterator;

  BoxedMap() = default;
  BoxedMap(std::initializer_list<value_type> l) { *this = l; }
  BoxedMap(const Map& m) { *this = m; }  // NOLINT: set as the map would be
  BoxedMap(Map&& m) { *this = std::move(m); }  // NOLINT
  BoxedMap(const BoxedMap& o) : p_(o.p_ && !o.p_->empty() ? std::make_unique<Map>(*o.p_) : nullptr) {}
  BoxedMap(BoxedMap&&) noexcept = default;
  BoxedMap& operator=(const BoxedMap& o) {
    if (this != &o) *this = BoxedMap(o);
    return *this;
  }
  BoxedMap& operator=(BoxedMap&&) noexcept = default;
  BoxedMap& operator=(std::initializer_list<value_type> l) {
    if (l.size() == 0) {
      p_.reset();
    } else {
      p_ = std::make_unique<Map>(l);
    }
    return *this;
  }
  BoxedMap& operator=(const Map& m) {
    if (m.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<Map>(m);
    }
    return *this;
  }
  BoxedMap& operator=(Map&& m) {
    if (m.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<Map>(std::move(m));
    }
    return *this;
  }

  // The map itself, read only: the shared empty one while none is held.
  const Map& map() const { return p_ ? *p_ : Empty(); }
  operator const Map&() const { return map(); }  // NOLINT: reads as the map
  // Whether a map is held (perhaps emptied since).
  bool held() const { return p_ != nullptr; }

  // ---- Reads ----
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator cbegin() const { return map().begin(); }
  const_iterator cend() const { return map().end(); }
  const_reverse_iterator rbegin() const { return map().rbegin(); }
  const_reverse_iterator rend() const { return map().rend(); }
  // A changeable walk of one never written is the walk of the shared empty
  // map: begin equals end, so nothing is reached through it.
  iterator begin() { return Mut().begin(); }
  iterator end() { return Mut().end(); }
  reverse_iterator rbegin() { return Mut().rbegin(); }
  reverse_iterator rend() { return Mut().rend(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return !p_ || p_->empty(); }
  const_iterator find(const K& k) const { return map().find(k); }
  iterator find(const K& k) { return Mut().find(k); }
  template <class Q>
  const_iterator find(const Q& k) const { return map().find(k); }
  template <class Q>
  iterator find(const Q& k) { return Mut().find(k); }
  const_iterator lower_bound(const K& k) const { return map().lower_bound(k); }
  iterator lower_bound(const K& k) { return Mut().lower_bound(k); }
  const_iterator upper_bound(const K& k) const { return map().upper_bound(k); }
  iterator upper_bound(const K& k) { return Mut().upper_bound(k); }
  size_type count(const K& k) const { return map().count(k); }
  template <class Q>
  size_type count(const Q& k) const { return map().count(k); }
  bool contains(const K& k) const { return map().contains(k); }
  template <class Q>
  bool contains(const Q& k) const { return map().contains(k); }
  // Throws std::out_of_range when k is not held, as the map does.
  const V& at(const K& k) const { return map().at(k); }
  V& at(const K& k) { return Mut().at(k); }

  // ---- Changes: each makes the map first ----
  V& operator[](const K& k) { return Own()[k]; }
  V& operator[](K&& k) { return Own()[std::move(k)]; }
  std::pair<iterator, bool> insert(const value_type& v) { return Own().insert(v); }
  std::pair<iterator, bool> insert(value_type&& v) { return Own().insert(std::move(v)); }
  template <class It>
  void insert(It first, It last) {
    if (first != last) Own().insert(first, last);
  }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    return Own().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  iterator emplace_hint(const_iterator hint, A&&... a) {
    // A hint into the shared empty map means nothing to the one made now.
    if (!p_) return Own().emplace(std::forward<A>(a)...).first;
    return p_->emplace_hint(hint, std::forward<A>(a)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(const K& k, A&&... a) {
    return Own().try_emplace(k, std::forward<A>(a)...);
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(const K& k, M&& m) {
    return Own().insert_or_assign(k, std::forward<M>(m));
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(K&& k, M&& m) {
    return Own().insert_or_assign(std::move(k), std::forward<M>(m));
  }
  // A hint into the shared empty map means nothing to the one made now.
  template <class M>
  iterator insert_or_assign(const_iterator hint, K&& k, M&& m) {
    if (!p_) return Own().insert_or_assign(std::move(k), std::forward<M>(m)).first;
    return p_->insert_or_assign(hint, std::move(k), std::forward<M>(m));
  }

  // ---- Removals: never make the map ----
  size_type erase(const K& k) { return p_ ? p_->erase(k) : 0; }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const_iterator>)
  size_type erase(const Q& k) {
    return p_ ? p_->erase(k) : 0;
  }
  // it is this map's (one never written has none to erase).
  iterator erase(const_iterator it) { return p_->erase(it); }
  iterator erase(iterator it) { return p_->erase(it); }
  iterator erase(const_iterator first, const_iterator last) {
    if (!p_) return Mut().end();
    return p_->erase(first, last);
  }
  // Lets the map go.
  void clear() { p_.reset(); }
  void swap(BoxedMap& o) noexcept { p_.swap(o.p_); }

  friend bool operator==(const BoxedMap& a, const BoxedMap& b) { return a.map() == b.map(); }
  friend bool operator==(const BoxedMap& a, const Map& b) { return a.map() == b; }

 private:
  // The one empty map every unwritten box reads; never changed (a
  // changeable iterator of it is only ever compared).
  static Map& Empty() {
    static Map empty;
    return empty;
  }
  Map& Mut() { return p_ ? *p_ : Empty(); }
  Map& Own() {
    if (!p_) p_ = std::make_unique<Map>();
    return *p_;
  }

  std::unique_ptr<Map> p_;
};

}  // namespace kesh

namespace kesh::json::internal {
// Written and read as the map it wraps.
template <class U>
struct IsMapT<BoxedMap<std::string, U>> : std::true_type {};
}  // namespace kesh::json::internal
