#pragma once
// Conn: the connection of one Registry handle (store.h) as its parts see it:
// the lock every operation holds throughout, the open store, the few
// statements every part runs (ConnStatements), and the transactions the
// parts run on it. The handle owns it and says how it opens (creating,
// migrating or importing the file); each part holds its own tables, state
// and statements (PartStatements, below) and borrows this.
//
// Functions named *Locked need the lock (Mu()) held; the others take it.
//
// Threads: safe for concurrent use under that rule.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "base/sync/mutex.h"
#include "base/sync/thread_annotations.h"
#include "journal/journal.h"
#include "registry/codec.h"
#include "registry/model.h"

namespace kesh::store {
class Db;
}

namespace kesh::registry {

struct ConnSetting {
  std::string dir;
  bool read_only = false;
  bool verify = false;
  const Clock* clock = &SystemClock();
  LineSink notice;
};

// The statements that are the connection's own, since every part runs
// them: the data-version read (each part's memo of the rows it read holds
// while it stays) and the upsert of the meta table, whose keys the model,
// the first fill and the transcript index all write.
struct ConnStatements : StatementSet {
  store::Stmt data_version;
  store::Stmt meta;
};

// A part's statements on the open store, which the connection finalises
// before its store closes (PartStatements).
class HeldStatements {
 public:
  // Under the connection's lock.
  virtual void DropLocked() = 0;

 protected:
  ~HeldStatements() = default;
};

class Conn {
 public:
  explicit Conn(ConnSetting s);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // ---- Fixed at construction; no lock ----
  const std::string& Dir() const { return dir_; }
  const std::string& DBPath() const { return db_path_; }
  const std::string& LegacyPath() const { return legacy_path_; }
  bool ReadOnly() const { return read_only_; }
  bool Verify() const { return verify_; }
  const kesh::Clock& ClockOf() const { return *clock_; }
  Time Now() const { return clock_->Now(); }
  // A line for a person ("kesh: ...\n").
  void Notice(std::string_view line) const { notice_(line); }
  std::string MachineIDOf() const;

  Mutex& Mu() KESH_RETURN_CAPABILITY(mu_) { return mu_; }

  // ---- The open store ----
  using Opener = std::function<Status()>;
  // How the handle opens the store; called under the lock when it is not
  // open. Set once, before the first operation.
  void SetOpener(Opener open) { open_ = std::move(open); }
  [[nodiscard]] Status OpenLocked() KESH_REQUIRES(mu_);
  bool IsOpenLocked() const KESH_REQUIRES(mu_) { return db_ != nullptr; }
  // The open store and the connection's own statements; only while
  // IsOpenLocked.
  store::Db& DbLocked() KESH_REQUIRES(mu_) { return *db_; }
  ConnStatements& SharedLocked() KESH_REQUIRES(mu_) { return *shared_; }
  // Raised at each open: a data version is the connection's own.
  int64_t OpensLocked() const KESH_REQUIRES(mu_) { return opens_; }
  // The opener's last step: the connection's statements are prepared on db
  // (the data-version read now, the meta upsert at its first use on a
  // writer) and db becomes the open connection. On failure db is closed and
  // "registry: preparing <name>: %w" returned.
  [[nodiscard]] Status AttachLocked(std::unique_ptr<store::Db> db) KESH_REQUIRES(mu_);
  // Finalises every part's statements and the connection's own, then closes
  // the store; its close's error, or nothing when it was not open.
  Status DetachLocked() KESH_REQUIRES(mu_);
  // Writes key = value to the meta table through w; the rows it changed.
  [[nodiscard]] Result<int64_t> PutMetaLocked(SetWriter& w, std::string key, std::string value)
      KESH_REQUIRES(mu_);

  // A part's statements, finalised by every DetachLocked from now until
  // LetGo; the part holds them and they outlive neither.
  void Hold(HeldStatements* held) KESH_EXCLUDES(mu_);
  void LetGo(HeldStatements* held) KESH_EXCLUDES(mu_);
  // The connection's PRAGMA data_version.
  [[nodiscard]] Result<int64_t> DataVersionLocked() KESH_REQUIRES(mu_);

  // Calls fn with the text of every statement, now and after every reopen.
  void SetStatementTrace(LineSink fn) KESH_EXCLUDES(mu_);
  // Rows changed by the registry's own row writers; the row writers add to
  // it.
  int64_t* WrittenLocked() KESH_REQUIRES(mu_) { return &written_; }
  int64_t RowsWritten() KESH_EXCLUDES(mu_);
  // The error of the last failed open, if any.
  void SetUnreadableLocked(std::optional<Error> e) KESH_REQUIRES(mu_) { unreadable_ = std::move(e); }
  std::optional<Error> Unreadable() KESH_EXCLUDES(mu_);
  void SetScopeOf(ScopeResolver scope_of) KESH_EXCLUDES(mu_);
  const ScopeResolver& ScopeOfLocked() const KESH_REQUIRES(mu_) { return scope_of_; }

  // ---- Transactions ----
  using TxBody = std::function<Result<journal::Change>(store::Db& db)>;
  using TxCheck = std::function<void(store::Db& db)>;
  // One journalled immediate transaction on the open store: "what" names it
  // in the begin and commit errors; counted journals by the row writers'
  // count instead of the connection's; check runs before the commit.
  [[nodiscard]] Status WriteTxLocked(std::string_view what, bool counted, const TxBody& body,
                                     const TxCheck& check) KESH_REQUIRES(mu_);

  // The two paths of the tables beside the model (the owner's words, a
  // family's tables): one journalled write whose journal row depends on the
  // connection's own change count, and a read that on a reader sees a
  // missing table as empty. Writes fail with kErrReadOnly on a reader.
  using TableFn = std::function<Status(store::Db& db)>;
  [[nodiscard]] Status TableTx(journal::Change c, std::string_view what, const TableFn& fn)
      KESH_EXCLUDES(mu_);
  [[nodiscard]] Status TableTxLocked(journal::Change c, std::string_view what, const TableFn& fn)
      KESH_REQUIRES(mu_);
  [[nodiscard]] Status TableRead(std::string_view table, const TableFn& fn) KESH_EXCLUDES(mu_);
  [[nodiscard]] Status TableReadLocked(std::string_view table, const TableFn& fn)
      KESH_REQUIRES(mu_);
  // Raised at each write on the table path: a part's memo of those tables
  // holds while it stays.
  int64_t TableWritesLocked() const KESH_REQUIRES(mu_) { return table_writes_; }

  // ---- Saved copies ----
  // Runs write on a copy writer thread, or here when no thread starts.
  void WriteCopyLocked(std::string_view what, const std::function<void()>& write)
      KESH_REQUIRES(mu_);
  // Waits for every copy writer.
  void JoinCopyWritersLocked() KESH_REQUIRES(mu_);

 private:
  const std::string dir_;
  const std::string legacy_path_;
  const std::string db_path_;
  const bool read_only_;
  const bool verify_;
  const kesh::Clock* const clock_;
  const LineSink notice_;
  Opener open_;

  Mutex mu_;
  std::unique_ptr<store::Db> db_ KESH_GUARDED_BY(mu_);
  std::unique_ptr<ConnStatements> shared_ KESH_GUARDED_BY(mu_);
  std::vector<HeldStatements*> held_ KESH_GUARDED_BY(mu_);
  int64_t opens_ KESH_GUARDED_BY(mu_) = 0;
  int64_t table_writes_ KESH_GUARDED_BY(mu_) = 0;
  LineSink trace_ KESH_GUARDED_BY(mu_);
  int64_t written_ KESH_GUARDED_BY(mu_) = 0;
  std::optional<Error> unreadable_ KESH_GUARDED_BY(mu_);
  ScopeResolver scope_of_ KESH_GUARDED_BY(mu_);
  // The saved copies being encoded and written, which needs no lock; the
  // close waits for them last, so they overlap it.
  std::vector<std::thread> copy_writers_ KESH_GUARDED_BY(mu_);
};

// The statements one part prepares on the open store, T a StatementSet: made
// at the part's first use after each open (by make, from the open store and
// whether it is read-only) and finalised by the connection before the store
// closes, so no statement of a part outlives the connection it was prepared
// on.
template <typename T>
class PartStatements final : public HeldStatements {
 public:
  using Make = std::unique_ptr<T> (*)(store::Db& db, bool read_only);
  PartStatements(Conn& conn, Make make) : conn_(conn), make_(make) { conn_.Hold(this); }
  ~PartStatements() { conn_.LetGo(this); }
  PartStatements(const PartStatements&) = delete;
  PartStatements& operator=(const PartStatements&) = delete;

  Mutex& Mu() KESH_RETURN_CAPABILITY(conn_.Mu()) { return conn_.Mu(); }
  // The statements on the open store; only while it is open.
  T& Locked() KESH_REQUIRES(Mu()) {
    if (!made_) made_ = make_(conn_.DbLocked(), conn_.ReadOnly());
    return *made_;
  }

  void DropLocked() override {
    conn_.Mu().AssertHeld();
    made_.reset();
  }

 private:
  Conn& conn_;
  const Make make_;
  std::unique_ptr<T> made_ KESH_GUARDED_BY(conn_.Mu());
};

}  // namespace kesh::registry
