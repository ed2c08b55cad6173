#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/thread.h"

namespace kesh {
namespace {

// One thread runs every real timer, in deadline order. Leaked on purpose:
// timers may be stopped from static destructors at exit.
class TimerService {
 public:
  static TimerService& Get() {
    static auto* service = new TimerService();
    return *service;
  }

  uint64_t Add(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      // Unstarted, the timers wait (none fires) until a later one starts it.
      if (Status st = StartDetached("the timers", [this] { Run(); }); st) started_ = true;
      else Log("clock: " + st.error().text() + "; timers wait for the next try");
    }
    uint64_t id = next_id_++;
    auto it = queue_.emplace(when, id);
    entries_.emplace(id, Entry{std::move(fn), it});
    cv_.notify_all();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    queue_.erase(it->second.pos);
    entries_.erase(it);
    return true;
  }

 private:
  using Queue = std::multimap<std::chrono::steady_clock::time_point, uint64_t>;
  struct Entry {
    std::function<void()> fn;
    Queue::iterator pos;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the wait reads its deadline again once it wakes, and a
      // Remove meanwhile has freed the queue's entry.
      const std::chrono::steady_clock::time_point when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      uint64_t id = first->second;
      queue_.erase(first);
      auto it = entries_.find(id);
      std::function<void()> fn = std::move(it->second.fn);
      entries_.erase(it);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A timer function must not take the timer thread down with it.
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;                         // guarded by mu_
  std::map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t next_id_ = 1;               // guarded by mu_
  bool started_ = false;               // guarded by mu_
};

class RealTimer : public Timer::Impl {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  bool Stop() override {
    if (!id_) return false;
    bool stopped = TimerService::Get().Remove(id_);
    id_ = 0;
    return stopped;
  }

 private:
  uint64_t id_;
};

class RealClock : public Clock {
 public:
  Time Now() const override { return kesh::Now(); }

  bool WaitUntil(Time deadline, const Signal* stop) const override {
    for (;;) {
      Time now = Now();
      if (now >= deadline) return true;
      Duration remaining = deadline - now;
      if (stop) {
        if (stop->WaitFor(remaining)) return false;
      } else {
        std::this_thread::sleep_for(remaining);
      }
    }
  }

  Timer AfterFunc(Time when, std::function<void()> fn) const override {
    auto steady = std::chrono::steady_clock::now() + (when - Now());
    return Timer(std::make_unique<RealTimer>(TimerService::Get().Add(steady, std::move(fn))));
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace kesh
