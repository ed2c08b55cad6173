#pragma once
// The engine's work board bridge, a part the engine owns: the work store
// handle with its capabilities, the kept work error and its generation, the
// liveness picture the store's callbacks read, the work log and the bound of
// one work read; and what it offers outside the engine: the work topic
// build's capped sessions, the spawn records by parent, and where agents
// and repositories live. It is handed what it needs of the engine (the main
// mutex, the engine's life, the registry and outputs stores, the owner and a
// few lookups) and reaches nothing else of it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync/mutex.h"
#include "engine/stores.h"
#include "identity/identity.h"
#include "registry/ends.h"
#include "wire/commands/board.h"
#include "work/core/core.h"
#include "workbridge/codex_paths.h"

namespace kesh::config {
struct Config;
}
namespace kesh::journal {
struct Pending;
}
namespace kesh::outputs {
struct SpawnRecord;
}
namespace kesh::registry {
class Registry;
struct Session;
struct State;
}  // namespace kesh::registry
namespace kesh::wire {
struct Sessions;
}
namespace kesh::workbridge {
class SessionPicture;
}

namespace kesh::engine {

// One look at the sessions, shared by every verdict of one callback call:
// the registry state read for it, the liveness inputs with their process
// owners, one process probe (each process id asked at most once), the
// registry's end-after span and the look's time. Used on one thread.
struct judgeLook {
  std::shared_ptr<const registry::State> st;
  registry::Inputs in;
  registry::Probe probe;
  Duration after{};
  Time now{};
  // "unseen" (with after) for no session, else its end decision's verdict.
  work::Verdict verdict(const registry::Session* s) const;
};

// The work board bridge. The store and its capabilities are set at OpenWork,
// before any other thread reads them, and never change; the kept error and
// its generation are guarded by the engine's main mutex, handed in (methods
// whose names end in Locked expect it held); the work log and the read
// bound are set before use; the liveness picture has its own locks.
class EngineWorkBridge {
 public:
  // What the bridge is handed, each borrowed from the engine and living as
  // long as it.
  struct Needs {
    Mutex* mu = nullptr;               // the engine's main mutex
    // The engine's life: the passes run under it, and stopJudge cancels it.
    ContextAndCancel* life = nullptr;
    const Clock* clock = nullptr;
    const config::Config* cfg = nullptr;  // read when the store opens
    registry::Registry* registry = nullptr;  // null: no registry reads
    OutputsHandle* outputs = nullptr;         // null: no spawn records
    // Empty: the state folder's work.db.
    std::function<WorkOpened(const config::Config&, const WorkHooks&)> open_work;
    // The owner as now signed in (the store's sponsor callback).
    std::function<identity::Identity()> who;
    // The agent scope of a folder's working repository; "" outside one.
    std::function<std::string(const std::string& folder)> scope_of;
    // A built-in agent's home as the last registry scan remembered it; ""
    // if none.
    std::function<std::string(const std::string& agent_id)> built_in_home;
    // Keeps a failed registry write's text as the engine's last registry
    // write error; called with mu held.
    std::function<void(std::string err)> note_write_locked;
  };

  explicit EngineWorkBridge(Needs needs);
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(mu_) { mu_.AssertHeld(); }
  ~EngineWorkBridge();
  EngineWorkBridge(const EngineWorkBridge&) = delete;
  EngineWorkBridge& operator=(const EngineWorkBridge&) = delete;

  // The work pass: the store's own passes (drafts, rounds, left removals,
  // plan sweep) under one 10 s deadline, in that order, each failure logged
  // with its own line on the work log and none stopping the next; nothing
  // without a store. Takes mu_ only to reach the store.
  void ScanWork(Time now);
  // The hold judge's verdict on its last look: a failure other than a
  // deadline is kept as the work error and bumps its generation; success
  // clears a kept error. Takes mu_.
  void JudgeHolds(const Status& look);
  // One hold-judge pass: the store's pass under kJudgePassDeadline and the
  // engine's life, its failure logged on the work log and kept as above.
  // Nothing before the first look at the sessions, without a store that
  // judges, once stopJudge ran, or (silently) when the life was cancelled.
  // Takes mu_ only to reach the store and to keep the result.
  void JudgeHolds(Time now);
  // Refuses new passes, cancels the engine's life and waits for the pass in
  // flight. The engine's close runs it before closing the work store.
  void stopJudge();
  // The work store's verdict callbacks: one look per call, one entry per id
  // or slot; "no_verdict" with the reason as proof without a look. They take
  // no engine lock: the look reads the registry and what the liveness
  // picture keeps under its own locks.
  std::map<std::string, work::Verdict> sessionVerdicts(const std::vector<std::string>& ids) const;
  std::map<std::string, work::Verdict> helperVerdicts(const std::vector<work::SlotRef>& slots) const;
  // Whether the engine made its first pass over session ends.
  bool judgeReady() const;
  // The look, or why there is none.
  std::pair<std::optional<engine::judgeLook>, std::string> judgeLook() const;
  // The store's backfill writers; null without a store or when it offers
  // none. They live as long as the engine. Takes mu_.
  work::RepositoryFiller* RepositoryFiller() const;
  work::SummaryFiller* SummaryFiller() const;
  // The store's reads (its task detail); null without a store. Takes mu_
  // only to reach the handle.
  work::Store* DetailReader() const;
  // Everything the work store offers; none without a store. Takes no lock:
  // the store and its capabilities are set at OpenWork, before any other
  // thread reads them, and never change.
  WorkCapabilities Capabilities() const;
  // Whether the engine has a work store, and the store's exploration reads
  // (null without a store or when it keeps no explorations). Take mu_.
  bool HasWork() const;
  work::ExploreStore* ExplorationReader() const;
  // The store's task-event history for the trace export; null without a
  // store or when it offers none. Takes mu_.
  work::EventTailer* EventHistory() const;
  // The store's reads of what ended and was answered since an instant; null
  // without a store or when it offers none. The caller holds mu_.
  work::RecentReader* RecentReaderLocked() const KESH_REQUIRES(mu_);
  // The work store's last journal sequence, its change mark: every write
  // that changes rows moves it. -1 without a store, when it offers none or
  // the read fails. Takes mu_ only to reach the store.
  int64_t WorkChangeMark() const;
  // The store's plan store, for reading one plan whole; null without a
  // store or when it keeps no plans. Takes mu_.
  work::PlanStore* PlanReader() const;
  // The work store's read bound as set (SetWorkReadWait); zero when unset.
  Duration WorkReadBound() const;
  // Whether the engine counts the session live; takes no mu_.
  bool SessionLive(std::string_view session) const;
  // Keeps a failed registry write's text as the engine's last registry
  // write error; success leaves it. Takes mu_.
  void NoteRegistryWrite(const Status& st);
  // One registry update marking each of the model children's own session
  // ids as the system's own, with `also` (when set) run in that same
  // update; a failed update is noted as above and returned. Nothing for no
  // ids and no `also`, or without a registry. Takes mu_ only to note.
  Status MarkOurs(const std::vector<std::string>& sessions,
                  const std::function<void(registry::State&)>& also = {});
  // The capped sessions of the topic (the work topic build's).
  void RememberCapped(const wire::Sessions* topic);
  // The newest thread of every Codex agent path (the runs build's), for the
  // work store's callbacks.
  void RememberCodexPaths(std::shared_ptr<const workbridge::codexPathThreads> paths);
  // Which sessions ended, reusing what nothing touched (the work read's).
  void RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in);
  // Over the registry state of the last decision (the work store's callback).
  std::optional<work::LaunchSeen> SessionStartedSince(std::string_view lane,
                                                      std::string_view repository_key,
                                                      Time since) const;
  // ---- The work topic build's view of the store (caller holds mu_) ----
  bool HasWorkLocked() const KESH_REQUIRES(mu_) { return work_ != nullptr; }
  const std::optional<Error>& WorkErrLocked() const KESH_REQUIRES(mu_) { return err_; }
  // The kept error's generation, for a read to clear it by (the inputs
  // part's store read, under mu_).
  uint64_t ErrGenLocked() const {
    mu_.AssertHeld();  // the engine's callback runs it with mu_ held
    return err_gen_;
  }
  // Clears a kept unreachable error when no failure was kept since the
  // read that began at generation gen.
  void ClearUnreachableLocked(uint64_t gen) KESH_REQUIRES(mu_);
  // Fresh per-session end decisions so far.
  int64_t LiveSetDecided() const;
  // Parent session id to its spawn records in the outputs store's snapshot;
  // a parent with none is absent.
  std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>> SpawnsOf(
      const std::vector<std::string>& parents) const;
  // Folder to repository id over the current registry snapshot and the topic.
  RepositoryDirs RepositoryDirsFor(const wire::Sessions* sessions) const;
  // A built-in agent's home as the last registry scan remembered it; "" if none.
  std::string BuiltInHome(const std::string& agent_id) const;
  std::string HomeOf(const std::string& agent_id, const std::string& declared_in,
                     const std::function<std::string(const std::string&)>& resolve) const;
  // Built-ins get their remembered home.
  std::vector<std::string> AgentHomesOf(
      const registry::State* st, const std::string& agent_id,
      const std::function<std::string(const std::string&)>& resolve) const;

  // ---- Fold cards (fold_cards.cpp) ----
  // Carries out a fold card through the store under a 10 s deadline.
  wire::WorkFoldResult WorkFold(const wire::WorkFoldRequest& req);
  // Dismisses a fold card; receipt (may be null) is written in the
  // dismissal's own transaction.
  wire::WorkFoldDismissResult WorkFoldDismiss(const wire::WorkFoldDismissRequest& req,
                                              journal::Pending* receipt);
  // The work store, opened with the callbacks bound to this part; once, at
  // New.
  void OpenWork();
  // The work store's handle; null without one. Set at OpenWork.
  WorkHandle* Work() const { return work_.get(); }
  // The kept work error; takes mu_.
  std::optional<Error> WorkErr() const;

  // ---- Set before use (the engine's test seams) ----
  // Zero or below: kWorkReadWait. Set before the first build.
  void SetReadWait(Duration d) { read_wait_ = d; }
  // Where the work pass writes its failure lines; empty: standard error.
  void SetLog(std::function<void(std::string_view line)> log) { log_ = std::move(log); }
  // Writes a line on the work log; without one, on standard error after
  // stderr_prefix.
  void WorkLog(std::string_view line, std::string_view stderr_prefix = {}) const;

 private:
  // The hold judge's start and stop gate: mu guards closed and the entry
  // into wg; stopJudge waits on wg outside mu.
  struct JudgeGate {
    kesh::Mutex mu;
    bool closed KESH_GUARDED_BY(mu) = false;
    WaitGroup wg;
  };

  // The store's callbacks, bound to this part.
  WorkHooks workHooks();
  // The work store as a fold-card store, or why there is none.
  std::pair<FoldCardStore*, std::string> foldCardStore() const;
  // Counts a pass in unless stopJudge ran.
  bool judgeEnter();

  const Needs n_;
  Mutex& mu_;
  // What the store's callbacks and a pass in flight reach: made before the
  // store and gone after it.
  const std::unique_ptr<workbridge::SessionPicture> picture_;
  std::function<void(std::string_view line)> log_;
  Duration read_wait_{0};
  JudgeGate gate_;
  std::optional<Error> err_ KESH_GUARDED_BY(mu_);
  uint64_t err_gen_ KESH_GUARDED_BY(mu_) = 0;
  std::unique_ptr<WorkHandle> work_;
  WorkCapabilities caps_;  // the work store's, set with it
};

}  // namespace kesh::engine
