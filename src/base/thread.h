#pragma once
// The one way library code starts a thread. Starting one can fail (a process
// or thread limit, memory short); std::thread's constructor then throws, and
// an exception that leaves a thread's starter would end the process. Here the
// failure is a value, so the caller closes only what the thread was for, says
// so in one log line, and goes on.
//
// Every start goes through one process-wide seam; tests replace it to refuse
// starts. Safe for concurrent use.
//
//   KESH_ASSIGN_OR_RETURN(std::thread t, StartThread("tail", [this] { Loop(); }));

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace kesh {

// Starts fn as std::thread's constructor does, throwing (std::system_error)
// when it cannot. The seam's own shape, so a test's replacement looks like
// the real call.
using ThreadStarter = std::function<std::thread(std::function<void()> fn)>;

// Starts fn on a new thread through the process's seam. On failure fn is not
// run and the error reads "starting a thread for <what>: <why>" (code
// Unavailable).
[[nodiscard]] Result<std::thread> StartThread(std::string_view what, std::function<void()> fn);

// As StartThread, and the thread is detached at once.
[[nodiscard]] Status StartDetached(std::string_view what, std::function<void()> fn);

// Starts through the process's seam and throws as std::thread does; for the
// few callers (the server's own settings) that keep a seam of their own.
std::thread StartThreadOrThrow(std::function<void()> fn);

// A value worked out on a thread of its own while the caller goes on. Take
// gives it; nullopt when no thread started (not wanted, or refused) or the
// work threw, and the caller then works it out itself. Whoever comes first
// does the work: a Take before the thread has begun it runs it on the
// caller's thread instead, since on a busy machine a new thread may wait
// longer for a core than the work takes, and the caller has one. The thread
// is detached and shares only its claim and result with this; the work
// never outlives this object (the destructor waits for a claimed run and
// drops an unclaimed one). Not for concurrent use; one thread owns it.
template <class T>
class Beside {
 public:
  Beside(std::string_view what, bool wanted, std::function<std::optional<T>()> fn) {
    if (!wanted) return;
    auto s = std::make_shared<Shared>();
    s->fn = std::move(fn);
    Result<std::thread> t = StartThread(what, [s] {
      if (s->Claim()) s->RunAndPost();
    });
    if (!t || !t->joinable()) return;
    t->detach();
    s_ = std::move(s);
    started_ = true;
  }
  ~Beside() {
    if (s_ == nullptr) return;
    if (s_->Claim()) {
      s_->fn = nullptr;
    } else {
      s_->Wait();
    }
    s_->got.reset();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  bool Started() const { return started_; }
  std::optional<T> Take() {
    if (s_ == nullptr) return std::nullopt;
    std::shared_ptr<Shared> s = std::move(s_);
    if (s->Claim()) return s->Run();
    s->Wait();
    return std::exchange(s->got, std::nullopt);
  }

 private:
  struct Shared {
    std::atomic<bool> claimed{false};
    // Touched only by whoever won the claim.
    std::function<std::optional<T>()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;        // guarded by mu
    std::optional<T> got;     // written before done, read after it

    bool Claim() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    std::optional<T> Run() {
      std::optional<T> v;
      try {
        v = fn();
      } catch (...) {
        v.reset();
      }
      fn = nullptr;
      return v;
    }
    void RunAndPost() {
      std::optional<T> v = Run();
      {
        std::lock_guard lock(mu);
        got = std::move(v);
        done = true;
      }
      cv.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return done; });
    }
  };
  std::shared_ptr<Shared> s_;  // null: not started, or taken
  bool started_ = false;
};

// The cores this process may run on (its affinity, which taskset and CPU
// sets narrow), at least 1; the machine's count when it cannot be read.
// Threads beyond it only wait for one another.
size_t UsableCores();

// Test seam: while one lives, every start goes through starter instead of
// std::thread (the latest wins; destroy in reverse order).
class ScopedThreadStarter {
 public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

 private:
  ThreadStarter previous_;
};

}  // namespace kesh
