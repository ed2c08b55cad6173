#pragma once
// Shared records by their own id, in ascending id order: a copy costs about
// one pointer a record, where a map of them paid a tree node and a second
// copy of the id. The pointers are held in runs of at most kRun, so an
// insert in the middle moves at most one run (and the short list of runs),
// and an insert past the last id appends: an ordered fill moves nothing and
// leaves every run full.
//
// The surface is the map's it replaced (find, emplace, insert_or_assign,
// erase, operator[], iteration yielding [id, record]), so callers read it
// as that map. A record is filed under its own id: one given under another
// key is filed as a copy carrying that key, and a null record is no record
// (it erases the key).
//
// Not safe for concurrent use while changed; concurrent reads are.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh {

template <class T, auto Id = &T::ID>
class IdTable {
 public:
  using Ptr = std::shared_ptr<const T>;
  using key_type = std::string;
  using mapped_type = Ptr;
  // What one entry of the map it replaced weighed (readers charge by it).
  using value_type = std::pair<const std::string, Ptr>;
  static constexpr size_t kRun = 128;

  // One entry as iteration yields it; binds as `const auto& [id, rec]`.
  struct Entry {
    const std::string& first;
    const Ptr& second;
  };

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;
    struct Arrow {
      Entry e;
      const Entry* operator->() const { return &e; }
    };
    using pointer = Arrow;

    const_iterator() = default;
    Entry operator*() const {
      const Ptr& p = (*runs_)[r_][i_];
      return Entry{(*p).*Id, p};
    }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      if (++i_ == (*runs_)[r_].size()) {
        ++r_;
        i_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.r_ == b.r_ && a.i_ == b.i_;
    }

   private:
    friend class IdTable;
    const_iterator(const std::vector<std::vector<Ptr>>* runs, size_t r, size_t i)
        : runs_(runs), r_(r), i_(i) {}
    const std::vector<std::vector<Ptr>>* runs_ = nullptr;
    size_t r_ = 0, i_ = 0;
  };
  using iterator = const_iterator;

  // What operator[] gives: reads as the record under the key (null when
  // there is none, without filing anything), and files a record when
  // assigned.
  class Slot {
   public:
    Slot& operator=(Ptr p) {
      t_->insert_or_assign(key_, std::move(p));
      return *this;
    }
    const Ptr& get() const {
      auto it = t_->find(key_);
      return it == t_->end() ? Null() : (*it).second;
    }
    operator const Ptr&() const { return get(); }  // NOLINT: reads as the map's value
    const T& operator*() const { return *get(); }
    const T* operator->() const { return get().get(); }
    explicit operator bool() const { return get() != nullptr; }

   private:
    friend class IdTable;
    Slot(IdTable* t, std::string key) : t_(t), key_(std::move(key)) {}
    IdTable* t_;
    std::string key_;
  };

  IdTable() = default;
  // As the map's list of {key, record} pairs: the first of a repeated key
  // is kept, as the map kept it.
  IdTable(std::initializer_list<std::pair<std::string, Ptr>> entries) {
    for (const auto& [k, p] : entries) emplace(k, p);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Ids compare as the map's keys did, byte by byte.
  std::less<> key_comp() const { return {}; }
  void clear() {
    runs_.clear();
    size_ = 0;
  }

  const_iterator begin() const { return const_iterator(&runs_, 0, 0); }
  const_iterator end() const { return const_iterator(&runs_, runs_.size(), 0); }

  const_iterator find(std::string_view key) const {
    const auto [r, i, found] = locate(key);
    return found ? const_iterator(&runs_, r, i) : end();
  }
  bool contains(std::string_view key) const { return locate(key).found; }
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The record under key; throws std::out_of_range when there is none, as
  // the map did.
  const Ptr& at(std::string_view key) const {
    const auto [r, i, found] = locate(key);
    if (!found) throw std::out_of_range("IdTable::at");
    return runs_[r][i];
  }
  // The pointer held under key, to replace with a record of the same id;
  // null when there is none.
  Ptr* Mutable(std::string_view key) {
    const auto [r, i, found] = locate(key);
    return found ? &runs_[r][i] : nullptr;
  }

  // Files p under key unless key is held; gives the entry and whether it
  // was filed. A null p files nothing.
  std::pair<const_iterator, bool> emplace(std::string_view key, Ptr p) {
    const auto [r, i, found] = locate(key);
    if (found) return {const_iterator(&runs_, r, i), false};
    if (p == nullptr) return {end(), false};
    return {insertAt(r, i, Keyed(key, std::move(p))), true};
  }
  // The hint is not needed: an insert past the last id is found at once.
  std::pair<const_iterator, bool> emplace_hint(const_iterator, std::string_view key, Ptr p) {
    return emplace(key, std::move(p));
  }
  // Files p under key, in place of any record there; a null p erases key.
  void insert_or_assign(std::string_view key, Ptr p) {
    if (p == nullptr) {
      erase(key);
      return;
    }
    const auto [r, i, found] = locate(key);
    if (found) {
      runs_[r][i] = Keyed(key, std::move(p));
    } else {
      insertAt(r, i, Keyed(key, std::move(p)));
    }
  }
  // Files p under its own id, in place of any record there.
  void Put(Ptr p) {
    if (p == nullptr) return;
    const std::string& id = (*p).*Id;
    insert_or_assign(id, std::move(p));
  }

  size_t erase(std::string_view key) {
    const auto [r, i, found] = locate(key);
    if (!found) return 0;
    eraseAt(r, i);
    return 1;
  }
  // Erases the entry at it; gives the one after it.
  const_iterator erase(const_iterator it) {
    const std::string key = (*it).first;
    eraseAt(it.r_, it.i_);
    const auto [r, i, found] = locate(key);
    if (r < runs_.size() && i == runs_[r].size()) return end();
    return const_iterator(&runs_, r, i);
  }

  Slot operator[](std::string key) { return Slot(this, std::move(key)); }

  // Keeps the entries pred is false of; pred is called with each Entry.
  template <class Pred>
  size_t EraseIf(Pred&& pred) {
    IdTable kept;
    for (Entry e : *this) {
      if (!pred(e)) kept.runsAppend(e.second);
    }
    const size_t gone = size_ - kept.size_;
    if (gone != 0) *this = std::move(kept);
    return gone;
  }

  // The same ids with the same records (by pointer, as the map compared).
  friend bool operator==(const IdTable& a, const IdTable& b) {
    if (a.size_ != b.size_) return false;
    auto x = a.begin();
    for (Entry e : b) {
      if ((*x).second != e.second) return false;
      ++x;
    }
    return true;
  }

 private:
  struct Place {
    size_t r, i;
    bool found;
  };

  static const Ptr& Null() {
    static const Ptr none;
    return none;
  }
  static std::string_view IdOf(const Ptr& p) { return (*p).*Id; }

  // p itself when its id is key, else a copy carrying key.
  static Ptr Keyed(std::string_view key, Ptr p) {
    if (IdOf(p) == key) return p;
    auto copy = std::make_shared<T>(*p);
    (*copy).*Id = std::string(key);
    return copy;
  }

  // Where key is, or where it would go: the first run whose last id is not
  // below key (the last run's end when every id is below it).
  Place locate(std::string_view key) const {
    auto run = std::partition_point(runs_.begin(), runs_.end(),
                                    [key](const std::vector<Ptr>& v) { return IdOf(v.back()) < key; });
    if (run == runs_.end()) {
      if (runs_.empty()) return {0, 0, false};
      return {runs_.size() - 1, runs_.back().size(), false};
    }
    auto at = std::partition_point(run->begin(), run->end(),
                                   [key](const Ptr& p) { return IdOf(p) < key; });
    return {static_cast<size_t>(run - runs_.begin()), static_cast<size_t>(at - run->begin()),
            IdOf(*at) == key};
  }

  // Appends p, whose id is above every id held.
  void runsAppend(Ptr p) {
    if (runs_.empty() || runs_.back().size() >= kRun) {
      runs_.emplace_back();
      runs_.back().reserve(kRun);
    }
    runs_.back().push_back(std::move(p));
    ++size_;
  }

  const_iterator insertAt(size_t r, size_t i, Ptr p) {
    if (runs_.empty() || (r == runs_.size() - 1 && i == runs_[r].size() && runs_[r].size() >= kRun)) {
      runsAppend(std::move(p));
      return const_iterator(&runs_, runs_.size() - 1, runs_.back().size() - 1);
    }
    if (runs_[r].size() >= kRun) {
      // A full run is split in halves first, so no run grows past kRun.
      std::vector<Ptr> upper;
      upper.reserve(kRun);
      const size_t half = runs_[r].size() / 2;
      std::move(runs_[r].begin() + static_cast<std::ptrdiff_t>(half), runs_[r].end(),
                std::back_inserter(upper));
      runs_[r].resize(half);
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1, std::move(upper));
      if (i > half) {
        ++r;
        i -= half;
      }
    }
    std::vector<Ptr>& run = runs_[r];
    if (run.capacity() < kRun) run.reserve(kRun);
    run.insert(run.begin() + static_cast<std::ptrdiff_t>(i), std::move(p));
    ++size_;
    return const_iterator(&runs_, r, i);
  }

  void eraseAt(size_t r, size_t i) {
    std::vector<Ptr>& run = runs_[r];
    run.erase(run.begin() + static_cast<std::ptrdiff_t>(i));
    --size_;
    if (run.empty()) {
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
      return;
    }
    // A run thinned to a quarter joins the next when both fit in one, so
    // many erasures leave no long list of near-empty runs.
    if (run.size() < kRun / 4 && r + 1 < runs_.size() && run.size() + runs_[r + 1].size() <= kRun) {
      std::vector<Ptr>& next = runs_[r + 1];
      std::move(next.begin(), next.end(), std::back_inserter(run));
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r) + 1);
    }
  }

  std::vector<std::vector<Ptr>> runs_;  // each sorted and not empty; runs ascend
  size_t size_ = 0;
};

}  // namespace kesh
