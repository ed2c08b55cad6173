#include "teamsvc/write_batch.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "sqldb/gate.h"

namespace kesh::teamsvc {

Status WriteBatch::Run(const Context& ctx, sqldb::Db& db, Duration wait,
                       const std::function<Status(sqldb::Tx&)>& work) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  Item item{&work, Ok()};
  MutexLock lock(mu_);
  queue_.push_back(&item);
  for (;;) {
    if (item.done) return item.result;
    if (!leading_) {
      // This caller runs the next batch, its own write among it or behind.
      leading_ = true;
      std::vector<Item*> batch = takeLocked();
      const Duration left = std::max(
          Duration::zero(), std::chrono::duration_cast<Duration>(until - std::chrono::steady_clock::now()));
      lock.Unlock();
      const bool ran = runBatch(batch, &item, ctx, db, left);
      lock.Lock();
      if (ran) {
        for (Item* it : batch) it->done = true;
      } else {
        // No turn for this caller within its wait: only its own write
        // fails; the others go back to the front, to be led by their own.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
          if (*it == &item) continue;
          (*it)->taken = false;
          queue_.push_front(*it);
        }
        std::erase(queue_, &item);
        item.done = true;
      }
      leading_ = false;
      changed_.NotifyAll();
      continue;
    }
    if (item.taken) {
      // Its batch is running: its answer is that batch's commit.
      changed_.Wait(mu_);
      continue;
    }
    Status live = ctx.Err();
    if (live && std::chrono::steady_clock::now() < until) {
      // A cancelled call is noticed by the bound at the latest, which is
      // the queue wait's rest.
      (void)changed_.WaitUntil(mu_, sqldb::internal::Until(ctx, until));
      continue;
    }
    std::erase(queue_, &item);
    if (!live) return live;
    return Fail(sqldb::BusyError("turn to write", wait));
  }
}

size_t WriteBatch::queued() {
  MutexLock lock(mu_);
  return queue_.size();
}

std::vector<WriteBatch::Item*> WriteBatch::takeLocked() {
  std::vector<Item*> batch;
  while (!queue_.empty() && batch.size() < most_) {
    Item* it = queue_.front();
    queue_.pop_front();
    it->taken = true;
    batch.push_back(it);
  }
  return batch;
}

bool WriteBatch::runBatch(const std::vector<Item*>& batch, Item* own, const Context& ctx, sqldb::Db& db,
                          Duration wait) {
  Result<std::unique_ptr<sqldb::Tx>> tx = db.BeginWithin(ctx, wait);
  if (!tx) {
    own->result = Fail(tx.error());
    return false;
  }
  // The savepoints' own statements run whatever becomes of the leading
  // call: the others' writes depend on them.
  const Context frame;
  bool any = false;
  for (Item* it : batch) {
    Result<int64_t> at = (*tx)->Exec(frame, "SAVEPOINT batched");
    it->result = at ? (*it->work)(**tx) : Status(Fail(at.error()));
    if (it->result) {
      Result<int64_t> kept = (*tx)->Exec(frame, "RELEASE batched");
      if (!kept) it->result = Fail(kept.error());
    } else if (at) {
      (void)(*tx)->Exec(frame, "ROLLBACK TO batched");
      (void)(*tx)->Exec(frame, "RELEASE batched");
    }
    any = any || static_cast<bool>(it->result);
  }
  // A write is done only once its transaction has committed; when the
  // commit fails, none of them is.
  if (any) {
    Status committed = (*tx)->Commit();
    if (!committed)
      for (Item* it : batch)
        if (it->result) it->result = Fail(committed.error());
  }
  return true;
}

}  // namespace kesh::teamsvc
