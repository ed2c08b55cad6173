#pragma once
// Store: the handle over outputs.db. It keeps the outputs State in memory as
// a working copy (what the file holds as this handle last read or wrote it),
// a published copy readers get from Snapshot, and the last good published
// copy. An update runs a change function on the working copy inside one
// immediate transaction and writes only the marked keys whose JSON text
// changed, raises one revision per written shelf, appends one journal row
// and, for a command, its receipt. Writes of other handles and processes are
// noticed through the data version and reloaded shelf by shelf.
//
// A handle opens nothing when made; its first operation that needs the file
// creates, migrates, imports, moves aside or refuses it.
//
// Threads: safe for concurrent use; one mutex per handle is held for the
// whole of every operation but Path and OpenJournalTail (a change function
// runs under it and must not call the store). Published states are never
// changed and may be read from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/line_sink.h"
#include "journal/journal.h"
#include "journal/receipts.h"
#include "outputs/state/shelves.h"

namespace kesh::store {
class Db;
}
namespace kesh::tail {
class Tail;
}

namespace kesh::outputs {

inline constexpr Sentinel kErrNoStore{"outputs: no outputs.db on this machine yet",
                                      Code::kNotFound};
inline constexpr Sentinel kErrReadOnly{"outputs: a read-only handle cannot write",
                                       Code::kPermissionDenied};
inline constexpr Sentinel kErrSchemaFromTheFuture{
    "the outputs database was written by a newer Kesh", Code::kFailedPrecondition};
inline constexpr Sentinel kErrNotPrepared{"outputs: statement not prepared", Code::kInternal};

// Set to anything but "" and "0", every update compares the file with the
// working state inside its transaction and reports entries changed unmarked.
inline constexpr std::string_view kVerifyEnv = "KESH_OUTPUTS_VERIFY";
inline constexpr std::string_view kDBFile = "outputs.db";
inline constexpr std::string_view kLegacyFile = "outputs.json";

// An option of Open.
struct OpenOption {
  std::vector<std::string> shelves;
  bool partial = false;
};
// The handle covers only these shelves (in this order, duplicates dropped).
OpenOption Shelves(std::vector<std::string> names);

// The seams a handle uses; the defaults are the real ones.
struct StoreSeams {
  const Clock* clock = nullptr;  // the system clock when null
  // Where the "kesh: ...\n" lines go; standard error when unset.
  LineSink notice;
  // Renames outputs.json after its import; 0 or an errno value.
  std::function<int(const std::string& from, const std::string& to)> rename;
  // Moves a file that is not a database aside (store::MoveAside by default).
  std::function<Result<std::string>(const std::string& path, Time now)> move_aside;
};

// What a handle loaded, for inspection.
struct LoadStats {
  int64_t full = 0;                 // full loads
  std::vector<std::string> shelves;  // shelves reloaded alone, in order
};

using ChangeFn = std::function<void(State&)>;

class Store {
 public:
  // A handle on the state folder; touches no file. A shelf name that is no
  // shelf: "outputs: there is no shelf %q".
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(std::string dir,
                                                           std::vector<OpenOption> options = {},
                                                           StoreSeams seams = {});
  // A read-only handle on every shelf: it never creates, migrates, imports,
  // renames, prunes or writes.
  static std::unique_ptr<Store> NewReader(std::string dir, StoreSeams seams = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The published state, brought up to date first; never null, never fails:
  // on a failure the last good state (or a fresh one) and ReadFailed says why.
  std::shared_ptr<const State> Snapshot();
  // Runs fn on the working state in one write transaction and writes what it
  // marked (all loaded shelves compared when it marked nothing and did not
  // Declare). kErrReadOnly on a reader. The receipt, when given, is recorded
  // with the change when rows changed.
  [[nodiscard]] Status UpdateFor(journal::Pending* receipt, const ChangeFn& fn);
  [[nodiscard]] Status Update(const ChangeFn& fn) { return UpdateFor(nullptr, fn); }
  // Forgets every copy but the last good one; the next read loads in full.
  void Reload();
  // When the data version moved since the working state was brought up to
  // date, brings it up to date (not publishing) and answers true.
  bool ReloadIfChangedOnDisk();
  std::string ReadFailed();
  // The rebuild note, else why the file could not be opened, else why the
  // last read failed; empty when none.
  std::string Degraded();
  // The next Snapshot fails with err, once.
  void InjectReadFault(Error err);
  // The whole file as one indented JSON document, every shelf.
  [[nodiscard]] Result<std::string> ExportJSON();
  // Forgets every copy and closes the file; the next operation opens it.
  Status Close();
  const std::string& Path() const { return db_path_; }
  bool ReadOnly() const { return read_only_; }
  LoadStats Loads();

  // ---- The journal and receipts kept in outputs.db ----
  [[nodiscard]] Result<std::vector<journal::Row>> Journal(int64_t after, int limit);
  [[nodiscard]] Result<int64_t> LastJournalSeq();
  [[nodiscard]] Result<std::optional<journal::Receipt>> Receipt(std::string_view command_id);
  [[nodiscard]] Result<std::vector<journal::Receipt>> Receipts(
      const std::vector<std::string>& command_ids);
  // kErrReadOnly on a reader.
  [[nodiscard]] Result<journal::PruneCounts> PruneReceipts(Time now);
  // A tail with its own connection; takes no lock.
  [[nodiscard]] Result<std::unique_ptr<tail::Tail>> OpenJournalTail();
  // The spawn records of one parent session read from the file, oldest first.
  [[nodiscard]] Result<std::vector<Ref<SpawnRecord>>> SpawnsOf(std::string_view parent);

  // Every verify failure of this process, in order.
  static std::vector<std::string> VerifyFailures();

 private:
  struct Statements;
  struct Copies;
  Store(std::string dir, bool read_only, StoreSeams seams);

  // opening (store_open.cpp)
  Status OpenLocked();
  Status ConnectLocked(bool read_only);
  Status ImportLocked();
  bool FinishRenameLocked();
  void CloseDBLocked();
  Result<std::optional<std::string>> MetaGetLocked(std::string_view key);
  void Notice(std::string_view line) const;

  // loading and writing (store.cpp)
  Result<int64_t> DataVersionLocked();
  Status EnsureLoadedLocked();
  Status RefreshLocked();
  Status LoadLocked();
  Status ReloadShelvesLocked(std::map<std::string, std::string> meta,
                             const std::vector<const Shelf*>& stale);
  std::shared_ptr<const State> StandInLocked(Error err);
  void RepublishLocked();
  void ForgetLocked();
  Result<int64_t> UpdateInTxLocked(const ChangeFn& fn, journal::Change& change, bool& ran);
  Status WriteLocked(State& s);
  Status RefuseUnloadedLocked(const State& s);
  Status ReconcileShelfLocked(const Shelf& shelf, State& s);
  Status WriteKeyLocked(const Shelf& shelf, State& s, const std::string& key);
  Status SettleHandedLocked();
  std::optional<Error> VerifyLocked(const State& s);
  Status UpsertMetaLocked(const std::string& key, const std::string& value);
  uint64_t HashOf(std::string_view text) const;
  std::string HoldsText() const;

  const std::string dir_;
  const std::string json_path_;
  const std::string db_path_;
  std::vector<const Shelf*> loaded_;
  std::set<std::string, std::less<>> is_loaded_;
  bool full_ = true;
  const bool read_only_;
  bool verify_ = false;
  const Clock* clock_;
  StoreSeams seams_;
  uint64_t seed_ = 0;

  std::mutex mu_;
  // Guarded by mu_:
  std::unique_ptr<store::Db> db_;
  std::unique_ptr<Statements> stmts_;
  std::optional<Error> unreadable_;
  std::optional<Error> read_failed_;
  std::optional<Error> read_fault_;
  std::shared_ptr<const State> last_good_;
  std::unique_ptr<Copies> c_;
  std::string reset_;
  LoadStats loads_;
};

}  // namespace kesh::outputs
