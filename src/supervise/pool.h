#pragma once
// Pool: a named counting pool of slots for concurrent work. The supervised
// runner takes a slot before a child starts and gives it back once the child
// has been reaped; the engine's ask takes one of "message" around a send.
//
// Safe for concurrent use. A slot is taken and given back by the thread of
// the run that holds it.

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>

#include "base/context.h"

namespace kesh::supervise {

class Pool {
 public:
  Pool(std::string name, int size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& name() const { return name_; }
  int size() const { return size_; }
  int InUse() const;
  // Callers blocked in Take right now (a handshake for tests).
  int Waiting() const;

  // Takes a free slot at once; false when none is free.
  [[nodiscard]] bool TryTake();
  // Waits for a free slot or for one of the signals to close (null entries
  // are skipped). True when a slot was taken.
  [[nodiscard]] bool Take(std::initializer_list<const Signal*> stop);
  // Gives back one slot taken before.
  void Give();

 private:
  const std::string name_;
  const int size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int in_use_ = 0;   // guarded by mu_
  int waiting_ = 0;  // guarded by mu_
};

inline constexpr int kModelSlots = 2;
inline constexpr int kMessageSlots = 4;

// The process's two pools: "model" (headless model children, 2 slots) and
// "message" (the engine's ask, 4 slots).
Pool& ModelPool();
Pool& MessagePool();

}  // namespace kesh::supervise
