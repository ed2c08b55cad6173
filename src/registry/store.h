#pragma once
// Registry: the handle over registry.db. It opens the file at its first
// operation (creating, migrating, repairing or refusing it, filling a new
// store once from the legacy registry.json, and sweeping retired files),
// runs each journalled write transaction under its lock, and reads and
// writes the journal and receipts. The tables beside them are reached
// through it: the agents and sessions (Model()) and the owner's words
// (OwnerWords()) are parts of the handle; the sessions' folders (Folders())
// and the upkeep tally (Upkeep()) are views over its connection, made per
// call; the transcript index is its own operations (TranscriptIndex,
// TranscriptStats); a family's
// tables in the same file go through its table path (TableTx, TableRead),
// and are made at a writable open from what the opener hands in
// (RegistryOptions::families).
//
// A handle is made cheaply and opens nothing until it is used.
//
// Threads: safe for concurrent use. One mutex per handle, its connection's
// (conn.h), is held for the whole of every operation, of the handle and of
// its parts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "journal/journal.h"
#include "journal/receipts.h"
#include "registry/codec.h"
#include "registry/conn.h"
#include "registry/discover.h"
#include "registry/family_schema.h"
#include "registry/model.h"
#include "registry/model_tables.h"
#include "registry/owner_words_tables.h"
#include "registry/owner_words.h"
#include "registry/session_folders.h"
#include "registry/state_picture.h"
#include "registry/txindex_tables.h"
#include "registry/upkeep_table.h"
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

namespace kesh::registry {

inline constexpr Sentinel kErrNoStore{"registry: no database on this machine yet", Code::kNotFound};
inline constexpr Sentinel kErrReadOnly{"registry: a read-only handle cannot write",
                                       Code::kPermissionDenied};

// Set to anything but "" and "0" when a handle is made, every model Update
// rereads the store inside its transaction and reports records changed
// unmarked.
inline constexpr std::string_view kVerifyEnv = "KESH_REGISTRY_VERIFY";

inline constexpr std::string_view kDBFile = "registry.db";
inline constexpr std::string_view kLegacyFile = "registry.json";

struct RegistryOptions {
  const Clock* clock = &SystemClock();
  // Verify mode; unset reads kVerifyEnv.
  std::optional<bool> verify;
  // Receives the notice lines the store writes for a person ("kesh: ...\n");
  // standard error when unset.
  LineSink notice;
  // The tables the opener's families keep in the file, which every writable
  // open makes sure of beside the registry's own (family_schema.h). A
  // family left out finds its tables only where an earlier open made them.
  std::vector<FamilySchema> families;
};

class Registry {
 public:
  // A writable handle on the state folder; opens nothing.
  static std::unique_ptr<Registry> New(std::string state_dir, RegistryOptions opts = {});
  // The same, read-only: it never creates, migrates or writes the file.
  static std::unique_ptr<Registry> NewReader(std::string state_dir, RegistryOptions opts = {});
  // One-shot reads: a handle, its model's Snapshot, Close.
  static std::shared_ptr<const State> SnapshotOf(std::string state_dir);
  static std::shared_ptr<const State> ReadSnapshotOf(std::string state_dir);
  // ReadSnapshotOf for a caller that must not take an unreadable registry
  // for an empty one: a folder with no registry yet reads as the empty
  // state, a registry that exists and cannot be read is the error.
  static Result<std::shared_ptr<const State>> ReadSnapshotOfChecked(std::string state_dir);

  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The scope resolver every mutation gets (State::resolve); set it before
  // the first operation. Unset, every scope is "".
  void SetScopeOf(ScopeResolver scope_of);

  const std::string& DBPath() const { return conn_.DBPath(); }
  bool ReadOnly() const { return conn_.ReadOnly(); }

  // Closes the file and discards the model's working copy; the next operation
  // opens it again. The close's error, or nothing when it was not open.
  Status Close();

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

  // The error of the last failed open, if any.
  std::optional<Error> Unreadable();

  // Rows changed by the registry's own row writers since the handle was made.
  int64_t RowsWritten();

  // ---- The agents and sessions ----
  // A part of this handle, sharing its lock and connection; it lives as
  // long as the handle.
  ModelTables& Model() { return model_; }

  // ---- For the registry's other tables in the same file ----
  using TxBody = Conn::TxBody;
  // One journalled write transaction under the handle's lock: "what" names
  // it in the begin and commit errors. kErrReadOnly on a reader.
  [[nodiscard]] Status WriteTx(std::string_view what, const TxBody& body);
  // Runs fn on the open store under the handle's lock (reads).
  [[nodiscard]] Status WithStore(const std::function<Status(store::Db& db)>& fn);
  // The table path of the tables beside the model (conn.h: TableTx,
  // TableRead): one journalled write with the journal row c when it changed
  // rows, its failure read "registry: <what>: ..." (kErrReadOnly on a
  // reader); and a read that on a reader whose file lacks table sees none.
  [[nodiscard]] Status TableTx(journal::Change c, std::string_view what, const Conn::TableFn& fn);
  [[nodiscard]] Status TableRead(std::string_view table, const Conn::TableFn& fn);

  // ---- Journal and receipts (journal_api.cpp) ----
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
  // The connection's PRAGMA data_version: moves when another connection
  // commits to registry.db.
  [[nodiscard]] Result<int64_t> ExternalVersion();

  // ---- The transcript index's tables ----
  // The index's backend over them (TranscriptIndexTables::TranscriptIndex):
  // it borrows this handle, which must outlive it.
  std::unique_ptr<txindex::Backend> TranscriptIndex();
  // Their row counts (TranscriptIndexTables::TranscriptStats).
  [[nodiscard]] Result<TranscriptCounts> TranscriptStats();

  // ---- The upkeep tally ----
  // A view over this handle's connection, taking its lock per operation;
  // it must not outlive the handle.
  UpkeepTable Upkeep() { return UpkeepTable(conn_); }

  // ---- The sessions' working folders and their scopes ----
  // A view over this handle's connection and model, taking its lock per
  // operation; it must not outlive the handle.
  SessionFolders Folders() { return SessionFolders(conn_, model_); }

  // ---- The owner's words ----
  // A part of this handle, sharing its lock and connection; it lives as
  // long as the handle.
  OwnerWordsTables& OwnerWords() { return owner_words_; }

  // Calls fn with the text of every statement the handle's connection runs,
  // from now on and after every reopen (tests and measurements); empty stops.
  void SetStatementTrace(LineSink fn);

 private:
  Registry(std::string dir, bool read_only, RegistryOptions opts);

  // Opening (store.cpp): the connection's opener.
  Status OpenLocked() KESH_REQUIRES(conn_.Mu());
  Result<std::unique_ptr<store::Db>> OpenDBLocked() KESH_REQUIRES(conn_.Mu());
  void MoveAsideLocked(const Error& why) KESH_REQUIRES(conn_.Mu());
  void CloseDBLocked() KESH_REQUIRES(conn_.Mu());
  Result<std::optional<std::string>> MetaGetLocked(const std::string& key)
      KESH_REQUIRES(conn_.Mu());
  Result<bool> MetaHasLocked(const std::string& key) KESH_REQUIRES(conn_.Mu());

  // The legacy file and the first fill (import.cpp).
  Result<bool> AdoptPreMarkStoreLocked() KESH_REQUIRES(conn_.Mu());
  Result<bool> AdoptInTxLocked(SetWriter& w) KESH_REQUIRES(conn_.Mu());
  Status ImportLocked() KESH_REQUIRES(conn_.Mu());
  bool FinishRenameLocked() KESH_REQUIRES(conn_.Mu());

  // The families' tables every writable open makes sure of; set once.
  const std::vector<FamilySchema> families_;

  // The connection every part borrows; made first, so it outlives them.
  Conn conn_;

  // The parts; each holds its own state and takes the connection's lock.
  ModelTables model_{conn_};
  OwnerWordsTables owner_words_{conn_};
  TranscriptIndexTables transcripts_{conn_};
};

}  // namespace kesh::registry
