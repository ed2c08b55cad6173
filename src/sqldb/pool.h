#pragma once
// Internal: the bounded connection pool both drivers share. Callers beyond
// max wait for a connection to come back, or for their context.
//
// Threads: safe for concurrent use.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kesh::sqldb::internal {

template <class Conn>
class ConnPool {
 public:
  using Open = std::function<Result<std::unique_ptr<Conn>>()>;
  ConnPool(int max, Open open) : max_(max < 1 ? 1 : max), open_(std::move(open)) {}

  // An idle connection, a new one while fewer than max are open, or the
  // first one given back. Fails when the pool is closed, the context is
  // done first, or a new connection cannot be opened.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (closed_) return Fail(Code::kFailedPrecondition, "sql: the database is closed");
        if (!idle_.empty()) {
          std::unique_ptr<Conn> c = std::move(idle_.back());
          idle_.pop_back();
          return c;
        }
        if (opened_ < max_) {
          ++opened_;
          break;
        }
        KESH_TRY(ctx.Err());
        // Woken by a connection coming back; the short wait also looks at
        // the context again.
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    Result<std::unique_ptr<Conn>> c = open_();
    if (!c) Forget();
    return c;
  }

  // Gives a connection back; a broken one is dropped.
  void Release(std::unique_ptr<Conn> c, bool broken) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!broken && !closed_) {
        idle_.push_back(std::move(c));
        c = nullptr;
      } else {
        --opened_;
      }
    }
    cv_.notify_one();
    c.reset();
  }

  // Takes a connection opened by the caller as one of the pool's, idle.
  void Adopt(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    ++opened_;
    idle_.push_back(std::move(c));
  }

  // Refuses further use and drops the idle connections.
  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      opened_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
    }
    cv_.notify_all();
  }

 private:
  void Forget() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --opened_;
    }
    cv_.notify_one();
  }

  const int max_;
  const Open open_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::vector<std::unique_ptr<Conn>> idle_;
  int opened_ = 0;
  bool closed_ = false;
};

}  // namespace kesh::sqldb::internal
