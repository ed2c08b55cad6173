#pragma once
// A list whose copies share their elements instead of duplicating them: for
// large lists of records built once and then mostly only read, where two
// copies differ in a few elements. It reads like std::vector. Const access
// never copies; non-const access to an element (operator[], back, a
// non-const iterator's *) first copies that element when another list
// shares it, so no other holder ever sees it change. Equality compares the
// values.
//
// Safe to copy and read from several threads; changing is as for any value
// (the caller owns this copy while it changes it). An element changes in
// place only when no other list holds it on any thread.

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace kesh {

template <class T>
class SharedList {
  using Slot = std::shared_ptr<T>;
  using Slots = std::vector<Slot>;

  // This list's own element: copied out of the shared one first.
  static T& own(Slot& s) {
    if (s.use_count() > 1) s = std::make_shared<T>(*s);
    return *s;
  }

  template <bool kConst>
  class Iter {
    using Base = std::conditional_t<kConst, typename Slots::const_iterator, typename Slots::iterator>;

   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<kConst, const T&, T&>;
    using pointer = std::conditional_t<kConst, const T*, T*>;

    Iter() = default;
    explicit Iter(Base it) : it_(it) {}
    operator Iter<true>() const  // NOLINT: as a vector's iterator converts
      requires(!kConst)
    {
      return Iter<true>(typename Slots::const_iterator(it_));
    }

    reference operator*() const {
      if constexpr (kConst) {
        return **it_;
      } else {
        return own(*it_);
      }
    }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    Iter& operator++() { ++it_; return *this; }
    Iter operator++(int) { Iter t = *this; ++it_; return t; }
    Iter& operator--() { --it_; return *this; }
    Iter operator--(int) { Iter t = *this; --it_; return t; }
    Iter& operator+=(difference_type n) { it_ += n; return *this; }
    Iter& operator-=(difference_type n) { it_ -= n; return *this; }
    friend Iter operator+(Iter a, difference_type n) { return a += n; }
    friend Iter operator+(difference_type n, Iter a) { return a += n; }
    friend Iter operator-(Iter a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iter& a, const Iter& b) { return a.it_ - b.it_; }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const Iter& a, const Iter& b) { return a.it_ <=> b.it_; }

   private:
    friend class SharedList;
    Base it_{};
  };

 public:
  using value_type = T;
  using size_type = size_t;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  // Read by the JSON codecs as a list of T.
  static constexpr bool kJsonList = true;

  SharedList() = default;
  SharedList(std::initializer_list<T> l) { assign(l.begin(), l.end()); }  // NOLINT: reads like a vector
  SharedList(std::vector<T> v) {  // NOLINT: reads like a vector
    slots_.reserve(v.size());
    for (T& e : v) slots_.push_back(std::make_shared<T>(std::move(e)));
  }
  template <class It>
  SharedList(It first, It last) {
    assign(first, last);
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void reserve(size_t n) { slots_.reserve(n); }
  void clear() { slots_.clear(); }

  const T& operator[](size_t i) const { return *slots_[i]; }
  T& operator[](size_t i) { return own(slots_[i]); }
  const T& at(size_t i) const { return *slots_.at(i); }
  T& at(size_t i) { return own(slots_.at(i)); }
  const T& front() const { return *slots_.front(); }
  T& front() { return own(slots_.front()); }
  const T& back() const { return *slots_.back(); }
  T& back() { return own(slots_.back()); }

  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }

  void push_back(T v) { slots_.push_back(std::make_shared<T>(std::move(v))); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return *slots_.emplace_back(std::make_shared<T>(std::forward<A>(a)...));
  }
  void pop_back() { slots_.pop_back(); }
  iterator erase(const_iterator pos) { return iterator(slots_.erase(pos.it_)); }
  iterator erase(const_iterator first, const_iterator last) {
    return iterator(slots_.erase(first.it_, last.it_));
  }
  void resize(size_t n) {
    if (n <= slots_.size()) {
      slots_.resize(n);
      return;
    }
    slots_.reserve(n);
    while (slots_.size() < n) slots_.push_back(std::make_shared<T>());
  }
  template <class It>
  void assign(It first, It last) {
    slots_.clear();
    for (; first != last; ++first) slots_.push_back(std::make_shared<T>(*first));
  }

  // Whether element i of this list and element j of o are the very same
  // value (not merely equal ones).
  bool SameAs(size_t i, const SharedList& o, size_t j) const { return slots_[i] == o.slots_[j]; }
  // Element i made the value of o's element j, shared with o.
  void ShareFrom(size_t i, const SharedList& o, size_t j) { slots_[i] = o.slots_[j]; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    if (a.slots_.size() != b.slots_.size()) return false;
    for (size_t i = 0; i < a.slots_.size(); ++i)
      if (a.slots_[i] != b.slots_[i] && !(*a.slots_[i] == *b.slots_[i])) return false;
    return true;
  }

 private:
  Slots slots_;
};

// A borrowed, read-only view of the elements of a std::vector<T> or a
// SharedList<T>, in order: what std::span is for a vector alone, for a call
// that reads either. Valid while the list viewed lives and keeps its size.
template <class T>
class ListView {
  using At = const T& (*)(const void*, size_t);

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = const T&;
    using pointer = const T*;
    iterator() = default;
    iterator(const ListView* v, size_t i) : v_(v), i_(i) {}
    const T& operator*() const { return (*v_)[i_]; }
    const T* operator->() const { return &(*v_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const ListView* v_ = nullptr;
    size_t i_ = 0;
  };

  ListView() = default;
  ListView(const std::vector<T>& v)  // NOLINT: borrows as std::span does
      : from_(&v), size_(v.size()), at_([](const void* f, size_t i) -> const T& {
          return (*static_cast<const std::vector<T>*>(f))[i];
        }) {}
  ListView(const SharedList<T>& l)  // NOLINT: borrows as std::span does
      : from_(&l), size_(l.size()), at_([](const void* f, size_t i) -> const T& {
          return (*static_cast<const SharedList<T>*>(f))[i];
        }) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return at_(from_, i); }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }

 private:
  const void* from_ = nullptr;
  size_t size_ = 0;
  At at_ = nullptr;
};

}  // namespace kesh
