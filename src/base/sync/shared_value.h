#pragma once
// An optional value that copies share instead of duplicating: for large
// records that are built once and then only read, where every copy of the
// record that holds them would otherwise copy them whole. Reads are const;
// a new value replaces the shared one, never changes it. Equality compares
// the values, as std::optional's does.
//
// Safe to copy and read from several threads; assigning is as for any value.

#include <memory>
#include <optional>
#include <utility>

namespace kesh {

template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  SharedValue(std::nullopt_t) {}  // NOLINT: reads like std::optional
  SharedValue(T v) : v_(std::make_shared<const T>(std::move(v))) {}  // NOLINT

  SharedValue& operator=(std::nullopt_t) {
    v_.reset();
    return *this;
  }
  SharedValue& operator=(T v) {
    v_ = std::make_shared<const T>(std::move(v));
    return *this;
  }
  void reset() { v_.reset(); }

  bool has_value() const { return v_ != nullptr; }
  explicit operator bool() const { return v_ != nullptr; }
  const T& operator*() const { return *v_; }
  const T* operator->() const { return v_.get(); }

  friend bool operator==(const SharedValue& a, const SharedValue& b) {
    if (a.v_ == b.v_) return true;
    if (!a.v_ || !b.v_) return false;
    return *a.v_ == *b.v_;
  }

 private:
  std::shared_ptr<const T> v_;
};

}  // namespace kesh
