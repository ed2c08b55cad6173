#pragma once
// A small pool of connections to one database file, opened on demand up to
// a limit, so several threads can each run a transaction on a connection of
// their own. A connection is borrowed through a Lease and goes back to the
// pool when the lease ends; one left inside a transaction is rolled back
// first.
//
// Threads: safe for concurrent use. Acquire blocks while every connection is
// out. Leases must be gone before the pool is closed or destroyed.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "base/sync/mutex.h"

namespace kesh::store {

class Pool {
 public:
  // Opens the first connection now, so a file that cannot be opened fails
  // here with Db::Open's error. `max` below 1 counts as 1.
  [[nodiscard]] static Result<std::unique_ptr<Pool>> Open(const std::string& path,
                                                          const OpenOptions& opts, int max);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();
    // A lease on a connection that another lease holds, transaction and
    // all: ending it gives nothing back and rolls nothing back. `db` must
    // outlive it.
    static Lease Borrowing(Db& db) {
      Lease l;
      l.borrowed_ = &db;
      return l;
    }
    Db& operator*() const { return *get(); }
    Db* operator->() const { return get(); }
    Db* get() const { return borrowed_ != nullptr ? borrowed_ : db_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
    void Return();
    Pool* pool_ = nullptr;
    std::unique_ptr<Db> db_;
    Db* borrowed_ = nullptr;
  };

  // An idle connection, a new one while fewer than `max` are open, or the
  // first one given back. Fails with Db::Open's error for a new connection,
  // or kFailedPrecondition once the pool is closed.
  [[nodiscard]] Result<Lease> Acquire();

  const std::string& path() const { return path_; }
  // How many connections are open now (idle and out).
  int Opened() const;

  // Closes every idle connection and refuses further leases; returns the
  // first close error.
  Status Close();

 private:
  Pool(std::string path, OpenOptions opts, int max) : path_(std::move(path)), opts_(opts), max_(max) {}
  void GiveBack(std::unique_ptr<Db> db);

  const std::string path_;
  const OpenOptions opts_;
  const int max_;
  mutable kesh::Mutex mu_;
  kesh::CondVar cv_;
  // Guarded by mu_.
  std::vector<std::unique_ptr<Db>> idle_ KESH_GUARDED_BY(mu_);
  int opened_ KESH_GUARDED_BY(mu_) = 0;
  bool closed_ KESH_GUARDED_BY(mu_) = false;
};

}  // namespace kesh::store
