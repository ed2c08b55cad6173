#pragma once
// A record's rarely set members, held apart on the heap so that a record
// without any of them pays one pointer for them all, while its JSON stays as
// if they stood in the record itself: named in a record's table with
// KESH_INLINE, the box's members are written flat at that place (an empty box
// writes as a box of defaults would) and read flat, the box made only when
// one of its keys comes with a value.
//
// Reads never fail and never allocate: an empty box reads as a default T.
// Changes go through Edit, which makes the box (or its own copy of a value
// shared with another box) first. Copies share the value until one of them is
// changed, as SharedBox does; boxes that share one may be read from any
// threads, one box is as any value while it is changed.
//
// An empty box and a box of defaults are one value: they compare equal and
// write the same bytes, so comparisons agree with what is published.

#include <memory>
#include <utility>

#include "base/memory/shared_box.h"

namespace kesh {

template <class T>
class FlatBox {
 public:
  using value_type = T;
  static constexpr bool kJsonFlat = true;

  FlatBox() = default;

  // The parts, or defaults when none was set.
  const T& operator*() const { return p_ ? *p_ : Defaults(); }
  const T* operator->() const { return p_ ? p_.get() : &Defaults(); }
  // Whether the box holds a value (perhaps one of defaults).
  bool has_value() const { return p_ != nullptr; }

  // The value to change, this box's own.
  T& Edit() { return OwnShared(p_); }
  // Sets one member, making the box only for a value other than the
  // member's default: a reader that copies every stored member in does not
  // make a box for a record that has none of them. An unchanged value is
  // left alone, so a box shared with a published copy stays shared.
  template <class M, class V>
  void Set(M T::*member, V&& v) {
    if ((**this).*member == v) return;
    Edit().*member = std::forward<V>(v);
  }
  void reset() { p_.reset(); }
  // Lets the value go when it holds only defaults, so a record whose rare
  // parts were all cleared costs as one that never had any.
  void Shrink() {
    if (p_ && *p_ == Defaults()) p_.reset();
  }

  static const T& Defaults() {
    static const T defaults{};
    return defaults;
  }

  friend bool operator==(const FlatBox& a, const FlatBox& b) {
    if (a.p_ == b.p_) return true;
    return *a == *b;
  }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace kesh
