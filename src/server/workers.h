#pragma once
// The server's side workers: coalesced kinds (poke, hook, limits refresh),
// where a request that arrives while one waits adds nothing, and latest-wins
// queues (onboarding reads), where only the newest waiting list runs next.
// Both start their threads at the first request and live as long as the
// server. Also the detail lanes' places. Internal to the server; safe for concurrent use.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sync/mutex.h"
#include "base/thread.h"
#include "server/server.h"

namespace kesh::server {

struct Server::Coalesced {
  Coalesced(std::string name, int workers) : name(std::move(name)), workers(workers) {}

  // Puts a signal in the one slot unless one waits; the first call starts
  // the workers, which run each signal through run.
  // A worker that cannot start is logged; with none running the signal is
  // dropped, and the next one tries again.
  void Put(const std::function<void(const std::function<void()>&)>& run,
              const std::function<void()>& fn) {
    std::vector<Error> failed;
    {
      MutexLock lock(mu);
      if (stopped) return;
      if (threads.empty()) {
        for (int i = 0; i < workers; ++i) {
          Result<std::thread> t = ::kesh::StartThread("the " + name + " worker", [this, run, fn] {
            for (;;) {
              {
                MutexLock l(mu);
                while (!slot && !stopped) cv.Wait(mu);
                if (stopped) return;
                slot = false;
              }
              run(fn);
            }
          });
          if (t) threads.push_back(std::move(*t));
          else failed.push_back(std::move(t).error());
        }
      }
      if (!threads.empty() && !slot) {
        slot = true;
        cv.NotifyOne();
      }
    }
    for (const Error& e : failed)
      Log(fmt::format("kesh: {}; {}", e.text(),
                      failed.size() == static_cast<size_t>(workers) ? "this request was dropped, still serving"
                                                                    : "fewer workers, still serving"));
  }

  void Stop() {
    std::vector<std::thread> ending;
    {
      MutexLock lock(mu);
      stopped = true;
      cv.NotifyAll();
      ending = std::move(threads);  // no Put starts one once stopped
    }
    for (std::thread& t : ending) t.join();
  }

  const std::string name;
  const int workers;
  Mutex mu;
  CondVar cv;
  bool slot KESH_GUARDED_BY(mu) = false;
  bool stopped KESH_GUARDED_BY(mu) = false;
  std::vector<std::thread> threads KESH_GUARDED_BY(mu);
};

struct Server::LatestWins {
  using Fn = std::function<void(const std::vector<std::string>&)>;
  explicit LatestWins(std::string name) : name(std::move(name)) {}

  // Replaces any list still waiting with this one.
  void Ask(std::vector<std::string> repos,
           const std::function<void(const std::function<void()>&)>& run, const Fn& fn) {
    std::optional<Error> failed;
    {
      MutexLock lock(mu);
      if (stopped) return;
      if (!thread.joinable()) {
        Result<std::thread> t = ::kesh::StartThread("the " + name + " worker", [this, run, fn] {
          for (;;) {
            std::vector<std::string> list;
            {
              MutexLock l(mu);
              while (!slot.has_value() && !stopped) cv.Wait(mu);
              if (stopped) return;
              list = std::move(*slot);
              slot.reset();
            }
            run([&] { fn(list); });
          }
        });
        if (t) thread = std::move(*t);
        else failed = std::move(t).error();
      }
      if (!failed) {
        slot = std::move(repos);
        cv.NotifyOne();
      }
    }
    // Dropped; the next request tries again.
    if (failed) Log(fmt::format("kesh: {}; this request was dropped, still serving", failed->text()));
  }

  void Stop() {
    std::thread ending;
    {
      MutexLock lock(mu);
      stopped = true;
      cv.NotifyAll();
      ending = std::move(thread);  // no Ask starts one once stopped
    }
    if (ending.joinable()) ending.join();
  }

  const std::string name;
  Mutex mu;
  CondVar cv;
  std::optional<std::vector<std::string>> slot KESH_GUARDED_BY(mu);
  bool stopped KESH_GUARDED_BY(mu) = false;
  std::thread thread KESH_GUARDED_BY(mu);
};

// One lane's counting places: taken without waiting (none free: the caller
// answers "busy"), always given back.
struct Server::Places {
  Places(int waiting_max, int running_max) : waiting_max(waiting_max), running_max(running_max) {}

  bool TakeWaiting() {
    MutexLock lock(mu);
    return Take(waiting, waiting_max);
  }
  void GiveWaiting() {
    MutexLock lock(mu);
    --waiting;
  }
  bool TakeRunning() {
    MutexLock lock(mu);
    return Take(running, running_max);
  }
  void GiveRunning() {
    MutexLock lock(mu);
    --running;
  }
  int Waiting() {
    MutexLock lock(mu);
    return waiting;
  }

  const int waiting_max, running_max;

 private:
  static bool Take(int& n, int max) {
    if (n >= max) return false;
    ++n;
    return true;
  }

  Mutex mu;
  int waiting KESH_GUARDED_BY(mu) = 0;
  int running KESH_GUARDED_BY(mu) = 0;
};

}  // namespace kesh::server
