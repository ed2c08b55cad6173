#pragma once
// A shared pointer one thread publishes and others read. Used in place of
// std::atomic<std::shared_ptr>: g++ 12's releases its lock bit with a relaxed
// store after a load, so a later store's write of the pointer is not ordered
// after that read — a data race by the memory model, which ThreadSanitizer
// reports.

#include <memory>
#include <mutex>
#include <utility>

namespace kesh {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void store(std::shared_ptr<T> v) { exchange(std::move(v)); }  // the old value dies unlocked
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    return std::exchange(v_, std::move(v));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
};

}  // namespace kesh
