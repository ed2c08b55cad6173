#include "supervise/spawn_attr.h"

#include <signal.h>

#include <cstring>

namespace kesh::supervise {

GroupSpawnAttr::GroupSpawnAttr() {
  posix_spawnattr_init(&attr_);
  posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr_, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  // Every signal, including the two glibc keeps for itself (sigfillset
  // leaves them out, and posix_spawn would hand them over ignored).
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr_, &all);
}

GroupSpawnAttr::~GroupSpawnAttr() { posix_spawnattr_destroy(&attr_); }

}  // namespace kesh::supervise
