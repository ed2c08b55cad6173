#pragma once
// The engine: the daemon's central object (and the one-shot verbs' own, made
// per verb and closed at its end). It holds the configuration, the store
// handles (registry, outputs, work, transcript index), the hook spool, the
// price table, the journal tail with its marks and clocks, and one state
// object per feature; every other operation of the engine works on these.
// New builds everything and never fails; stores open at first use; nothing
// is scanned and no thread starts until asked.
//
// Ownership: the engine owns every store handle and feature object. Feature
// objects of later subsystems are added beside the ones here, each with its
// own lock discipline.
//
// Locks. Where both mutexes are members of one class the order is stated on
// the mutex (KESH_ACQUIRED_BEFORE, checked by the clang pass: scan_mu_ before
// mu_, the journal tail's pass mutex before its mutex, the owner memos' facts,
// build and patch mutexes in that order). Across objects, outermost first:
// scan_mu_ → the fast path's hook_mu_ (engine/assembly/fast_path.h) → mu_ →
// a feature's own mutex (the Scratchpad's last-pass mutex) → the journal
// tail's mutex; the owner memos' build mutex before the transcript index's own
// locks; the rules part's own mutex a leaf but for the work store's reads
// (engine/rules/rules_bridge.h). Every other mutex of the engine and its parts
// is a leaf. Methods whose names end in Locked expect the mutex they name held
// (KESH_REQUIRES); the parts handed mu_ (the scan part scan_mu_ too) name it
// there, and where the engine calls one under its own mu_ it says so first
// with the part's AssertHeld, which also checks the claim where lock checks
// are on (base/sync/mutex.h). No callback runs under mu_. The work store's
// callbacks take only the liveness picture's own locks
// (workbridge/liveness.h), never one of these.
//
// Threads: safe for concurrent use unless a method says otherwise.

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
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync/mutex.h"
#include "config/config.h"
#include "engine/assembly/build_inputs.h"
#include "engine/maintain/doors.h"
#include "engine/maintain/engine_maintain.h"
#include "engine/engine_views.h"
#include "engine/enrich.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/fast_path.h"
#include "engine/assembly/inputs_part.h"
#include "engine/feature_state.h"
#include "engine/marks/journal_tails.h"
#include "engine/maintain/maintain.h"
#include "engine/memo.h"
#include "engine/memo_book.h"
#include "engine/scan/owners.h"
#include "engine/scan/scans.h"
#include "engine/scan/transcript_reads.h"
#include "engine/receipts.h"
#include "engine/rules/rulebook.h"
#include "engine/stores.h"
#include "identity/identity.h"
#include "prices/prices.h"
#include "registry/book.h"
#include "registry/ends.h"
#include "registry/rows.h"
#include "wire/commands/board.h"
#include "wire/topics_flowcharts.h"
#include "wire/snapshot.h"
#include "wire/transcript.h"

namespace kesh {
template <class T>
class Beside;  // base/thread.h
}  // namespace kesh

namespace kesh::hooks {
struct Event;
class Spool;
class StandingPass;
}
namespace kesh::integrate {
struct HookStatus;
}
namespace kesh::registry {
struct Discovered;
}
namespace kesh::outputs {
struct SpawnRecord;
struct State;
}
namespace kesh::journal {
struct Pending;
}
namespace kesh::issuesync {
class Host;
struct Memory;
}
namespace kesh::work {
class IssueMirror;
struct LaunchSeen;
struct SessionEnd;
}
namespace kesh::workbridge {
class SessionPicture;
}
namespace kesh::txindex {
class Store;
struct StoreOptions;
struct FileState;
struct Sample;
}
namespace kesh::txread {
class Reader;
class Transcript;
struct FileRef;
}
namespace kesh::upkeep {
class UpkeepTally;
}

namespace kesh::engine {

class Engine;
class Catalog;
class Maintainer;
struct MaintainConfig;
struct DeclarationScan;
struct DeclarationHooks;
struct PlaceAnswer;
struct ScanLeft;
struct ScanState;
struct ScanSeams;
struct ScanReads;
struct Walked;

// A working repository as the scope resolver needs it.
using RepositoryRef = wire::RepositoryRef;
// The working repository of a folder; none outside a checkout.
using ResolveRepositoryFn = std::function<std::optional<RepositoryRef>(const std::string& folder)>;

// The seams New takes. Every empty member means the real operation; the
// defaults for stores whose components are not in this program yet are
// handles that only know their files (engine/stores.h).
struct EngineOptions {
  const Clock* clock = nullptr;  // borrowed; SystemClock() when null
  std::function<std::unique_ptr<RegistryHandle>(const config::Config&)> open_registry;
  std::function<std::unique_ptr<OutputsHandle>(const config::Config&)> open_outputs;
  // Handed the callbacks bound to this engine; empty: the state folder's
  // work.db through the work board bridge.
  std::function<WorkOpened(const config::Config&, const WorkHooks&)> open_work;
  std::function<std::unique_ptr<BlindLog>(const config::Config&)> open_blind_log;
  RulebookReader read_rulebook;
  // Empty: outputs::ResolveWorkingRepository, the one answer hooks and
  // verbs share.
  ResolveRepositoryFn resolve_repository;
  // Whether a working folder lies in, or links into, a folder of the
  // system's privacy protection that this process keeps out of (the
  // one-shot verbs'); empty answers no, as in the daemon.
  std::function<bool(const std::string& folder)> keep_out;
  // Where the engine's notices for a person go ("kesh: ...\n"); standard
  // error when empty.
  std::function<void(std::string_view)> notice;
  // The features this program builds (engine/catalog.h); none when null.
  std::shared_ptr<const Catalog> catalog;
  // The owner's identity; empty: identity::Resolve.
  std::function<identity::Identity()> identity;
  // A state folder with no registry and no transcript index yet has its
  // registry made beside the first scan's walk instead of before it: the
  // index it would load is empty. A registry on file has its clean of
  // pasted text (a scan of every stored statement) run there instead. For
  // a one-shot, whose first walk waits on nothing else.
  bool fresh_registry_beside = false;
};

class EngineSeams;
class FamilyNeeds;
struct DeclarationsState;
class PollAhead;
class EngineWorkBridge;
class EngineTranscripts;
class EngineRules;
class EngineMarks;
class EngineInputs;
class EngineNotes;
class EngineTopics;

// The engine's reported part: the last drain's registry write error and
// the strips' settings and last draw line, for the features that report on
// them. Its fields are guarded by the engine's main mutex, handed in;
// methods whose names end in Locked expect it held.
class EngineReported {
 public:
  // mu: the engine's main mutex (borrowed; outlives this part).
  explicit EngineReported(Mutex& mu) : mu_(mu) {}
  EngineReported(const EngineReported&) = delete;
  EngineReported& operator=(const EngineReported&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(mu_) { mu_.AssertHeld(); }

  // The error text of the last registry write of a drain ("" after a good
  // one); takes mu_.
  std::string RegWriteErr() const {
    MutexLock lock(mu_);
    return reg_write_err_;
  }
  const std::string& RegWriteErrLocked() const KESH_REQUIRES(mu_) { return reg_write_err_; }
  // A registry write's outcome: "" after a good one, else its error text.
  void SetRegWriteErrLocked(std::string err) KESH_REQUIRES(mu_) { reg_write_err_ = std::move(err); }
  // The strip set the last build read; none before one read it.
  const std::optional<StripSet>& StripSetLocked() const KESH_REQUIRES(mu_) { return strip_set_; }
  void SetStripSetLocked(StripSet set) KESH_REQUIRES(mu_) { strip_set_ = std::move(set); }
  // The strips job's last draw line, shown on a status card; set at start
  // from the strips file.
  const std::string& StripsLastLocked() const KESH_REQUIRES(mu_) { return strips_last_; }
  void SetStripsLastLocked(std::string line) KESH_REQUIRES(mu_) { strips_last_ = std::move(line); }

 private:
  Mutex& mu_;
  std::string reg_write_err_ KESH_GUARDED_BY(mu_);
  std::optional<StripSet> strip_set_ KESH_GUARDED_BY(mu_);
  std::string strips_last_ KESH_GUARDED_BY(mu_);
};

// The engine's blind-period part (blind.cpp): the blind-period log it owns,
// the start of watching, the blind references of rows and the log's last
// heartbeat; and the hook installations as the last scan read them. The log
// has its own lock; mu_, the engine's main mutex, is handed in for the start
// of watching and the installations.
class EngineBlindPeriods {
 public:
  // mu: the engine's main mutex (borrowed; outlives this part). hooks: the
  // hook installations the last scan read, called with mu held.
  EngineBlindPeriods(Mutex& mu, std::function<std::vector<integrate::HookStatus>()> hooks);
  ~EngineBlindPeriods();
  EngineBlindPeriods(const EngineBlindPeriods&) = delete;
  EngineBlindPeriods& operator=(const EngineBlindPeriods&) = delete;

  // Takes the log over: at New, before any other thread; null without a
  // state folder.
  void Open(std::unique_ptr<BlindLog> log) { log_ = std::move(log); }
  // Marks the start of watching: the daemon's, once, before its first scan.
  // Only a process that started watching beats the log at its scans.
  void StartWatching(Time now);
  bool Watching() const { return watching_.load(); }
  // The daemon's drain: records the last heartbeat and stops the
  // blind-period log.
  void HeartbeatOnTheWayOut(Time at);
  // The blind periods covering an instant for a source; takes only the
  // log's lock.
  registry::BlindFunc BlindRefs(Time now);
  // The blind-period log; null without a state folder.
  BlindLog* Blind() const { return log_.get(); }
  // The hook installations as the last scan read them; takes mu_.
  std::vector<integrate::HookStatus> HooksStatus() const;

 private:
  Mutex& mu_;
  const std::function<std::vector<integrate::HookStatus>()> hooks_;
  std::unique_ptr<BlindLog> log_;
  std::atomic<bool> watching_{false};
};

// The engine's issue-mirror part (mirror_host.cpp): the mirror's host over
// the engine, the mirror's memory (with its own locks), the workspace
// generation (guarded by the engine's main mutex: Locked methods expect it
// held) and the work store's mirror tables, set once at New.
class EngineMirror {
 public:
  // resolve: the engine's repository resolver (empty: the working
  // repository's own id); log: where the mirror's "issues: " lines go.
  // mu: the engine's main mutex (borrowed; outlives this part).
  EngineMirror(Mutex& mu, ResolveRepositoryFn resolve, std::function<void(std::string_view)> log);
  ~EngineMirror();
  EngineMirror(const EngineMirror&) = delete;
  EngineMirror& operator=(const EngineMirror&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(mu_) { mu_.AssertHeld(); }

  // A host over this engine and its mirror part (engine/mirror_host.cpp).
  static std::unique_ptr<issuesync::Host> NewHost(Engine& e, EngineMirror& m);
  // Set once at New, before any other thread: the host, and the work
  // store's mirror tables and verbs (null without them).
  void SetHost(std::unique_ptr<issuesync::Host> host);
  void SetStore(work::IssueMirror* mirror, work::Store* work) {
    mirror_ = mirror;
    work_ = work;
  }
  issuesync::Host& Host() { return *host_; }
  issuesync::Memory& Memory() { return *memory_; }
  // Raised by the workspace verbs each time they save; caller holds mu_.
  uint64_t WorkspaceGenerationLocked() const KESH_REQUIRES(mu_) { return workspace_generation_; }
  void RaiseWorkspaceGenerationLocked() KESH_REQUIRES(mu_) { ++workspace_generation_; }
  // The work store's mirror tables; null without them. Caller holds mu_.
  // Unannotated, as WorkLocked: both pointers are set once at New, before
  // any other thread, and the mirror's host reads them without saying
  // whether it holds mu_.
  work::IssueMirror* StoreLocked() const { return mirror_; }
  // The work store's verbs for the issue mirror; null without a store.
  work::Store* WorkLocked() const { return work_; }
  // The daemon's log, for the mirror's "issues: " lines.
  void Log(std::string_view line) const { log_(line); }
  // The repository id of a folder through the engine's resolver; "" for none.
  std::string RepositoryIDOf(const std::string& folder) const;

 private:
  Mutex& mu_;
  const ResolveRepositoryFn resolve_;
  const std::function<void(std::string_view)> log_;
  std::unique_ptr<issuesync::Memory> memory_;
  std::unique_ptr<issuesync::Host> host_;
  work::IssueMirror* mirror_ = nullptr;
  work::Store* work_ = nullptr;
  uint64_t workspace_generation_ KESH_GUARDED_BY(mu_) = 0;
};

// The engine's journal-tail part (engine_journal.cpp): the journal tails
// it owns and the walk clock (a leaf with its own mutex), with the
// enrichment waits the features plan on the walk.
class EngineTail {
 public:
  // watched: whether there is a state folder, without which no pass reads
  // anything. catalog: the features, whose walk clocks are planned here
  // (borrowed; outlives this part).
  EngineTail(bool watched, const Catalog& catalog) : watched_(watched), catalog_(catalog) {}
  EngineTail(const EngineTail&) = delete;
  EngineTail& operator=(const EngineTail&) = delete;

  // Takes the tails over: once, at New, before any other thread.
  void Open(std::unique_ptr<JournalTails> tails) { tails_ = std::move(tails); }
  // The marks, paid marks and clocks of the tails; never null after New.
  JournalTails& Journal() { return *tails_; }
  // One tail pass over the named stores (all when empty); the number of
  // marks recorded. Nothing without a state folder. moved: the caller's own
  // commit just moved those stores (see JournalTails::Pass).
  int Pass(const std::vector<std::string>& stores = {}, bool moved = false);
  void Start(Duration every = kTailEvery);
  void Stop();
  // A pass, then the hand-over to a full build; the marks paid.
  int PayMarksForBuild();
  // For a one-shot verb, whose one build reads every store whole: the first
  // pass opens no tail (JournalTails::SkipFirstLook).
  void SkipFirstLook();
  // A pass, then the position of every open tail.
  StoreSeqs SeqsAfterALook();
  // The transcript walk began or ended: the walk clock and the clocks the
  // features plan on it.
  void WalkBegan(Time now);
  void WalkEnded(Time at);
  WalkClock::Ends WalkAt() const { return walk_at_.Read(); }
  // Plans the clocks of the plan's topics from `at`, as a walk's plan is: a
  // feature's own wait after a pass of its own.
  void PlanClocks(Time at, const ClockPlan& plan);

 private:
  void PlanWalkClocks(Time at, bool began);

  const bool watched_;
  const Catalog& catalog_;
  std::unique_ptr<JournalTails> tails_;
  WalkClock walk_at_;  // its own mutex
};

// The price table as read (the owner's file, else the built-in one, on any
// thread) and kept for the engine's life. Set once at New, read after.
class PriceBook {
 public:
  struct Loaded {
    Result<prices::Table> loaded;
    std::optional<Result<prices::Table>> built_in;
  };
  static Loaded Read(const std::string& path);
  // Keeps what was read; says through notice why the file at path, when it
  // is there, did not load.
  void Use(Loaded got, const std::string& path, const std::function<void(std::string_view)>& notice);
  // Never null after Use.
  const prices::Table& Table() const { return *table_; }
  // Set only when no price table at all could be read.
  const std::optional<Error>& Err() const { return err_; }

 private:
  std::shared_ptr<const prices::Table> table_;
  std::optional<Error> err_;
};

class Engine {
 public:
  static std::unique_ptr<Engine> New(config::Config cfg, EngineOptions opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops the journal tail's thread, cancels the engine's life, closes the
  // tails, then the work store (when it offers closing), the outputs store
  // and the registry. The first failure is returned as "<store>: <error>";
  // later ones are logged "engine close: <store>: <error>". The engine is not
  // used again.
  [[nodiscard]] Status Close();
  // The part of Close that leaves the registry open: the threads stop and
  // the work and outputs stores close, for a caller whose own thread still
  // writes the registry (a one-shot's index writer). Close then closes the
  // rest and returns the first failure of either part. Once.
  void CloseAllButTheRegistry();

  // The tables derived from the features' declarations and the calls over
  // every feature.
  CatalogView Features() const { return CatalogView(*catalog_); }

  // The configuration (a copy). SetSessionWindow is for a one-shot verb
  // before its snapshot is built.
  config::Config Config() const { return cfg_; }
  // The same without the copy; caller holds mu_.
  const config::Config& ConfigLocked() const KESH_REQUIRES(mu_) { return cfg_; }
  // The state folder, set at New and never changed: read without a lock.
  const std::string& StateDir() const { return cfg_.StateDir; }
  // Runs fn with mu_ held: a feature's short read or write of its own state
  // outside a build. fn takes no engine lock, runs no callback and never
  // blocks; a lock of the feature's own that comes before mu_ may be held.
  template <class F>
  decltype(auto) WithLock(F&& fn) KESH_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(fn)();
  }
  // The same lock for a caller that holds it in its own scope
  // (MutexLock lock(e.Mu())), so the thread-safety analysis sees it held
  // where fn's body would hide it.
  Mutex& Mu() const KESH_RETURN_CAPABILITY(mu_) { return mu_; }

  // Runs fn with scan_mu_ held, so a feature's repository scan never
  // overlaps the transcript scan; fn may take the later locks in the order
  // above (a feature's mutex that comes before mu_, then mu_).
  template <class F>
  decltype(auto) WithScanLock(F&& fn) {
    kesh::MutexLock lock(scan_mu_);
    return std::forward<F>(fn)();
  }

  // What a family needs of the engine beyond its topics, as named
  // operations over the engine's parts (engine/family_needs.h): a family
  // reaches the parts through it alone.
  FamilyNeeds Needs();
  void SetSessionWindow(int64_t n);

  // Never null after New.
  const prices::Table& Prices() const { return prices_.Table(); }
  // Set only when no price table at all could be read.
  const std::optional<Error>& PricesErr() const { return prices_.Err(); }

  Time StartedAt() const { return started_at_; }
  // Cancelled by Close; background passes run under it.
  const Context& Life() const { return life_.ctx; }
  const Clock& clock() const { return clock_; }

  // The rulebook's start-up facts, the Codex fix and the rulebook plugin
  // folder (engine/rules/rulebook.h).
  RulebookView Rulebook() { return RulebookView(rulebook_, mu_); }

  int64_t Builds() const { return builds_.load(); }
  bool ScanMoved() const { return scans_.Moved(); }

  // The agent scope of a folder's working repository; "" outside one.
  std::string ScopeOf(const std::string& folder) const;
  // The working repository of the checkout holding a folder, through the
  // engine's resolver; none outside a checkout.
  std::optional<RepositoryRef> RepositoryAt(const std::string& folder) const;

  // Whether the topics that take heartbeats (UnitDecl::heartbeat) are owed
  // them now, through the probe their feature set; false without one.
  void SetHeartbeatProbe(std::function<bool()> probe);
  bool HeartbeatsWanted() const;

  // ---- The transcript scan (scan.cpp, discover.cpp, sweep.cpp; engine/scan/scan.h) ----
  // Walks both transcript trees into the index, probes the processes that
  // hold transcripts open, applies pending hook events and writes what was
  // found into the registry in one update. One scan at a time; never fails.
  // The number of usage records the readers added.
  int64_t Scan();
  int64_t ScanAt(Time now);

  // ---- Transcripts (transcripts.cpp) ----
  // A loaded transcript and the registry session it belongs to.
  using LoadedTranscript = engine::LoadedTranscript;
  // The registry's end and status inputs: the sources, the recovered
  // process ids and the thresholds, without the ids' owners. The caller
  // holds mu_.
  registry::Inputs StatusInputsUnownedLocked(Time now, const registry::State& st) KESH_REQUIRES(mu_);

  // ---- The blind-period log (blind.cpp) ----
  // The start and end of watching, the blind periods and the hook
  // installations the last scan read.
  BlindView BlindPeriods() { return BlindView(blind_); }
  // The outputs store's activity shelf by session. Caller holds mu_.
  registry::BySession<wire::Activity> ActivityLocked() KESH_REQUIRES(mu_);

  // ---- Stores ----
  OutputsHandle* Outputs() const { return out_.get(); }
  // The registry component's handle; null when the registry is another kind.
  registry::Registry* Reg() const { return reg_ ? reg_->Db() : nullptr; }
  // The work store's handle and its kept error, held by the work bridge.
  WorkHandle* Work() const;
  std::optional<Error> WorkErr() const;

  // ---- The issue mirror (mirror_host.cpp) ----
  // The mirror's host, the transcript index and the hook spool, as views.
  MirrorView Mirror() { return MirrorView(mirror_, mu_); }
  IndexView Index() const { return IndexView(*index_); }
  SpoolView Spool() const { return SpoolView(*spool_); }

  // ---- The owner's standing rules (rules_bridge.cpp, engine/rules/rules_bridge.h) ----
  // Who the owner is, the rules verb and the rules pass.
  StandingRulesView Rules() { return StandingRulesView(*rules_); }

  // ---- Command receipts (receipts.cpp, engine/receipts.h) ----
  // The socket server's receipt keeper over this engine's stores.
  EngineReceipts& Receipts() { return *receipts_; }

  // ---- The upkeep tally (upkeep/upkeep.h) ----
  UpkeepTallyView Upkeep() { return UpkeepTallyView(*upkeep_, *index_); }

  // ---- Journal tail and enrichment clocks (engine_journal.cpp) ----
  // The tail passes, the hand-over to a build and the walk clock.
  TailView Tail() { return TailView(tail_); }
  // The marks, paid marks and clocks of the tails.
  JournalView Journal() { return JournalView(tail_.Journal()); }

  // ---- Marks for the maintainer (engine_marks.cpp, engine_memo.cpp) ----
  // The re-marks, the process marks, the file stamps and the reach of the
  // marks not yet built.
  EngineMarks Marks();

  // ---- The maintainer and the maintain pass (engine/maintain/engine_maintain.h) ----
  // Starting the maintainer, the pass and its held keys.
  MaintainView Maintain() { return MaintainView(maintain_); }

  // ---- Full build, hook fast path and live topics (snapshot.cpp, fast_path.cpp) ----
  // Builds every topic of a unit with a full builder, from scratch, and
  // leaves the fast inputs, the clock plan and the fields the builders read
  // behind.
  // now: the instant the topics are computed for; ReadAt is the wall clock
  // at the end. Never fails: missing stores leave their topics empty or
  // absent. An exception of a builder propagates after mu_ is released.
  wire::Snapshot Snapshot(Time now);
  // The hook spool's drain into the registry and the first-build wait
  // (fast_path.cpp).
  FastPathView FastPath() { return FastPathView(fast_path_); }
  // The reminder notes' writer (reminder_wiring.cpp).
  EngineNotes Notes();
  // Topics read apart from a full build: the live ones, those last built
  // and a verb's few.
  EngineTopics Topics();
  // The last drain's write error and the strips' settings and last line.
  ReportedView Reported() { return ReportedView(reported_, mu_); }

  // The build inputs (build_inputs.cpp, engine/assembly/inputs_part.h).
  InputsView Inputs() { return InputsView(inputs_, mu_); }

  // ---- Per-topic builders (callers hold mu_) ----
  // The fast inputs of the last build; null before the first. Replace them
  // only with a record made by a build or a Clone.
  std::shared_ptr<FastInputs> FastLocked() const KESH_REQUIRES(mu_) { return fast_; }
  void SetFastLocked(std::shared_ptr<FastInputs> f) KESH_REQUIRES(mu_) { fast_ = std::move(f); }

  // ---- Maintain pass: test seams (maintain.cpp) ----
  using PassSeams = MaintainPassSeams;
  // The seams tests and benchmarks set before the engine runs.
  EngineSeams Seams();

 private:
  Engine(config::Config cfg, EngineOptions opts);
  void Notice(std::string_view line) const;
  void OpenIndex();
  txindex::StoreOptions IndexOptions();
  // The fresh registry made beside the first walk (fresh_registry_beside).
  struct RegistryBeside;
  void StartRegistryBeside();
  // The outputs store's first read, which makes a fresh store's file.
  void FirstOutputsRead();
  // Waits for it, when there is one: null when none was started.
  Signal* RegistryBesideDone();
  // Waits for it and attaches the transcript index to its load; once.
  void SettleRegistry();
  // Keeps the first close failure in close_err_ and logs the later ones.
  void RecordCloseErr(std::string_view name, Status st);
  // StatusInputsUnownedLocked with the recovered ids' owners.
  registry::Inputs StatusInputsLocked(Time now, const registry::State& st) KESH_REQUIRES(mu_);

  config::Config cfg_;
  EngineOptions opts_;
  const Clock& clock_;
  const std::shared_ptr<const Catalog> catalog_;
  Time started_at_{};
  ContextAndCancel life_;

  PriceBook prices_;

  // Stores and readers.
  std::unique_ptr<RegistryHandle> reg_;
  std::unique_ptr<OutputsHandle> out_;
  // The work bridge part: the work store, its capabilities and kept error,
  // the liveness picture the store's callbacks read and the work log. Made
  // in New once the registry and outputs stores are open.
  std::unique_ptr<EngineWorkBridge> bridge_;
  std::unique_ptr<hooks::Spool> spool_;
  EngineBlindPeriods blind_;  // its log is null without a state folder
  std::unique_ptr<txindex::Store> index_;
  std::unique_ptr<upkeep::UpkeepTally> upkeep_;  // never null after New
  std::unique_ptr<RegistryBeside> beside_;       // until SettleRegistry
  // Made once the stores are open; never null after New.
  std::unique_ptr<EngineReceipts> receipts_;

  // Locks, in order (see the header comment).
  kesh::Mutex scan_mu_ KESH_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;

  // The issue mirror part: its memory (own locks) and the host over this
  // engine.
  EngineMirror mirror_;

  // Publishing state.
  // The journal-tail part: the tails and the walk clock.
  EngineTail tail_;
  // The hook fast path part; opened at New.
  EngineFastPath fast_path_;
  // CloseAllButTheRegistry's progress and its first failure, for Close.
  bool closed_all_but_registry_ = false;
  std::optional<Error> close_err_;
  std::atomic<int64_t> builds_{0};


  // Marks for the maintainer: leaves, each taken alone.
  engine::Doors doors_;

  // The rulebook part; its facts are guarded by mu_.
  EngineRulebook rulebook_;
  // The standing-rules part, with its own lock; made first in New.
  std::unique_ptr<EngineRules> rules_;
  // The reported part; guarded by mu_.
  EngineReported reported_;

  // Memo keys and base, guarded by mu_.
  MemoBook memo_;

  // ---- Builds and the hook fast path (guarded as noted) ----
  std::shared_ptr<FastInputs> fast_ KESH_GUARDED_BY(mu_);
  std::vector<std::string> work_addressed_ KESH_GUARDED_BY(mu_);
  std::optional<creditScopes> credit_scopes_ KESH_GUARDED_BY(mu_);  // none before a gathering
  // The inputs part: the stores a build reads and the build's pauses.
  EngineInputs inputs_;
  // published_mu_ is a leaf.
  mutable Mutex published_mu_;
  std::shared_ptr<const std::function<bool()>> heartbeat_probe_ KESH_GUARDED_BY(published_mu_);

  FeatureStates states_;

  // The scan part, owning the transcript scan's state (engine/scan/scans.h,
  // engine/scan/scan.h); its steps are EngineScan's (engine/scan/scan_steps.h).
  EngineScans scans_;
  // A one-shot's clean of pasted text in a registry on file, run beside the
  // open and the first walk; taken by SettleRegistry. Declared after scans_,
  // whose words it cleans, so it ends first.
  std::unique_ptr<Beside<bool>> cleaning_;
  // The transcript part: the reader and the owner memos.
  EngineTranscripts transcripts_;

  // The maintainer part: its start mutex is a leaf.
  EngineMaintain maintain_;
};

// The engine's replaceable parts for tests and benchmarks, each set before
// the engine first uses it. A view with no state of its own: each setter
// hands its seam to the part that owns the slot.
class EngineSeams {
 public:
  EngineSeams(Engine& e, EngineScans& scans, EngineTranscripts& transcripts, EngineWorkBridge& bridge)
      : e_(e), scans_(scans), transcripts_(transcripts), bridge_(bridge) {}
  // Set before the first scan.
  void SetDeclarationHooks(DeclarationHooks h);
  // Set before the first scan.
  void SetScanSeams(ScanSeams s);
  // How many workers read due files: 1 is sequential, 0 or less the default
  // of min(cores, 8). Set before the first scan.
  void SetScanWorkers(int n);
  // How many scans took the discovery the scan before kept.
  int DiscoveriesTaken() const;
  // How many scans' registry writes took the discovery run ahead of the
  // registry reader's wait.
  int AheadDiscoveriesTaken() const;
  // How many walks asked the index to forget the files no tree knows.
  int ForgetLooks() const;
  // Zero or below: kWorkReadWait. Set before the first build.
  void SetWorkReadWait(Duration d);
  // Where the work pass writes its failure lines; empty: standard error.
  void SetWorkLog(std::function<void(std::string_view line)> log);
  // Test pauses at fixed points of a build; empty means none.
  void SetBuildPauses(std::function<void()> before_lock_wait, std::function<void()> during_store_read,
                      std::function<void()> after_inputs);
  // Tests: set before any pass runs (a maintain pass's unit stand-ins).
  void SetPassSeamsForTesting(Engine::PassSeams s);
  // Forgets the last offer pass's mark, so the next one reads every group.
  void ClearRulesMark();

  // What tests read of the parts: the credit scopes over a state and over
  // the registry's snapshot, the Codex thread facts (taking mu_) and
  // parents, and one declaration scan over a pass.
  creditScopes CreditScopesFrom(const registry::State* st);
  creditScopes CreditScopesFor();
  std::shared_ptr<const codexThreadFacts> CodexThreadFacts(const std::string& machine);
  std::shared_ptr<const codexParents> CodexThreadParents();
  DeclarationScan ScanDeclarations(hooks::StandingPass& pass);

 private:
  Engine& e_;
  EngineScans& scans_;
  EngineTranscripts& transcripts_;
  EngineWorkBridge& bridge_;
};

inline EngineSeams Engine::Seams() { return EngineSeams(*this, scans_, transcripts_, *bridge_); }




// The doors by which topics reach the maintainer besides the journal tail
// (engine_marks.cpp), and the marks since the last build (engine_memo.cpp).
class EngineMarks {
 public:
  // catalog: the features' tables the reaches close over (borrowed).
  EngineMarks(Engine& e, engine::Doors& doors, MemoBook& memo, const Catalog& catalog)
      : e_(e), doors_(doors), memo_(memo), catalog_(catalog) {}
  // Re-marks the topics whole in the journal tail and kicks the running
  // maintainer; an empty list does nothing.
  void MarkTopics(const std::vector<std::string>& topics);
  // Probes the processes the last build's sessions hold and records one
  // process mark for the sessions whose process is gone; how many. Nothing
  // before a build with a book.
  int ProbeHeldPIDs();
  // The first half, for the reconciliation: the probes are taken under mu_;
  // MarkGone (engine/maintain/doors.h) asks the liveness without any engine lock.
  struct HeldProbes {
    std::vector<registry::PIDProbe> probes;
    registry::Probe alive;
  };
  HeldProbes HeldPIDProbes();
  // The stamp of every file input; none without a state folder. Takes no
  // engine lock.
  std::optional<Stamps> FileStamps();
  // Whether any mark waits: interactive, outstanding journal marks, or a
  // memo stamp (memo keys with `stamps` set into them) against the base.
  bool PendingMarks(const Stamps& stamps);
  // The reach of every mark not yet built, read now: outstanding journal
  // marks (after a tail pass), interactive marks and moved memo stamps,
  // closed over the derived edges.
  std::set<std::string, std::less<>> MarksSinceBuild();
  // The reach of the marks paid by the last hand-over.
  std::set<std::string, std::less<>> PaidReach();

 private:
  Engine& e_;
  engine::Doors& doors_;
  MemoBook& memo_;
  const Catalog& catalog_;
};

inline EngineMarks Engine::Marks() { return EngineMarks(*this, doors_, memo_, *catalog_); }





// The engine's side of the reminder notes: each build's due set handed to
// the daemon's one writer.
// It reaches the engine through its public interface and the feature
// states it is handed.
class EngineNotes {
 public:
  EngineNotes(Engine& e, FeatureStates& states) : e_(e), states_(states) {}
  // Adopts the reminder notes already on disk as written; the number found.
  int SweepReminders();
  // Starts the reminder-note writer; the stop function writes once more and
  // waits for it, and does nothing when called again.
  std::function<void()> StartPlanNotes();
  // Ends a build, mu_ held: hands the build's due notes to the writer, only
  // in the daemon (its first-build waiter is set).
  void unlockAfterBuild();

 private:
  Engine& e_;
  FeatureStates& states_;
};

inline EngineNotes Engine::Notes() { return EngineNotes(*this, states_); }



// Topics read apart from a full build (fast_path.cpp, snapshot.cpp).
class EngineTopics {
 public:
  explicit EngineTopics(Engine& e) : e_(e) {}
  // The units' live topics (agents, sessions and work) rebuilt from the
  // current registry over the last build's inputs; before any build, the
  // daemon waits for the first one (kErrNoFirstBuild when it does not come)
  // and a one-shot process runs a whole Snapshot.
  [[nodiscard]] Result<wire::Snapshot> ReadTopics(Time now);
  // The same topics from the last build's inputs; none before a build.
  std::optional<wire::Snapshot> LiveTopics(Time now);
  // The topics exactly as last built: each of needed, and those of also
  // that are held; none before a build or while one of needed is not held.
  std::optional<wire::Snapshot> HeldTopics(const std::vector<std::string_view>& needed,
                                           const std::vector<std::string_view>& also = {});
  // Only the topics of the units that make one of topics, by the same
  // builders at now, for a verb that prints those alone. The units must
  // need no gathered inputs and no other unit's topic; the fast inputs,
  // clock plan and timing of the last full build are left as they were.
  wire::Snapshot SnapshotOnly(Time now, const std::vector<std::string_view>& topics);

 private:
  Engine& e_;
};

inline EngineTopics Engine::Topics() { return EngineTopics(*this); }

}  // namespace kesh::engine
