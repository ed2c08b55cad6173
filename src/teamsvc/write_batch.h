#pragma once
// Writes that share one transaction and one commit. On SQLite every commit
// waits for its own flush to the disk and the one turn to write passes
// from thread to thread between them, so writes made one after another
// are bound by the flush; past that rate they only queue. Here the writes
// queued while one transaction runs go into the next together: one of
// their callers runs them all on one transaction, each in a savepoint of
// its own (a write that fails leaves the others), and commits once. Each
// caller's answer comes after that commit, so a write and its answer still
// commit together: a write is acknowledged only once it is on the disk.
//
// Threads: safe for concurrent use.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sqldb/db.h"

namespace kesh::teamsvc {

class WriteBatch {
 public:
  // most: the most writes one transaction carries.
  explicit WriteBatch(size_t most) : most_(most < 1 ? 1 : most) {}

  // The outcome of one write: its own failure, else its transaction's
  // commit. work runs on some caller's thread, with the transaction begun
  // within wait (refused: kErrBusy, as the database's turn says); it must
  // neither commit nor end tx. A write still queued when ctx ends, or when
  // wait has passed, is not run and fails so.
  [[nodiscard]] Status Run(const Context& ctx, sqldb::Db& db, Duration wait,
                           const std::function<Status(sqldb::Tx&)>& work);

  // Writes waiting for a transaction to take them, for tests.
  size_t queued();

 private:
  struct Item {
    const std::function<Status(sqldb::Tx&)>* work;
    Status result;
    bool taken = false;  // guarded by mu_: a runner has it
    bool done = false;   // guarded by mu_
  };
  // Runs the queued writes, own among them or ahead of it, in one
  // transaction begun within wait; lock is held on entry and on return.
  void lead(std::unique_lock<std::mutex>& lock, Item* own, const Context& ctx, sqldb::Db& db, Duration wait);

  const size_t most_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Item*> queue_;  // guarded by mu_
  bool leading_ = false;     // guarded by mu_: a caller runs a batch
};

}  // namespace kesh::teamsvc
