#pragma once
// A mutex for critical sections a few instructions long that many threads
// take at once (the first walk's readers adding files to the transcript
// index): a waiter spins a little before it sleeps, as glibc's adaptive
// mutex does. With a plain mutex each collision puts the waiter to sleep
// and wakes it again, which costs far more than the section it waited for.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock,
// std::condition_variable_any), not std::condition_variable's. A capability
// the thread-safety analysis knows (base/sync/thread_annotations.h), held
// for a scope by AdaptiveMutexLock. Not copyable or movable; safe for
// concurrent use like any mutex.

#include <pthread.h>

#include "base/sync/thread_annotations.h"

namespace kesh {

class KESH_CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() KESH_ACQUIRE() { pthread_mutex_lock(&mu_); }
  bool try_lock() KESH_TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() KESH_RELEASE() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

class KESH_SCOPED_CAPABILITY AdaptiveMutexLock {
 public:
  explicit AdaptiveMutexLock(AdaptiveMutex& mu) KESH_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~AdaptiveMutexLock() KESH_RELEASE() { mu_.unlock(); }
  AdaptiveMutexLock(const AdaptiveMutexLock&) = delete;
  AdaptiveMutexLock& operator=(const AdaptiveMutexLock&) = delete;

 private:
  AdaptiveMutex& mu_;
};

}  // namespace kesh
