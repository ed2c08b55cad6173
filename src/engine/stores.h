#pragma once
// The stores the engine owns, as the engine reaches them: each can have its
// change journal tailed (engine/marks/journal_tails.h) and is closed with the
// engine. The registry and outputs stores are handles over their database
// files in the state folder that open nothing until used; the work store is
// optional and declares the capabilities it offers (WorkCapabilities: a
// journal to be tailed, a closer, its reads).
//
// The registry is the registry component's own handle. The outputs default
// knows only its file: the outputs store's component replaces it through
// EngineOptions when it lands; until then the engine tails the file that
// component writes and has nothing else to ask of it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/time.h"
#include "blindlog/log.h"
#include "engine/assembly/build_inputs.h"
#include "engine/marks/journal_tails.h"
#include "engine/receipts.h"
#include "work/core/event_tailer.h"
#include "base/sync/mutex.h"

namespace kesh::txindex {
class Backend;
}
namespace kesh::outputs {
class Store;
}
namespace kesh::registry {
class Registry;
}
namespace kesh::work {
class SQLite;
}
namespace kesh::workbridge {
struct WorkHooks;
}
namespace kesh::engine {

// The callbacks a work store is opened with (workbridge/store_bridge.h).
using WorkHooks = workbridge::WorkHooks;

// Something the engine closes when it closes.
class StoreCloser {
 public:
  virtual ~StoreCloser() = default;
  [[nodiscard]] virtual Status Close() = 0;
};

// The registry (registry.db).
class RegistryHandle : public JournalSource, public StoreCloser {
 public:
  // The function that gives a folder's agent scope, set once at start.
  virtual void SetScopeOf(std::function<std::string(const std::string& folder)> scope_of) = 0;
  // Where the transcript index is kept durable; null when the registry
  // offers no such tables (the index then lives in memory, seeded from the
  // legacy index file).
  virtual txindex::Backend* IndexBackend() { return nullptr; }
  // The registry component behind the handle; null when the handle stands
  // for another kind of registry (a test's).
  virtual registry::Registry* Db() { return nullptr; }
};

class OutputsReceipts;

// The outputs store (outputs.db).
class OutputsHandle : public JournalSource, public StoreCloser {
 public:
  // The store's command receipts; null when it offers none.
  virtual OutputsReceipts* Receipts() { return nullptr; }
  // The outputs store itself; null when the handle stands for none (a
  // test's handle that only knows its file).
  virtual outputs::Store* Db() { return nullptr; }
};

// The outputs store behind the handle: what a family reads and writes
// outputs.db through. Null without a handle or when it has no store.
inline outputs::Store* OutputsDb(OutputsHandle* h) { return h == nullptr ? nullptr : h->Db(); }

// The work store: it declares what it offers.
class WorkHandle {
 public:
  virtual ~WorkHandle() = default;
  // Asked once, when the engine takes the store over.
  virtual WorkCapabilities Capabilities() = 0;
};

struct WorkOpened {
  std::unique_ptr<WorkHandle> store;  // null when it could not be opened
  std::optional<Error> error;         // why, when known
};

// The registry's own handle (registry.db of the state folder), opened at
// its first use.
class RegistryStore : public RegistryHandle {
 public:
  explicit RegistryStore(std::unique_ptr<registry::Registry> reg);
  ~RegistryStore() override;
  // A tail on registry.db.
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override;
  Status Close() override;
  void SetScopeOf(std::function<std::string(const std::string&)> scope_of) override;
  // The registry's transcript index tables.
  txindex::Backend* IndexBackend() override { return index_.get(); }
  registry::Registry* Db() override { return reg_.get(); }

 private:
  std::unique_ptr<registry::Registry> reg_;
  std::unique_ptr<txindex::Backend> index_;  // borrows reg_: declared after it
};

// The outputs store's own handle (outputs.db of the state folder), opened
// at its first use.
class OutputsStore : public OutputsHandle {
 public:
  explicit OutputsStore(std::unique_ptr<outputs::Store> store);
  ~OutputsStore() override;
  outputs::Store& store() { return *store_; }
  outputs::Store* Db() override { return store_.get(); }
  // A tail on outputs.db.
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override;
  Status Close() override;
  // The receipts outputs.db keeps with its writes.
  OutputsReceipts* Receipts() override { return receipts_.get(); }

 private:
  std::unique_ptr<outputs::Store> store_;
  std::unique_ptr<OutputsReceipts> receipts_;  // borrows store_: declared after it
};

// The work store's own handle (work.db of the state folder): its journal,
// closer, receipts, journal position, board read, declared capacities,
// strip settings, its own housekeeping passes and its event history.
class WorkStore : public WorkHandle,
                  public WorkSnapshotter,
                  public JournalSource,
                  public StoreCloser,
                  public ReceiptStore,
                  public WorkJournalSeq,
                  public DeclarationsReader,
                  public StripStore,
                  public PlanStepsReader,
                  public FoldCardStore,
                  public HoldJudge,
                  public work::EventTailer {
 public:
  explicit WorkStore(std::unique_ptr<work::SQLite> store);
  ~WorkStore() override;
  WorkCapabilities Capabilities() override;
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override;
  Status Close() override;
  Result<journal::PruneCounts> PruneReceipts(const Context& ctx, Time now) override;
  Result<std::optional<journal::Receipt>> Receipt(const Context& ctx,
                                                  std::string_view command_id) override;
  Result<std::vector<journal::Receipt>> Receipts(const Context& ctx,
                                                 const std::vector<std::string>& command_ids) override;
  Result<int64_t> LastJournalSeq(const Context& ctx) override;
  // The store's whole board read; a failed read gives only its error.
  Result<WorkTopic> Snapshot(const Context& ctx) override;
  // The store's read so far is dropped with its error. The last answer is
  // given again while no event was added since and the same ids are asked.
  Result<std::map<std::string, Declaration>> DeclaredCapacities(
      const Context& ctx, const std::vector<std::string_view>& session_ids) override;
  Result<StripSet> StripSettings(const Context& ctx) override;
  work::JudgeResult JudgeHolds(const Context& ctx, Time now, Duration deadline) override;
  // The first live plan step each listed task was filed for.
  Result<std::map<std::string, PlanStep>> PlanStepsOf(const Context& ctx,
                                                      const std::vector<std::string>& task_ids) override;
  Status DismissSuggestion(const Context& ctx, int64_t id) override;
  Result<work::Folded> FoldSuggested(const Context& ctx, int64_t id, std::string_view into,
                                     const std::vector<std::string>& tasks) override;
  Result<work::Suggestion> StandingSuggestion(const Context& ctx, int64_t id) override;
  Result<std::vector<work::ExportEvent>> EventsAfter(const Context& ctx, int64_t after,
                                                     int limit) override;
  Result<int64_t> MaxEventID(const Context& ctx) override;

 private:
  std::unique_ptr<work::SQLite> store_;
  // Declarations come only from events, which are only ever added (their
  // ids never reused): the newest event id keys the last answer.
  struct DeclaredMemo {
    kesh::Mutex mu;
    bool set KESH_GUARDED_BY(mu) = false;  // guarded by mu
    int64_t newest_event KESH_GUARDED_BY(mu) = 0;
    // The ids asked packed in one buffer (PackIds), not a vector of strings:
    // they run to every open session.
    std::string ids KESH_GUARDED_BY(mu);  // PackIds of the ids asked
    std::map<std::string, Declaration> got KESH_GUARDED_BY(mu);
  };
  DeclaredMemo declared_;
};

// The blind-period log of the state folder, as the engine's lifecycle uses
// it. The default is the state folder's log file (BlindLogFile); tests
// may supply another through EngineOptions.
class BlindLog {
 public:
  virtual ~BlindLog() = default;
  // How long closed periods are kept; set once right after New.
  virtual void SetRetention(Duration d) = 0;
  // The last heartbeat at `at`; later beats do nothing.
  virtual void Stop(Time at) = 0;
  // One scan happened at `at`: the daemon's heartbeat.
  virtual void Beat(Time /*at*/) {}
  // A transcript source became unreadable, or readable again.
  virtual void SourceLost(std::string_view /*source*/, Time /*at*/, std::string_view /*reason*/) {}
  virtual void SourceBack(std::string_view /*source*/, Time /*at*/) {}

  // The reads of the blind-period topic and the transcript pages; a log
  // without a file has no periods. See blindlog::Log for each.
  virtual void Start(Time /*now*/) {}
  virtual std::vector<blindlog::Period> Periods(Time /*now*/) { return {}; }
  virtual int64_t BlindSeconds(Time /*now*/) { return 0; }
  virtual std::vector<blindlog::Period> Covering(Time /*t*/, std::string_view /*source*/,
                                                 Time /*now*/) {
    return {};
  }
  virtual std::vector<blindlog::Period> CoveringSpan(Time /*from*/, Time /*to*/,
                                                     std::string_view /*source*/, Time /*now*/) {
    return {};
  }
  virtual Time WatchingSince() { return Time{}; }
  virtual Duration Retention() { return Duration::zero(); }
  virtual uint64_t Fingerprint() { return 0; }
};

// The state folder's log file, opened lazily by the log itself.
class BlindLogFile : public BlindLog {
 public:
  explicit BlindLogFile(const std::string& state_dir);
  ~BlindLogFile() override;
  void SetRetention(Duration d) override;
  void Stop(Time at) override;
  void Beat(Time at) override;
  void SourceLost(std::string_view source, Time at, std::string_view reason) override;
  void SourceBack(std::string_view source, Time at) override;
  void Start(Time now) override;
  std::vector<blindlog::Period> Periods(Time now) override;
  int64_t BlindSeconds(Time now) override;
  std::vector<blindlog::Period> Covering(Time t, std::string_view source, Time now) override;
  std::vector<blindlog::Period> CoveringSpan(Time from, Time to, std::string_view source,
                                             Time now) override;
  Time WatchingSince() override;
  Duration Retention() override;
  uint64_t Fingerprint() override;
  blindlog::Log& log() { return *log_; }

 private:
  std::unique_ptr<blindlog::Log> log_;
};

inline constexpr std::string_view kRegistryFile = "registry.db";
inline constexpr std::string_view kOutputsFile = "outputs.db";
inline constexpr std::string_view kWorkFile = "work.db";
inline constexpr std::string_view kSpoolFile = "hooks.spool";

}  // namespace kesh::engine
