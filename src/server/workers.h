#pragma once
// The server's side workers: coalesced kinds (poke, hook, limits refresh),
// where a request that arrives while one waits adds nothing, and latest-wins
// queues (onboarding reads), where only the newest waiting list runs next.
// Both start their threads at the first request and live as long as the
// server. Also the detail lanes' places. Internal to the server; safe for concurrent use.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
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
      std::lock_guard lock(mu);
      if (stopped) return;
      if (threads.empty()) {
        for (int i = 0; i < workers; ++i) {
          Result<std::thread> t = ::kesh::StartThread("the " + name + " worker", [this, run, fn] {
            for (;;) {
              {
                std::unique_lock l(mu);
                cv.wait(l, [&] { return slot || stopped; });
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
        cv.notify_one();
      }
    }
    for (const Error& e : failed)
      Log(fmt::format("kesh: {}; {}", e.text(),
                      failed.size() == static_cast<size_t>(workers) ? "this request was dropped, still serving"
                                                                    : "fewer workers, still serving"));
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    }
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  const std::string name;
  const int workers;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool slot = false;
  bool stopped = false;
  std::vector<std::thread> threads;
};

struct Server::LatestWins {
  using Fn = std::function<void(const std::vector<std::string>&)>;
  explicit LatestWins(std::string name) : name(std::move(name)) {}

  // Replaces any list still waiting with this one.
  void Ask(std::vector<std::string> repos,
           const std::function<void(const std::function<void()>&)>& run, const Fn& fn) {
    std::optional<Error> failed;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      if (!thread.joinable()) {
        Result<std::thread> t = ::kesh::StartThread("the " + name + " worker", [this, run, fn] {
          for (;;) {
            std::vector<std::string> list;
            {
              std::unique_lock l(mu);
              cv.wait(l, [&] { return slot.has_value() || stopped; });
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
        cv.notify_one();
      }
    }
    // Dropped; the next request tries again.
    if (failed) Log(fmt::format("kesh: {}; this request was dropped, still serving", failed->text()));
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  const std::string name;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::optional<std::vector<std::string>> slot;
  bool stopped = false;
  std::thread thread;
};

// One lane's counting places: taken without waiting (none free: the caller
// answers "busy"), always given back.
struct Server::Places {
  Places(int waiting_max, int running_max) : waiting_max(waiting_max), running_max(running_max) {}

  bool TakeWaiting() { return Take(waiting, waiting_max); }
  void GiveWaiting() { Give(waiting); }
  bool TakeRunning() { return Take(running, running_max); }
  void GiveRunning() { Give(running); }
  int Waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }

  const int waiting_max, running_max;

 private:
  bool Take(int& n, int max) {
    std::lock_guard lock(mu);
    if (n >= max) return false;
    ++n;
    return true;
  }
  void Give(int& n) {
    std::lock_guard lock(mu);
    --n;
  }

  std::mutex mu;  // guards the counts
  int waiting = 0;
  int running = 0;
};

}  // namespace kesh::server
