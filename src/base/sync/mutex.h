#pragma once
// A mutex the thread-safety analysis knows (base/sync/thread_annotations.h):
// std::mutex carries no capability attribute, so a field guarded by one
// cannot be checked. Mutex is a std::mutex that can; MutexLock holds it for
// a scope (and may let it go early), as std::lock_guard and
// std::unique_lock do for a std::mutex. CondVar is a condition variable
// whose waits the analysis sees holding the Mutex they wait on.
//
// A Mutex knows which thread holds it, so AssertHeld, which tells the
// analysis the caller holds it, also checks that at run time where checks
// are on (a build without NDEBUG, and the ThreadSanitizer build): a claim
// that is false stops the program there rather than letting a guarded field
// be touched unguarded.
//
// Not copyable or movable; safe for concurrent use like any mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/sync/thread_annotations.h"

// Run-time lock checks (Mutex::AssertHeld): on without NDEBUG and under
// ThreadSanitizer, off in a release build.
#if !defined(KESH_CHECK_LOCKS)
#if !defined(NDEBUG) || defined(__SANITIZE_THREAD__)
#define KESH_CHECK_LOCKS 1
#else
#define KESH_CHECK_LOCKS 0
#endif
#endif

namespace kesh {

class KESH_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KESH_ACQUIRE() {
    mu_.lock();
    Took();
  }
  bool try_lock() KESH_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    Took();
    return true;
  }
  void unlock() KESH_RELEASE() {
    LetGo();
    mu_.unlock();
  }
  // Tells the analysis the caller holds this mutex (a callback run under
  // it, say); where checks are on, stops the program when it does not.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(this) {
#if KESH_CHECK_LOCKS
    if (!HeldHere()) {
      std::fputs("kesh: a mutex said to be held is not held by this thread\n", stderr);
      std::abort();
    }
#endif
  }
  // Whether the calling thread holds this mutex (through lock, try_lock or
  // a CondVar's wait); for checks, never for choosing what to do.
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // The std::mutex beneath, for CondVar; one that takes or lets it go
  // through this reference says so with Took and LetGo.
  std::mutex& Native() KESH_RETURN_CAPABILITY(this) { return mu_; }
  void Took() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void LetGo() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  // Written only by the holder; read by a thread asking whether it is the
  // holder, which it is only if it wrote its own id.
  std::atomic<std::thread::id> owner_{};
};

class KESH_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KESH_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KESH_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the scope ends, and takes it again; the
  // scope's end lets it go only if held then.
  void Unlock() KESH_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() KESH_ACQUIRE() {
    mu_.lock();
    held_ = true;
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
    mu.LetGo();
    cv_.wait(held);
    mu.Took();
    held.release();  // the caller's hold goes on
  }
  // As Wait, until a time on the steady clock at the latest; false once
  // that time has come (the caller tests its condition either way).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point until) KESH_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.Native(), std::adopt_lock);
    mu.LetGo();
    const bool woke = cv_.wait_until(held, until) == std::cv_status::no_timeout;
    mu.Took();
    held.release();
    return woke;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) KESH_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kesh
