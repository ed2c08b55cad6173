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

#include <cstddef>
#include <exception>
#include <functional>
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
// waits for it; nullopt when no thread started (not wanted, or refused) or
// the work threw, and the caller then works it out itself.
template <class T>
class Beside {
 public:
  Beside(std::string_view what, bool wanted, std::function<std::optional<T>()> fn) {
    if (!wanted) return;
    Result<std::thread> t = StartThread(what, [this, fn = std::move(fn)] {
      try {
        got_ = fn();
      } catch (const std::exception&) {
        got_.reset();
      }
    });
    if (t) thread_ = std::move(*t);
    started_ = thread_.joinable();
  }
  ~Beside() { Join(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  bool Started() const { return started_; }
  std::optional<T> Take() {
    Join();
    return std::exchange(got_, std::nullopt);
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<T> got_;
  std::thread thread_;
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
