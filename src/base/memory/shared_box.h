#pragma once
// An optional value kept on the heap and shared by its copies until one of
// them is changed: for a large, rarely set or built-once part of a record
// that is copied often (a row as built and as published, a board as pulled
// and as shown), so that an absent part costs a pointer and a present one
// is held once however many copies share it. It reads like std::optional
// (has_value, *, ->, value, emplace, reset, value_type), compares by value
// as std::optional does, and the JSON records write and read it as one.
//
// Every read is const, on a const box or not, so reading never copies a
// shared value. A change goes through Edit (or a new value, emplace,
// reset, Take), which first gives this box a value of its own when another
// box shares it, so no other box ever sees it change; a value held alone
// is changed where it is.
//
// A shared value is never changed in place, so boxes that share one may be
// copied and read from any threads. One box is as any value: not safe for
// concurrent use while it is changed (the caller owns it meanwhile).

#include <memory>
#include <optional>
#include <utility>

namespace kesh {

// The value p holds, made its own first: a default one when p is empty, a
// copy when another pointer shares it. For boxes that hand out no sharer
// while they are changed, so a count of one cannot rise under the caller.
template <class T>
T& OwnShared(std::shared_ptr<T>& p) {
  if (!p) {
    p = std::make_shared<T>();
  } else if (p.use_count() > 1) {
    p = std::make_shared<T>(*p);
  }
  return *p;
}

template <class T>
class SharedBox {
 public:
  using value_type = T;
  static constexpr bool kJsonOptional = true;

  SharedBox() = default;
  SharedBox(std::nullopt_t) {}                                    // NOLINT: reads like optional
  SharedBox(const T& v) : p_(std::make_shared<T>(v)) {}           // NOLINT
  SharedBox(T&& v) : p_(std::make_shared<T>(std::move(v))) {}     // NOLINT
  SharedBox(const std::optional<T>& v) {                          // NOLINT
    if (v) p_ = std::make_shared<T>(*v);
  }
  SharedBox(std::optional<T>&& v) {  // NOLINT
    if (v) p_ = std::make_shared<T>(std::move(*v));
  }

  SharedBox& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  SharedBox& operator=(const T& v) {
    p_ = std::make_shared<T>(v);
    return *this;
  }
  SharedBox& operator=(T&& v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }
  SharedBox& operator=(const std::optional<T>& v) {
    if (v) {
      p_ = std::make_shared<T>(*v);
    } else {
      p_.reset();
    }
    return *this;
  }
  SharedBox& operator=(std::optional<T>&& v) {
    if (v) {
      p_ = std::make_shared<T>(std::move(*v));
    } else {
      p_.reset();
    }
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Present values only, as with std::optional.
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T& value() const { return *p_; }
  template <class U>
  T value_or(U&& other) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(other));
  }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_shared<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  // The value to change: this box's own, copied out of the shared one first
  // when another box holds it too. Empty: a default value is made.
  T& Edit() { return OwnShared(p_); }
  // The value moved out (copied when shared), leaving this empty; none
  // when empty.
  std::optional<T> Take() {
    if (!p_) return std::nullopt;
    std::shared_ptr<T> held = std::exchange(p_, nullptr);
    if (held.use_count() > 1) return std::optional<T>(*held);
    return std::optional<T>(std::move(*held));
  }

  // The value itself, to tell shared values apart; null when absent.
  const T* get() const { return p_.get(); }
  // Whether both boxes hold the very same value (not merely equal ones).
  bool SameAs(const SharedBox& o) const { return p_ != nullptr && p_ == o.p_; }
  // The value as an optional, for callers that keep one.
  std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const SharedBox& a, const SharedBox& b) {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const SharedBox& a, const std::optional<T>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }
  friend bool operator==(const SharedBox& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const SharedBox& a, const T& b) { return a.p_ && *a.p_ == b; }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace kesh
