#pragma once
// One value kept between uses, for a large scratch block a repeated job
// makes and lets go each time: a fresh large block is a fresh mapping
// whose every page faults in as it is written, and unmapped again at its
// free. Take hands out the kept value (else a new one); Give keeps one for
// the next Take. The caller empties what it gives; a value taken while
// another use holds the kept one is simply new.
//
// Thread safety: safe for concurrent use.

#include <mutex>
#include <optional>
#include <utility>

namespace kesh {

template <class T>
class Spare {
 public:
  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;

  // The kept value, else a new one.
  T Take() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      v.swap(kept_);
    }
    return v ? std::move(*v) : T{};
  }
  // Keeps v for the next Take, unless a value is kept already: then v is
  // let go (outside the lock).
  void Give(T v) {
    std::lock_guard lock(mu_);
    if (!kept_) kept_.emplace(std::move(v));
  }

 private:
  std::mutex mu_;
  std::optional<T> kept_;  // guarded by mu_
};

}  // namespace kesh
