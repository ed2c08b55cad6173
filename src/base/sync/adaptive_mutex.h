#pragma once
// A mutex for critical sections a few instructions long that many threads
// take at once (the first walk's readers adding files to the transcript
// index): a waiter spins a little before it sleeps, as glibc's adaptive
// mutex does. With a plain mutex each collision puts the waiter to sleep
// and wakes it again, which costs far more than the section it waited for.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock), not
// std::condition_variable's. Not copyable or movable; safe for concurrent
// use like any mutex.

#include <pthread.h>

namespace kesh {

class AdaptiveMutex {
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

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace kesh
