#pragma once
// Internal: the bounded connection pool both drivers share, a Gate over its
// connections.
//
// Threads: safe for concurrent use.

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sqldb/gate.h"

namespace kesh::sqldb::internal {

template <class Conn>
class ConnPool {
 public:
  using Open = std::function<Result<std::unique_ptr<Conn>>(const Context&)>;
  ConnPool(int max, Duration wait, Open open) : gate_(max, "connection free"), wait_(wait), open_(std::move(open)) {}

  // An idle connection, else a new one. Waits for a slot as the Gate says;
  // fails too when a new connection cannot be opened.
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx) { return Acquire(ctx, wait_); }
  // As Acquire, waiting at most bound (never past the pool's own wait).
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx, Duration bound) {
    KESH_TRY(gate_.Enter(ctx, std::min(bound, wait_)));
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    Result<std::unique_ptr<Conn>> c = open_(ctx);
    if (!c) gate_.Leave();
    return c;
  }

  // Gives a connection back; a broken one is dropped.
  void Release(std::unique_ptr<Conn> c, bool broken) {
    {
      std::lock_guard lock(mu_);
      if (!broken && !closed_) {
        idle_.push_back(std::move(c));
        c = nullptr;
      }
    }
    c.reset();
    gate_.Leave();
  }

  // Refuses further use and drops the idle connections.
  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    gate_.Close();
  }

 private:
  Gate gate_;
  const Duration wait_;
  const Open open_;
  std::mutex mu_;
  // Guarded by mu_.
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
};

}  // namespace kesh::sqldb::internal
