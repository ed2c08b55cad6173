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

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync/mutex.h"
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
  // Fields guarded by mu_, but for work.
  struct Item {
    const std::function<Status(sqldb::Tx&)>* work;
    Status result;
    bool taken = false;  // a runner has it
    bool done = false;
  };
  // The queued writes one transaction takes, marked taken.
  std::vector<Item*> takeLocked() KESH_REQUIRES(mu_);
  // Runs batch in one transaction begun within wait, without the lock;
  // false when none could be begun (each item's result untouched but
  // own's, which says why).
  bool runBatch(const std::vector<Item*>& batch, Item* own, const Context& ctx, sqldb::Db& db, Duration wait)
      KESH_EXCLUDES(mu_);

  const size_t most_;
  kesh::Mutex mu_;
  kesh::CondVar changed_;
  std::deque<Item*> queue_ KESH_GUARDED_BY(mu_);
  bool leading_ KESH_GUARDED_BY(mu_) = false;  // a caller runs a batch
};

}  // namespace kesh::teamsvc
