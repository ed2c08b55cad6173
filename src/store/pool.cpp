/*
 * Lends connections from a stack of idle ones and opens another only while the count is below the
 * limit. Acquire hands a connection to a Lease, and the end of the lease passes it through Return
 * to GiveBack, which stores it and wakes one waiter or, after Close, closes it. opened_ counts
 * connections that are idle, lent or still being opened, so it changes under mu_ together with
 * idle_ and closed_.
 */
#include "store/pool.h"

#include <utility>

namespace kesh::store {

Result<std::unique_ptr<Pool>> Pool::Open(const std::string& path, const OpenOptions& opts,
                                         int max) {
  std::unique_ptr<Pool> pool(new Pool(path, opts, max < 1 ? 1 : max));
  KESH_ASSIGN_OR_RETURN(std::unique_ptr<Db> first, Db::Open(path, opts));
  kesh::MutexLock lock(pool->mu_);  // uncontended: no other thread sees pool yet
  pool->idle_.push_back(std::move(first));
  pool->opened_ = 1;
  return pool;
}

Pool::~Pool() { (void)Close(); }

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      db_(std::move(o.db_)),
      borrowed_(std::exchange(o.borrowed_, nullptr)) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // The connection held so far goes back before db_ is overwritten; otherwise it would be
    // destroyed while opened_ still counted it.
    Return();
    pool_ = std::exchange(o.pool_, nullptr);
    db_ = std::move(o.db_);
    borrowed_ = std::exchange(o.borrowed_, nullptr);
  }
  return *this;
}

Pool::Lease::~Lease() { Return(); }

void Pool::Lease::Return() {
  borrowed_ = nullptr;
  if (!db_) return;
  // A connection must come back clean: a transaction left open would hold
  // the file's write lock for whoever borrows it next.
  if (db_->InTransaction()) (void)db_->Exec("ROLLBACK");
  if (pool_) pool_->GiveBack(std::move(db_));
  db_.reset();
  pool_ = nullptr;
}

Result<Pool::Lease> Pool::Acquire() {
  kesh::MutexLock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Code::kFailedPrecondition, "store: the database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Db> db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
    if (opened_ < max_) break;
    cv_.Wait(mu_);
  }
  // Takes the slot before unlocking: with max_ 2 and one open, two callers at once cannot both
  // open and reach 3.
  ++opened_;
  lock.Unlock();
  // Opening runs without the lock: it may wait on the file's locks.
  auto db = Db::Open(path_, opts_);
  if (!db) {
    lock.Lock();
    --opened_;
    // The slot is free again, so a waiter may now open a connection itself.
    cv_.NotifyOne();
    return Fail(std::move(db).error());
  }
  return Lease(this, std::move(*db));
}

void Pool::GiveBack(std::unique_ptr<Db> db) {
  kesh::MutexLock lock(mu_);
  if (closed_) {
    --opened_;
    lock.Unlock();
    (void)db->Close();
    return;
  }
  idle_.push_back(std::move(db));
  cv_.NotifyOne();
}

int Pool::Opened() const {
  kesh::MutexLock lock(mu_);
  return opened_;
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Db>> idle;
  {
    kesh::MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // With 3 open and 2 idle this leaves 1, which GiveBack takes off when that lease ends.
    opened_ -= static_cast<int>(idle.size());
    cv_.NotifyAll();
  }
  Status first = Ok();
  for (auto& db : idle) {
    Status st = db->Close();
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace kesh::store
