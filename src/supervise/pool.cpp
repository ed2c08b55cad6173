#include "supervise/pool.h"

#include <algorithm>
#include <vector>

namespace kesh::supervise {

Pool::Pool(std::string name, int size) : name_(std::move(name)), size_(std::max(size, 0)) {}

int Pool::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool Pool::TryTake() {
  std::lock_guard lock(mu_);
  if (in_use_ >= size_) return false;
  ++in_use_;
  return true;
}

bool Pool::Take(std::initializer_list<const Signal*> stop) {
  // Subscribed before the lock is taken: OnClose runs at once on this thread
  // when a signal is already closed, and its function takes the lock.
  std::vector<Signal::Subscription> subs;
  for (const Signal* s : stop)
    if (s) subs.push_back(s->OnClose([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    }));
  auto stopped = [&] {
    for (const Signal* s : stop)
      if (s && s->IsClosed()) return true;
    return false;
  };
  std::unique_lock lock(mu_);
  for (;;) {
    if (in_use_ < size_) {
      ++in_use_;
      return true;
    }
    if (stopped()) return false;
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

void Pool::Give() {
  {
    std::lock_guard lock(mu_);
    if (in_use_ > 0) --in_use_;
  }
  cv_.notify_all();
}

Pool& ModelPool() {
  static Pool* pool = new Pool("model", kModelSlots);  // never destroyed: runs may outlive main
  return *pool;
}

Pool& MessagePool() {
  static Pool* pool = new Pool("message", kMessageSlots);
  return *pool;
}

}  // namespace kesh::supervise
