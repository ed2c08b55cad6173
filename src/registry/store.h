#pragma once
// Registry: the handle over registry.db. It keeps the agents and sessions as
// a working State, writes each change as one journalled immediate
// transaction that touches only the rows whose records changed, reloads when
// another process commits, and hands readers immutable published copies that
// share every record not changed since the previous copy.
//
// A handle is made cheaply and opens the file at its first operation: it
// creates, migrates, repairs or refuses the file, fills a new store once
// from the legacy registry.json, and sweeps retired files.
//
// Threads: safe for concurrent use. One mutex per handle is held for the
// whole of every operation (a mutation runs under it and must not call back
// into the handle); the two counters are read without it. Published states
// are never changed and may be shared freely.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "journal/journal.h"
#include "journal/receipts.h"
#include "registry/codec.h"
#include "registry/discover.h"
#include "registry/model.h"
#include "registry/owner_words_tables.h"
#include "registry/scratchpad.h"
#include "registry/scratchpad_tables.h"
#include "registry/session_folders.h"
#include "registry/state_picture.h"
#include "wire/records.h"

namespace kesh::store {
class Db;
}
namespace kesh::hooks {
struct Event;
}
namespace kesh::tail {
class Tail;
}
namespace kesh::txindex {
class Backend;
}

namespace kesh::registry {

inline constexpr Sentinel kErrNoStore{"registry: no database on this machine yet", Code::kNotFound};
inline constexpr Sentinel kErrReadOnly{"registry: a read-only handle cannot write",
                                       Code::kPermissionDenied};

// Set to anything but "" and "0" when a handle is made, every Update rereads
// the store inside its transaction and reports records changed unmarked.
inline constexpr std::string_view kVerifyEnv = "KESH_REGISTRY_VERIFY";

inline constexpr std::string_view kDBFile = "registry.db";
inline constexpr std::string_view kLegacyFile = "registry.json";

// One row of the upkeep tally: the daemon's own model tokens in one
// quarter-hour UTC slot for one model.
struct UpkeepRow {
  Time Slot;
  std::string Model;
  wire::Tokens Tokens;
  friend bool operator==(const UpkeepRow&, const UpkeepRow&) = default;
};
// The start of the UTC quarter hour that holds t.
Time UpkeepSlot(Time t);

// A change to the working state; it must mark what it changes (model.h).
using Mutation = std::function<void(State&)>;

struct RegistryOptions {
  const Clock* clock = &SystemClock();
  // Verify mode; unset reads kVerifyEnv.
  std::optional<bool> verify;
  // Receives the notice lines the store writes for a person ("kesh: ...\n");
  // standard error when unset.
  LineSink notice;
};

struct CheckedSnapshot {
  std::shared_ptr<const State> state;  // never null
  Status status;
};

class Registry {
 public:
  // A writable handle on the state folder; opens nothing.
  static std::unique_ptr<Registry> New(std::string state_dir, RegistryOptions opts = {});
  // The same, read-only: it never creates, migrates or writes the file.
  static std::unique_ptr<Registry> NewReader(std::string state_dir, RegistryOptions opts = {});
  // One-shot reads: a handle, Snapshot, Close.
  static std::shared_ptr<const State> SnapshotOf(std::string state_dir);
  static std::shared_ptr<const State> ReadSnapshotOf(std::string state_dir);

  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The scope resolver every mutation gets (State::resolve); set it before
  // the first operation. Unset, every scope is "".
  void SetScopeOf(ScopeResolver scope_of);

  const std::string& DBPath() const { return db_path_; }
  bool ReadOnly() const { return read_only_; }

  // Closes the file and discards the working copy; the next operation
  // opens it again. The close's error, or nothing when it was not open.
  Status Close();

  // The published state; never null. When the store cannot be opened or
  // brought up to date, the last state handed out (an empty one when none
  // was) and, from SnapshotChecked, the error.
  std::shared_ptr<const State> Snapshot();
  CheckedSnapshot SnapshotChecked();
  // Until the next change through this handle (an update, an invalidation,
  // a reload or the close), Snapshot and SnapshotChecked hand out the state
  // published now, and ExternalVersion and LastJournalSeq their values now,
  // without taking the handle's lock or looking for other processes'
  // commits: for a one-shot verb that builds its answer at one instant
  // while this handle writes the transcript index beside it. Holds nothing
  // when the state cannot be brought up to date.
  void HoldSnapshot();
  // Starts copying what registry.db's log holds into the file beside the
  // caller, without waiting for the log to fill (store::Db::CheckpointSoon):
  // for a one-shot verb that writes more before its close, so the close
  // copies only what came after. False when there is nothing to start it on.
  bool CheckpointSoon();
  // Has that copy also follow each later commit as soon as it is in
  // (store::Db::CheckpointEachCommit): for a one-shot verb whose last big
  // write would otherwise be copied by its close. False when there is
  // nothing to start it on.
  bool CheckpointEachCommit();

  // Drops the working and published copies so the next operation reloads;
  // the sessions' in-memory waits are kept.
  void Invalidate();
  // The error of the last failed open, if any.
  std::optional<Error> Unreadable();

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
  // Rows changed by the registry's own row writers since the handle was made.
  int64_t RowsWritten();

  // ---- For the registry's other tables in the same file ----
  using TxBody = std::function<Result<journal::Change>(store::Db& db)>;
  using TxCheck = std::function<void(store::Db& db)>;
  // One journalled write transaction under the handle's lock: "what" names
  // it in the begin and commit errors. kErrReadOnly on a reader.
  [[nodiscard]] Status WriteTx(std::string_view what, const TxBody& body);
  // Runs fn on the open store under the handle's lock (reads).
  [[nodiscard]] Status WithStore(const std::function<Status(store::Db& db)>& fn);

  // ---- Journal, receipts and the upkeep tally (journal_api.cpp) ----
  // Reads work on either kind of handle; writes fail with kErrReadOnly on a
  // reader before the lock is taken. Journal errors come back as the journal
  // words them.
  [[nodiscard]] Result<std::vector<journal::Row>> Journal(int64_t after, int limit);
  [[nodiscard]] Result<int64_t> LastJournalSeq();
  // The stored receipt (its expiry view is the caller's), or none.
  [[nodiscard]] Result<std::optional<journal::Receipt>> Receipt(std::string_view command_id);
  [[nodiscard]] Result<std::vector<journal::Receipt>> Receipts(const std::vector<std::string>& ids);
  // Written on their own, outside any transaction, with no journal row; the
  // first receipt of a command id is kept.
  [[nodiscard]] Status PutReceipt(const journal::Receipt& rc);
  [[nodiscard]] Result<journal::PruneCounts> PruneReceipts(Time now);
  // A tail on registry.db with its own connection; takes no lock.
  [[nodiscard]] Result<std::unique_ptr<tail::Tail>> OpenJournalTail();
  // Adds to the tally, then deletes the slots before the one holding
  // keep_since (zero keeps everything) and, after that, ages the journal.
  [[nodiscard]] Status AddUpkeep(Time at, const std::map<std::string, wire::Tokens>& spent,
                                 Time keep_since);
  [[nodiscard]] Status AddUpkeepRows(const std::vector<UpkeepRow>& rows, Time keep_since);
  // The slot holding since and every later one, by slot then model.
  [[nodiscard]] Result<std::vector<UpkeepRow>> Upkeep(Time since);
  // The connection's PRAGMA data_version: moves when another connection
  // commits to registry.db.
  [[nodiscard]] Result<int64_t> ExternalVersion();

  // ---- The transcript index's tables (txindex_tables.cpp) ----
  // The transcript index's backend over this handle's tables. It borrows
  // the handle, which must outlive it; making it takes no lock and touches
  // no file. Its writes fail with kErrReadOnly on a reader.
  std::unique_ptr<txindex::Backend> TranscriptIndex();
  struct TranscriptCounts {
    int64_t files = 0;
    int64_t samples = 0;  // those that belong to a file row
  };
  // Zero counts when the file has no index tables yet (a reader's).
  // "registry: counting the transcript index: %w".
  [[nodiscard]] Result<TranscriptCounts> TranscriptStats();

  // ---- The sessions' working folders and their scopes ----
  // A part of this handle, sharing its lock; it lives as long as the handle.
  SessionFolders& Folders() { return folders_; }

  // ---- The owner's words and the Scratchpad's tables ----
  // Each a part of this handle, sharing its lock and connection; they live
  // as long as the handle.
  OwnerWordsTables& OwnerWords() { return owner_words_; }
  ScratchpadTables& Scratchpad() { return scratchpad_; }

  // Calls fn with the text of every statement the handle's connection runs,
  // from now on and after every reopen (tests and measurements); empty stops.
  void SetStatementTrace(LineSink fn);

 private:
  friend class TranscriptTables;
  friend class OwnerWordsTables;
  friend class ScratchpadTables;
  friend class SessionFolders;

  struct MetaRow {
    std::string machine_id;
    int64_t version = 0;
  };
  struct Legacy {
    State state;
    bool undecodable = false;
  };

  Registry(std::string dir, bool read_only, RegistryOptions opts);
  // A store or legacy file that exists but cannot be opened: never replaced.
  static Error UnreadableError(const std::string& path, const Error& err);

  // Opening (store.cpp).
  Status OpenLocked();
  Result<std::unique_ptr<store::Db>> OpenDBLocked();
  void MoveAsideLocked(const Error& why);
  void CloseDBLocked();
  Result<std::optional<std::string>> MetaGetLocked(const std::string& key);
  Result<bool> MetaHasLocked(const std::string& key);

  // The legacy file and the first fill (import.cpp).
  Result<bool> AdoptPreMarkStoreLocked();
  Result<bool> AdoptInTxLocked(RowWriter& w);
  Status ImportLocked();
  bool FinishRenameLocked();
  Result<std::optional<Legacy>> LoadJSONLocked();

  // Loading and publishing (store.cpp).
  Result<State> LoadAllLocked(bool with_waits);
  Result<int64_t> DataVersionLocked();
  Status EnsureWorkLocked();
  // What the saved copy of the model is stamped with besides the rows.
  std::string PictureBuildLocked() const;
  // With prints, the records' prints as the rows gave them, taken instead
  // of computed; prints_own says each is its loaded record's own print.
  void LoadedLocked(State st, int64_t data_version,
                    std::unordered_map<std::string, RecordPrint>* prints = nullptr,
                    bool prints_own = false);
  CheckedSnapshot SnapshotLocked();
  std::shared_ptr<const State> EmptyStateLocked();
  void DiscardWorkLocked();
  void IndexLocked(std::unordered_map<std::string, RecordPrint>* prints = nullptr,
                   bool prints_own = false);
  void KeepWaitsLocked(const State& st, bool all);

  // Writing (store.cpp).
  Status WriteTxLocked(std::string_view what, bool counted, const TxBody& body,
                       const TxCheck& check);
  Result<journal::Change> UpdateInTxLocked(const Mutation& fn, State** ran);
  Status WriteDirtyLocked(State& st, journal::Touched* touched);
  Status ReconcileLocked(RowWriter& w, State& st);
  Status ForgetLocked(RowWriter& w, const std::string& id);
  void NoteAgentLocked(RowWriter& w, const std::string& session_id, const std::string& agent_id);
  Status WriteOurLocked(RowWriter& w, const State& st, const std::string& native,
                        const std::string& default_stamp);


  // The two paths of the owner's words and the Scratchpad's tables: one
  // journalled write whose journal row depends on the connection's own
  // change count, and a read that on a reader sees a missing table as empty.
  using ScratchFn = std::function<Status(store::Db& db)>;
  Status ScratchTx(journal::Change c, std::string_view what, const ScratchFn& fn);
  Status ScratchTxLocked(journal::Change c, std::string_view what, const ScratchFn& fn);
  Status ScratchRead(std::string_view table, const ScratchFn& fn);
  Status ScratchReadLocked(std::string_view table, const ScratchFn& fn);

  // Verify mode (verify.cpp).
  Status VerifyLocked(const State& work);

  std::string MachineIDLocked() const;
  void Notice(std::string_view line) const;

  const std::string dir_;
  const std::string legacy_path_;
  const std::string db_path_;
  const bool read_only_;
  const bool verify_;
  const Clock* const clock_;
  const LineSink notice_;

  std::mutex mu_;  // guards everything below but the two counters
  ScopeResolver scope_of_;
  std::unique_ptr<store::Db> db_;
  // Raised at each open of db_: a data version is the connection's own.
  int64_t db_opens_ = 0;
  std::unique_ptr<Statements> stmts_;
  LineSink trace_;
  int64_t written_ = 0;
  std::optional<Error> unreadable_;

  std::unique_ptr<State> work_;  // loaded when not null
  std::unique_ptr<State> retired_;  // the working copy of before the last Close
  // The saved copies being encoded and written, which needs no lock; the
  // close waits for them last, so they overlap it.
  std::vector<std::thread> copy_writers_;
  void JoinCopyWritersLocked() {
    for (std::thread& t : copy_writers_) t.join();
    copy_writers_.clear();
  }
  // Runs write on a copy writer, or here when no thread starts.
  void WriteCopyLocked(std::string_view what, const std::function<void()>& write);
  bool loaded_once_ = false;        // EnsureWorkLocked has loaded before
  // The registry copy a first load looked for, and the stamp of the one it
  // found or made; the close makes it anew when the rows moved on.
  std::string pic_file_;
  std::optional<statepicture::Stamp> pic_stamp_;
  void KeepPictureLocked();
  int64_t data_version_ = 0;
  std::shared_ptr<const State> published_;
  // What HoldSnapshot published, read without mu_; set and cleared under it.
  // Its own small mutex guards only the pointer's copy (the library's atomic
  // shared_ptr leaves a reader's access unordered with the next writer's).
  mutable std::mutex held_mu_;
  std::shared_ptr<const State> held_;
  std::shared_ptr<const State> Held() const;
  void SetHeld(std::shared_ptr<const State> state);
  std::atomic<int64_t> held_version_{-1};  // -1: none held
  std::atomic<int64_t> held_seq_{-1};
  void DropHoldLocked();
  // The last state handed to a reader; survives discards, so a failing
  // reload shows what was last seen rather than nothing.
  std::shared_ptr<const State> last_shown_;
  std::set<std::string> pub_dirty_;
  std::set<std::string> pub_ours_;

  // What the store holds for the records of work_, as of this handle's
  // last commit.
  std::unordered_map<std::string, RecordPrint> fp_;
  // fp_ was made from a whole read of the rows (and kept up with every write
  // since): an id without a print then has no row in the store.
  bool fp_whole_ = false;
  // The records as loaded whose fp_ entry is known to be their own print,
  // until the first whole comparison after the load. Held, so that an edit
  // copies the record (Edit writes in place only what no one else holds)
  // and a record left as loaded is the very object printed.
  std::unordered_map<std::string, std::shared_ptr<const void>> fp_own_;
  std::set<std::string> fp_ours_;
  std::unordered_map<std::string, std::string> agent_of_;
  std::optional<MetaRow> meta_;
  bool reconciled_ = false;  // the current write ran a whole comparison

  // The sessions' open waits as of the last commit, by session id. Never
  // stored; they outlive every discard of the working copy and are put back
  // on every load.
  std::map<std::string, std::map<std::string, ThreadWait>> waits_;

  std::atomic<uint64_t> reconciles_{0};
  std::atomic<uint64_t> unmarked_{0};

  // The parts; they borrow this handle and take its lock themselves.
  OwnerWordsTables owner_words_{*this};
  ScratchpadTables scratchpad_{*this};
  SessionFolders folders_{*this};
};

}  // namespace kesh::registry
