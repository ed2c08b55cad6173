#pragma once
// The spawn attributes of a child that leads a process group of its own and
// starts with no signal blocked and every signal at its default disposition.
// A blocked mask and ignored dispositions survive exec: a child that
// inherited its parent's blocked SIGTERM would never stop. Owns the
// attributes for its lifetime; one thread uses a value at a time.

#include <spawn.h>

namespace kesh::supervise {

class GroupSpawnAttr {
 public:
  GroupSpawnAttr();
  ~GroupSpawnAttr();
  GroupSpawnAttr(const GroupSpawnAttr&) = delete;
  GroupSpawnAttr& operator=(const GroupSpawnAttr&) = delete;

  // For posix_spawn and posix_spawnp; valid while this value lives.
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace kesh::supervise
