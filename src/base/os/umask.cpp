#include "base/os/umask.h"

#include <sys/stat.h>

#include <mutex>

namespace kesh {

void WithUmask(mode_t mask, const std::function<void()>& step) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const mode_t old = ::umask(mask);
  struct Restore {
    mode_t old;
    ~Restore() { ::umask(old); }
  } restore{old};
  step();
}

}  // namespace kesh
