#pragma once

#include <cstddef>

namespace kesh {

// A forward iterator over a table that holds its rows packed rather than as
// objects to point at: each row is made from its index when read (by the
// table's rowAt, which may be private if the table befriends this), and is
// valid until the iterator moves.
template <class Of, class Row>
class RowAtIterator {
 public:
  RowAtIterator(const Of* of, size_t at) : of_(of), at_(at) {}
  const Row& operator*() const { return row_ = of_->rowAt(at_); }
  const Row* operator->() const { return &**this; }
  RowAtIterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const RowAtIterator& o) const { return of_ == o.of_ && at_ == o.at_; }
  size_t at() const { return at_; }

 private:
  const Of* of_;
  size_t at_;
  mutable Row row_;
};

}  // namespace kesh
