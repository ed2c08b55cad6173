#pragma once
// A mutex the thread-safety analysis knows (base/sync/thread_annotations.h):
// std::mutex carries no capability attribute, so a field guarded by one
// cannot be checked. Mutex is a std::mutex that can; MutexLock holds it for
// a scope (and may let it go early), as std::lock_guard and
// std::unique_lock do for a std::mutex. CondVar is a condition variable
// whose waits the analysis sees holding the Mutex they wait on.
//
// Not copyable or movable; safe for concurrent use like any mutex.

#include <condition_variable>
#include <mutex>

#include "base/sync/thread_annotations.h"

namespace kesh {

class KESH_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KESH_ACQUIRE() { mu_.lock(); }
  bool try_lock() KESH_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() KESH_RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds this mutex (a callback run under
  // it, say); checks nothing at run time.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(this) {}
  std::mutex& Native() KESH_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class KESH_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KESH_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KESH_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the scope ends; once.
  void Unlock() KESH_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex, as std::condition_variable is over a
// std::mutex. A wait needs the mutex held, lets it go while it sleeps and
// holds it again before it returns, so the analysis sees it held
// throughout; the condition is tested by the caller around it, where the
// fields it reads are known guarded:
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // May wake without a notify, as any condition variable may.
  void Wait(Mutex& mu) KESH_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.Native(), std::adopt_lock);
    cv_.wait(held);
    held.release();  // the caller's hold goes on
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kesh
