/*
 * Holds one lazily opened store connection behind one mutex and runs the registry's work on it.
 * Control enters through OpenLocked, which calls the opener the handle has set when no store is
 * open; AttachLocked then installs the store, and DetachLocked takes it down again. Table writes
 * go from TableTx through TableTxLocked to WriteTxLocked, which wraps the caller's body in a
 * journalled transaction, while TableRead runs its function on the store with no transaction of
 * its own. The counters for opens, table writes and rows written let callers tell whether
 * something they remembered may have moved.
 */
#include "registry/conn.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/stages.h"
#include "base/thread.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "store/db.h"
#include "store/rows.h"

namespace kesh::registry {

// Members are initialised in the order the class declares them, so dir_ must stay declared before
// the two paths built from it; s.dir has been moved from by then. A null clock falls back to the
// system clock, so clock_ is never null.
Conn::Conn(ConnSetting s)
    : dir_(std::move(s.dir)),
      legacy_path_(dir_ + "/" + std::string(kLegacyFile)),
      db_path_(dir_ + "/" + std::string(kDBFile)),
      read_only_(s.read_only),
      verify_(s.verify),
      clock_(s.clock ? s.clock : &SystemClock()),
      notice_(std::move(s.notice)) {}

std::string Conn::MachineIDOf() const { return MachineID(dir_, read_only_); }

Status Conn::OpenLocked() {
  if (db_) return Ok();
  return open_();
}

Status Conn::AttachLocked(std::unique_ptr<store::Db> db) {
  // Built aside and moved into shared_ at the end, so a failed prepare leaves db_, shared_ and the
  // open count as they were.
  auto shared = std::make_unique<ConnStatements>();
  auto made = db->PrepareUncached("PRAGMA data_version");
  if (!made) {
    (void)db->Close();
    return Fail(Wrap(std::move(made).error(), "registry: preparing the data_version pragma"));
  }
  shared->data_version = std::move(*made);
  if (!read_only_) {
    shared->db = db.get();
    // The WHERE clause makes storing an unchanged value a no-op: putting "a" over "a" changes 0
    // rows, putting "b" over it changes 1. IS NOT, unlike <>, also compares correctly when a value
    // is NULL.
    shared->Later(shared->meta, "the meta upsert",
                  "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
                  "value=excluded.value WHERE value IS NOT excluded.value");
  }
  db_ = std::move(db);
  shared_ = std::move(shared);
  // Data versions from two connections can't be compared, so a memo keyed on one needs this count
  // beside it.
  ++opens_;
  if (trace_) db_->SetTrace(trace_);
  return Ok();
}

Status Conn::DetachLocked() {
  // Every statement goes before the store: one left would keep the
  // connection open past its close.
  for (HeldStatements* held : held_) held->DropLocked();
  // The parts stay registered in held_; just their statements are dropped, and they are made again
  // at first use after the next open.
  shared_.reset();
  if (!db_) return Ok();
  // The store is let go even when its close fails, so the next OpenLocked starts anew and the
  // error reaches the caller once, through st.
  Status st = db_->Close();
  db_.reset();
  return st;
}

// Needs an open store that is writable, since the upsert is set up in AttachLocked for writers
// alone.
Result<int64_t> Conn::PutMetaLocked(SetWriter& w, std::string key, std::string value) {
  return w.ExecN(*shared_, shared_->meta, {std::move(key), std::move(value)});
}

void Conn::Hold(HeldStatements* held) {
  MutexLock lock(mu_);
  held_.push_back(held);
}

void Conn::LetGo(HeldStatements* held) {
  MutexLock lock(mu_);
  std::erase(held_, held);
}

Result<int64_t> Conn::DataVersionLocked() {
  store::Stmt& st = shared_->data_version;
  // Reset here as well as at the end, because a failed read returns early and skips the later one.
  // The final reset ends the read, as a statement left on its row would keep SQLite's read
  // transaction open.
  st.Reset();
  int64_t v = 0;  // no row reads as 0
  KESH_TRY(store::FirstRow(
      st, [&](const store::Stmt& row) { v = row.Int64(0); }, "registry: reading data_version"));
  st.Reset();
  return v;
}

void Conn::SetStatementTrace(LineSink fn) {
  MutexLock lock(mu_);
  // Kept as well as applied, since AttachLocked hands it to each store opened later.
  trace_ = std::move(fn);
  if (db_) db_->SetTrace(trace_);
}

int64_t Conn::RowsWritten() {
  MutexLock lock(mu_);
  return written_;
}

std::optional<Error> Conn::Unreadable() {
  MutexLock lock(mu_);
  return unreadable_;
}

void Conn::SetScopeOf(ScopeResolver scope_of) {
  MutexLock lock(mu_);
  scope_of_ = std::move(scope_of);
}

// ---- transactions ----

Status Conn::WriteTxLocked(std::string_view what, bool counted, const TxBody& body,
                           const TxCheck& check) {
  // An immediate transaction takes SQLite's write lock at the start, so what the body reads can't
  // be changed by another writer before it writes.
  auto tx = db_->BeginImmediate();
  if (!tx) return Fail(Wrap(std::move(tx).error(), fmt::format("registry: beginning {}", what)));
  // The journal reads the count inside this very call, which holds the lock.
  journal::Exec ex = counted ? journal::Exec::Counted(*db_,
                                                      [this]() -> Result<int64_t> {
                                                        mu_.AssertHeld();
                                                        return written_;
                                                      })
                             : journal::Exec::Prepared(*db_);
  journal::Change change;
  KESH_ASSIGN_OR_RETURN(bool wrote, journal::InTx(ex, clock_->Now(), "registry.update",
                                                  [&] {
                                                    // The thread-safety analysis looks at a lambda apart
                                                    // from the function around it, so the assertion
                                                    // tells it that the lock is held.
                                                    mu_.AssertHeld();
                                                    return body(*db_);
                                                  },
                                                  &change));
  // With nothing written there is no receipt, and the steps below that deal with one are skipped.
  journal::Pending* receipt = wrote ? change.receipt : nullptr;
  if (receipt) {
    // The pending entry is written inside the transaction, so it is committed or lost together
    // with the change it describes.
    if (auto st = journal::WritePending(*db_, receipt, clock_->Now()); !st) {
      receipt->Discard();
      return st;
    }
  }
  // Sees the uncommitted writes through the same connection. It returns nothing, so it has no
  // status with which to stop the commit.
  if (check) check(*db_);
  StageTimer committing("    registry commits");
  if (auto st = tx->Commit(); !st) {
    if (receipt) receipt->Discard();
    return Fail(Wrap(std::move(st).error(), fmt::format("registry: committing {}", what)));
  }
  if (receipt) receipt->Committed("registry");
  return Ok();
}

Status Conn::TableTx(journal::Change c, std::string_view what, const TableFn& fn) {
  // read_only_ is const, so it can be tested before the lock is taken and without opening the
  // store.
  if (read_only_) return Fail(kErrReadOnly);
  MutexLock lock(mu_);
  return TableTxLocked(std::move(c), what, fn);
}

Status Conn::TableTxLocked(journal::Change c, std::string_view what, const TableFn& fn) {
  // Raised before the open and before fn runs, so a write that fails still ends the memos: they
  // may be read again needlessly but are not kept past a change.
  ++table_writes_;  // fn may write any of these tables
  KESH_TRY(OpenLocked());
  auto body = [&](store::Db& db) -> Result<journal::Change> {
    if (auto st = fn(db); !st)
      return Fail(Wrap(std::move(st).error(), fmt::format("registry: {}", what)));
    return c;
  };
  // Counted by the connection: these tables are none of the row writers'.
  return WriteTxLocked(what, false, body, nullptr);
}

Status Conn::TableRead(std::string_view table, const TableFn& fn) {
  MutexLock lock(mu_);
  return TableReadLocked(table, fn);
}

Status Conn::TableReadLocked(std::string_view table, const TableFn& fn) {
  KESH_TRY(OpenLocked());
  if (read_only_) {
    // A reader never creates tables, and an older file may lack this one.
    auto n = db_->QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                             table);
    if (!n) return Fail(Wrap(std::move(n).error(), fmt::format("registry: reading {}", table)));
    // fn is not called here, so whatever the caller meant to fill keeps its starting value and the
    // status is still Ok.
    if (*n == 0) return Ok();
  }
  return fn(*db_);
}

// ---- saved copies ----

void Conn::WriteCopyLocked(std::string_view what, const std::function<void()>& write) {
  Result<std::thread> t = StartThread(what, write);
  if (t) {
    copy_writers_.push_back(std::move(*t));
  } else {
    // Runs under the lock the caller holds, so write must not take that lock itself.
    write();
  }
}

void Conn::JoinCopyWritersLocked() {
  // The lock stays held while waiting, so a copy writer that wanted it would never finish.
  // Clearing comes after the joins because destroying a joinable std::thread terminates the
  // program.
  for (std::thread& t : copy_writers_) t.join();
  copy_writers_.clear();
}

}  // namespace kesh::registry
