#pragma once
// An optional value that copies share instead of duplicating: for large
// records that are built once and then only read, where every copy of the
// record that holds them would otherwise copy them whole. Reads are const;
// a change goes through Edit, which copies the value first when another
// copy shares it, so no other holder ever sees it change. Equality compares
// the values, as std::optional's does.
//
// Safe to copy and read from several threads; assigning and Edit are as
// for any value (the caller owns this copy while it changes it). Edit
// changes the value in place only when no other copy holds it on any
// thread, as with a value just made.

#include <memory>
#include <optional>
#include <utility>

namespace kesh {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(std::nullopt_t) {}  // NOLINT: reads like std::optional
  SharedValue(T v) : v_(std::make_shared<T>(std::move(v))) {}  // NOLINT

  SharedValue& operator=(std::nullopt_t) {
    v_.reset();
    return *this;
  }
  SharedValue& operator=(T v) {
    v_ = std::make_shared<T>(std::move(v));
    return *this;
  }
  void reset() { v_.reset(); }

  bool has_value() const { return v_ != nullptr; }
  explicit operator bool() const { return v_ != nullptr; }
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_.get(); }

  // The value to change: this copy's own, copied out of the shared one
  // first when another copy holds it too. Empty: a default value is made.
  T& Edit() {
    if (!v_) {
      v_ = std::make_shared<T>();
    } else if (v_.use_count() > 1) {
      v_ = std::make_shared<T>(*v_);
    }
    return *v_;
  }
  // The value moved out (copied when shared), leaving this empty; none
  // when empty.
  std::optional<T> Take() {
    if (!v_) return std::nullopt;
    std::shared_ptr<T> held = std::exchange(v_, nullptr);
    if (held.use_count() > 1) return std::optional<T>(*held);
    return std::optional<T>(std::move(*held));
  }
  // Whether both copies hold the very same value (not merely equal ones).
  bool SameAs(const SharedValue& o) const { return v_ != nullptr && v_ == o.v_; }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    if (a.v_ == b.v_) return true;
    if (!a.v_ || !b.v_) return false;
    return *a.v_ == *b.v_;
  }

 private:
  std::shared_ptr<T> v_;
};

}  // namespace kesh
