#pragma once
// ModelTables: the agents, sessions and ours marks in registry.db as one
// working model (model.h), a part of one Registry handle (store.h) reached
// through its Model(). It keeps the model as a working State, writes each
// change as one journalled immediate transaction that touches only the rows
// whose records changed, reloads when another process commits, and hands
// readers immutable published copies that share every record not changed
// since the previous copy. Agents and sessions are one model: one mark
// space, one mutation and one write for both.
//
// Threads: safe for concurrent use. Every operation takes the handle's lock
// for its whole length (a mutation runs under it and must not call back into
// the handle); the two counters are read without it. Published states are
// never changed and may be shared freely. It borrows the handle, which owns
// it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/sync/mutex.h"
#include "registry/conn.h"
#include "base/error.h"
#include "journal/journal.h"
#include "registry/codec.h"
#include "registry/model.h"
#include "registry/state_picture.h"

namespace kesh::registry {

class Conn;

// A change to the working state; it must mark what it changes (model.h).
using Mutation = std::function<void(State&)>;

struct CheckedSnapshot {
  std::shared_ptr<const State> state;  // never null
  Status status;
};

class ModelTables {
 public:
  explicit ModelTables(Conn& conn) : conn_(conn) {}

  // The published state; never null. When the store cannot be opened or
  // brought up to date, the last state handed out (an empty one when none
  // was) and, from SnapshotChecked, the error.
  std::shared_ptr<const State> Snapshot();
  CheckedSnapshot SnapshotChecked();
  // Until the next change through the handle (an update, an invalidation,
  // a reload or the close), Snapshot and SnapshotChecked hand out the state
  // published now, and the handle's ExternalVersion and LastJournalSeq their
  // values now, without taking the handle's lock or looking for other
  // processes' commits: for a one-shot verb that builds its answer at one
  // instant while the handle writes the transcript index beside it. Holds
  // nothing when the state cannot be brought up to date.
  void HoldSnapshot();

  // Drops the working and published copies so the next operation reloads;
  // the sessions' in-memory waits are kept.
  void Invalidate();

  // The state as indented JSON, read fresh from the store.
  [[nodiscard]] Result<std::string> ExportJSON();

  // Runs fn on the working state inside one immediate transaction that
  // writes what its marks name (or, when it marked nothing and did not call
  // MarksComplete, what a whole comparison finds) and appends one journal
  // row when rows changed. A failure rolls back and discards the working
  // copy. kErrReadOnly on a reader, before anything else. In verify mode a
  // mismatch between store and state is returned after the commit.
  [[nodiscard]] Status Update(const Mutation& fn);

  uint64_t Reconciles() const { return reconciles_.load(); }
  uint64_t UnmarkedWrites() const { return unmarked_.load(); }

  // What HoldSnapshot held: the data version and the journal's last
  // sequence, -1 when nothing is held; read without the lock.
  int64_t HeldDataVersion() const { return held_version_.load(); }
  int64_t HeldJournalSeq() const { return held_seq_.load(); }

  // ---- For the handle and its other parts; the lock is held ----
  // The handle's lock, as the analysis knows this part's calls to need it.
  Mutex& Mu() KESH_RETURN_CAPABILITY(conn_.Mu()) { return conn_.Mu(); }
  // The store was opened: the copy retired at the last close goes.
  void OpenedLocked() KESH_REQUIRES(conn_.Mu());
  // The store is filled anew: what this handle knew of its rows goes.
  void ForgetPrintsLocked() KESH_REQUIRES(conn_.Mu());
  // The store is closed: the working copy is retired, to be taken apart at
  // the next open or with the handle.
  void RetireWorkLocked() KESH_REQUIRES(conn_.Mu());
  // Writes every record of st into a store being filled (inside the
  // caller's transaction); LoadedLocked takes it as loaded after the commit.
  [[nodiscard]] Status FillLocked(State& st) KESH_REQUIRES(conn_.Mu());
  // With prints, the records' prints as the rows gave them, taken instead
  // of computed; prints_own says each is its loaded record's own print.
  void LoadedLocked(State st, int64_t data_version,
                    PrintMap* prints = nullptr,
                    bool prints_own = false) KESH_REQUIRES(conn_.Mu());
  void DiscardWorkLocked() KESH_REQUIRES(conn_.Mu());
  void KeepPictureLocked() KESH_REQUIRES(conn_.Mu());
  void DropHoldLocked() KESH_REQUIRES(conn_.Mu());
  // The working state, loaded when it is not; null when it cannot be.
  const State* WorkLocked() KESH_REQUIRES(conn_.Mu());

 private:
  struct MetaRow {
    std::string machine_id;
    int64_t version = 0;
  };

  // Loading and publishing (model_tables.cpp). Callers hold the handle's
  // lock with the store open.
  Result<State> LoadAllLocked(bool with_waits) KESH_REQUIRES(conn_.Mu());
  Status EnsureWorkLocked() KESH_REQUIRES(conn_.Mu());
  // What the saved copy of the model is stamped with besides the rows.
  std::string PictureBuildLocked() const KESH_REQUIRES(conn_.Mu());
  CheckedSnapshot SnapshotLocked() KESH_REQUIRES(conn_.Mu());
  std::shared_ptr<const State> EmptyStateLocked() KESH_REQUIRES(conn_.Mu());
  void IndexLocked(PrintMap* prints = nullptr,
                   bool prints_own = false) KESH_REQUIRES(conn_.Mu());
  void KeepWaitsLocked(const State& st, bool all) KESH_REQUIRES(conn_.Mu());

  // Writing (model_tables.cpp).
  Result<journal::Change> UpdateInTxLocked(const Mutation& fn, State** ran) KESH_REQUIRES(conn_.Mu());
  Status WriteDirtyLocked(State& st, journal::Touched* touched) KESH_REQUIRES(conn_.Mu());
  Status ReconcileLocked(RowWriter& w, State& st) KESH_REQUIRES(conn_.Mu());
  Status ForgetLocked(RowWriter& w, const std::string& id) KESH_REQUIRES(conn_.Mu());
  void NoteAgentLocked(RowWriter& w, const std::string& session_id, const std::string& agent_id) KESH_REQUIRES(conn_.Mu());
  Status WriteOurLocked(RowWriter& w, const State& st, const std::string& native,
                        const std::string& default_stamp) KESH_REQUIRES(conn_.Mu());

  // Verify mode (verify.cpp).
  Status VerifyLocked(const State& work) KESH_REQUIRES(conn_.Mu());

  // What HoldSnapshot published, read without the handle's lock; set and
  // cleared under it.
  std::shared_ptr<const State> Held() const;
  void SetHeld(std::shared_ptr<const State> state);

  // The model's statements on the open store, its row writers' and deletes.
  RowStatements& StmtsLocked() KESH_REQUIRES(conn_.Mu()) {
    stmts_.Mu().AssertHeld();  // the same lock, reached through the statements
    return stmts_.Locked();
  }

  Conn& conn_;
  PartStatements<RowStatements> stmts_{conn_, MakeRowStatements};

  // Everything below but the held state and the counters is guarded by the
  // handle's lock.
  std::unique_ptr<State> work_ KESH_GUARDED_BY(conn_.Mu());     // loaded when not null
  std::unique_ptr<State> retired_ KESH_GUARDED_BY(conn_.Mu());  // the working copy of before the last Close
  bool loaded_once_ KESH_GUARDED_BY(conn_.Mu()) = false;        // EnsureWorkLocked has loaded before
  // The registry copy a first load looked for, and the stamp of the one it
  // found or made; the close makes it anew when the rows moved on.
  std::string pic_file_ KESH_GUARDED_BY(conn_.Mu());
  std::optional<statepicture::Stamp> pic_stamp_ KESH_GUARDED_BY(conn_.Mu());
  int64_t data_version_ KESH_GUARDED_BY(conn_.Mu()) = 0;
  std::shared_ptr<const State> published_ KESH_GUARDED_BY(conn_.Mu());
  // Its own small mutex guards only the held pointer's copy (the library's
  // atomic shared_ptr leaves a reader's access unordered with the next
  // writer's).
  mutable Mutex held_mu_;
  std::shared_ptr<const State> held_ KESH_GUARDED_BY(held_mu_);
  // The last state handed to a reader; survives discards, so a failing
  // reload shows what was last seen rather than nothing.
  std::shared_ptr<const State> last_shown_ KESH_GUARDED_BY(conn_.Mu());
  std::set<std::string> pub_dirty_ KESH_GUARDED_BY(conn_.Mu());
  std::set<std::string> pub_ours_ KESH_GUARDED_BY(conn_.Mu());

  // What the store holds for the records of work_, as of this handle's
  // last commit.
  PrintMap fp_ KESH_GUARDED_BY(conn_.Mu());
  // fp_ was made from a whole read of the rows (and kept up with every write
  // since): an id without a print then has no row in the store.
  bool fp_whole_ KESH_GUARDED_BY(conn_.Mu()) = false;
  // The records as loaded whose fp_ entry is known to be their own print,
  // until the first whole comparison after the load. Held, so that an edit
  // copies the record (Edit writes in place only what no one else holds)
  // and a record left as loaded is the very object printed.
  std::unordered_map<InlineKey, std::shared_ptr<const void>, InlineKeyHash, InlineKeyEq> fp_own_ KESH_GUARDED_BY(conn_.Mu());
  std::set<std::string> fp_ours_ KESH_GUARDED_BY(conn_.Mu());
  // The agent of each session that has one, by session id (held in place).
  std::unordered_map<InlineKey, std::string, InlineKeyHash, InlineKeyEq> agent_of_ KESH_GUARDED_BY(conn_.Mu());
  std::optional<MetaRow> meta_ KESH_GUARDED_BY(conn_.Mu());
  bool reconciled_ KESH_GUARDED_BY(conn_.Mu()) = false;  // the current write ran a whole comparison

  // The sessions' open waits as of the last commit, by session id. Never
  // stored; they outlive every discard of the working copy and are put back
  // on every load.
  std::map<std::string, std::map<std::string, ThreadWait>> waits_ KESH_GUARDED_BY(conn_.Mu());

  // The data version and journal sequence HoldSnapshot held, read without
  // the lock; set and cleared under it.
  std::atomic<int64_t> held_version_{-1};  // -1: none held
  std::atomic<int64_t> held_seq_{-1};

  std::atomic<uint64_t> reconciles_{0};
  std::atomic<uint64_t> unmarked_{0};
};

}  // namespace kesh::registry
