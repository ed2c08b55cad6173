#pragma once
// The maintainer: the daemon's single publisher of topics. Everything else
// only marks topics (the journal tail, interactive marks, topic clocks) or
// asks for a full build; the maintainer's one thread rebuilds what was
// marked, lane by lane (interactive, ingestion, enrichment, reconcile), and
// hands each result to the Publish callback. Every reconcile interval it
// compares a full build with what it published and republishes what was
// missed. A failing site (a build unit, the full build, the publish, the
// offer arm, the inputs read) is caught where it fails, backs off, and the
// wake's marks are kept for a later wake; the loop never stops on a failure.
//
// The daemon's surface, all safe from any thread:
//   auto m = engine.Maintain().Start(cfg);  // one per engine; starts the loop
//   m->RequestFull();   // the next wake is a full build (first one at start)
//   m->Kick();          // new marks: a wake 250 ms after the first kick
//   m->Stop();          // waits for the wake in progress and the loop
// cfg.Publish runs on the maintainer's thread, once per publication, in the
// order they are made, and must return before the maintainer goes on; Full
// publications go to the server's full publish, the others to its
// broadcast, each with Snap:
//   cfg.Publish = [&srv](const MaintainPublish& p) {
//     p.Full ? srv.PublishFull(p.Snap) : srv.Broadcast(p.Snap);
//   };
// A Publish that throws is caught and retried by a later wake. The engine
// stops its maintainer when it closes or is destroyed.
//
// Steppable: Step runs one iteration of the loop (evaluate the deadline,
// run the wake when due) on the caller's thread without sleeping; the loop
// thread calls it between sleeps. Tests drive Step with a fake host and a
// fake clock.
//
// Locking: mu_ (the scheduling fields, the sleep signal and the failure
// sites) and miss_mu_ (the reconciliation's finds) are leaves: no engine
// call, callback or log line runs under them (cfg.Now excepted).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "engine/marks/journal_tails.h"
#include "engine/maintain/maintain_config.h"
#include "engine/maintain/maintain.h"
#include "engine/memo.h"
#include "wire/snapshot.h"
#include "base/sync/mutex.h"

namespace kesh::engine {

// A reconciliation's counted topics, for the topics that show them.
struct ReconcileFind {
  Time At{};
  std::vector<std::string> Topics;  // in the snapshot's topic order
  bool operator==(const ReconcileFind&) const = default;
};
struct ReconcileStatus {
  Duration Every{};
  std::vector<ReconcileFind> Found;  // oldest first
};

// What the maintainer needs of the engine. The engine implements it
// (engine_maintain.cpp); tests fake it. Called on the maintainer's thread,
// and for GatherInputs on the thread of the served read; no call is made
// while the maintainer holds its own lock.
class MaintainHost {
 public:
  virtual ~MaintainHost() = default;

  // The maintainer while it runs: the journal tail's kicks and the
  // interactive marks' wakes reach it through door. Detach undoes it when
  // door is still the attached one.
  virtual void Attach(std::shared_ptr<MaintainerDoor> door) = 0;
  virtual void Detach(const MaintainerDoor* door) = 0;

  // Marks. TailJournal reads every store's journal now.
  virtual void TailJournal() = 0;
  virtual void ProbeHeldPIDs() = 0;
  virtual TakenMarks TakeMarks() = 0;
  // Gives back the listed topics of taken and all its dirty entries.
  virtual void RestoreMarks(const TakenMarks& taken, const std::vector<std::string>& topics) = 0;
  // Re-marks topics whole, without a kick.
  virtual void RemarkTopics(const std::vector<std::string>& topics) = 0;
  virtual TopicNameSet TakeInteractive() = 0;
  virtual bool InteractiveWaiting() = 0;
  virtual void MarkInteractive(const std::vector<std::string>& topics) = 0;
  // Marks the topic clocks due at now; how many.
  virtual int MarkClock(Time now) = 0;
  virtual std::optional<Time> NextClock() = 0;

  // The features' catalog the engine was made with; the same on every call.
  virtual std::shared_ptr<const Catalog> Declared() = 0;

  // State.
  virtual bool Warm() = 0;           // a full build has left fast inputs
  virtual bool HeartbeatsWanted() = 0;  // the heartbeat topics take heartbeats
  virtual bool Draining() = 0;       // the child-process supervisor stops

  // Memo stamps: the file stamps now (none without a state folder),
  // adopting them as the baseline after a build, and the topics whose memo
  // inputs moved against the baseline (which then moves).
  virtual std::optional<Stamps> FileStamps() = 0;
  virtual void AdoptStamps(const std::optional<Stamps>& st) = 0;
  virtual TopicNameSet MemoMarks(const std::optional<Stamps>& st) = 0;

  // Builds.
  virtual std::shared_ptr<const BuildInputs> GatherInputs(Time now) = 0;
  virtual PassOutcome Pass(Time now, const PassPlan& plan) = 0;
  virtual wire::Snapshot Snapshot(Time now) = 0;
  // A failed wake's refresh: week figures stale, and for index the
  // per-session memos dropped.
  virtual void DropRefreshed(bool index, bool week) = 0;
  // The next pass sends these topics again.
  virtual void Unsend(const std::vector<std::string>& topics) = 0;

  // The reconciliation.
  virtual bool TryLockScan() = 0;
  virtual void UnlockScan() = 0;
  virtual bool PendingMarks(const std::optional<Stamps>& st) = 0;
  // Topic → the change key held for it, shared with the engine (a list
  // topic's key runs to megabytes, and a copy of every key lived through
  // the whole build); none on a cold engine.
  virtual std::optional<std::map<std::string, std::shared_ptr<const std::string>>> HeldKeys() = 0;
  // The processes held by sessions, probed now; the returned operation marks
  // the gone ones (after the build).
  virtual std::function<void()> TakePIDProbes() = 0;
  virtual TopicNameSet MarksSinceBuild() = 0;
  virtual TopicNameSet PaidReach() = 0;
  // Writes the keys back as held and holds those topics back.
  virtual void HoldBack(const std::map<std::string, std::string>& keys) = 0;
};

class Maintainer : public MaintainerDoor, public std::enable_shared_from_this<Maintainer> {
 public:
  // host is borrowed and outlives the maintainer. Nothing runs until Start
  // (or Step). Start needs the maintainer held by a shared_ptr: the host
  // keeps a reference while it is attached.
  Maintainer(MaintainHost& host, MaintainConfig cfg);
  ~Maintainer() override;
  Maintainer(const Maintainer&) = delete;
  Maintainer& operator=(const Maintainer&) = delete;

  // Attaches to the host and starts the loop thread (once).
  void Start();
  // Attaches to the host without a thread: the caller steps the loop
  // (tests). Start after it only adds the thread.
  void Attach();
  // Ends the loop (a wake in progress finishes first), detaches from the
  // host. Twice, or from two threads, waits for the same end.
  void Stop();

  // New marks: sets the coalescing instant when none is set, and wakes the
  // loop.
  void Kick() override;
  // Only wakes the loop (interactive marks wait).
  void Wake() override;
  // Owes a full build, unless one runs now.
  void RequestFull();
  // No wake runs, no kick waits, no full build is owed.
  bool Settled() const;
  // Read-your-writes: returns once every store write committed before the
  // call is in what was published. At once when the journals, read now,
  // leave nothing marked and no wake runs or waits; else a wake is run at
  // once (not coalesced) and the call waits for the first wake that began
  // after it to end, its publications sent. False when none ended within
  // bound (a real wait, whatever the maintainer's clock) or the maintainer
  // stopped. Any thread but the maintainer's own.
  bool CatchUp(Duration bound);

  struct StepResult {
    bool woke = false;  // a wake ran
    Time next{};        // when the next evaluation is due
  };
  // One iteration of the loop on the caller's thread.
  StepResult Step();

  ReconcileStatus Reconciles() const;

  const MaintainConfig& config() const { return cfg_; }

  int64_t Wakes() const { return wakes_.load(); }
  int64_t Passes() const { return passes_.load(); }
  int64_t Fulls() const { return fulls_.load(); }
  int64_t ReconcileCount() const { return reconciles_.load(); }
  int64_t Missed() const { return missed_.load(); }

  // ---- Internals shared by the maintainer's source files ----
  struct PanicSite {
    std::string key;  // site + ": " + the failure's text
    int repeat = 0;
    Time until{};
    std::vector<std::string> topics;
  };
  // The deadline: when the loop should next evaluate, and whether a wake is
  // due now.
  StepResult Due(Time now);
  // A site's current episode (repeat 0 when it has none).
  PanicSite SiteState(std::string_view site) const;

 private:
  struct WakeState;
  struct ServedRead;

  Time Now() const;
  // One log line to cfg_.log, else the process-wide logger.
  void Say(std::string_view line) const;
  void Loop();
  void SleepUntil(Time next);
  // Takes the sleep signal (or leaves a pending wake) and closes it.
  void Poke(bool wake);

  // Wakes (maintainer_wake.cpp).
  void RunWake(Time now);
  void WakeBody(WakeState& w);
  void Recover(WakeState& w, WakePanic wp);
  // Gives back a wake's taken marks and owed full build.
  void PutBack(WakeState& w);
  void InteractivePass(WakeState& w);
  void Serving(WakeState& w, const std::string& site, std::function<void()> read);
  void Gather(WakeState& w, const TopicNameSet& want);
  PassPlan BasePlan();
  PassResult RunPass(Time now, const PassPlan& plan);
  void DeferTopics(const TopicNameSet& topics);

  // Publishing.
  void PublishPass(const PassResult& r, Time at, std::string_view lane);
  bool Send(const MaintainPublish& p);

  // Full build and reconcile.
  void FullBuild(Time now);
  int Reconcile(Time now);
  wire::Snapshot SiteBuild(const std::string& site, Time now);
  void DeferReconcile();
  void NoteMisses(Time at, std::vector<std::string> topics);

  // Failure sites (maintainer.cpp).
  void NotePanic(const WakePanic& wp);
  bool TryingSite(const std::string& site);
  void AttemptSite(std::string_view site);
  TopicNameSet BlockedTopics();
  void EndEpisodes();
  int SiteRepeat(const std::string& site);

  MaintainHost& host_;
  MaintainConfig cfg_;
  const Clock& clock_;
  const std::shared_ptr<const Catalog> catalog_;
  // The catalog's interactive lane, its ingestion topics and the topics a
  // reconciliation rebuilds.
  const TopicNameSet lane_, ingest_, recon_;

  mutable kesh::Mutex mu_;
  // Guarded by mu_.
  Time ingest_at_ KESH_GUARDED_BY(mu_){};
  bool full_wanted_ KESH_GUARDED_BY(mu_) = false;
  bool full_in_flight_ KESH_GUARDED_BY(mu_) = false;
  bool running_ KESH_GUARDED_BY(mu_) = false;
  bool stopped_ KESH_GUARDED_BY(mu_) = false;
  bool started_ KESH_GUARDED_BY(mu_) = false;   // the loop thread runs
  bool attached_ KESH_GUARDED_BY(mu_) = false;
  Time last_recon_ KESH_GUARDED_BY(mu_){};
  Time last_heartbeat_ KESH_GUARDED_BY(mu_){};
  Time recon_tried_ KESH_GUARDED_BY(mu_){};
  TopicNameSet late_last_ KESH_GUARDED_BY(mu_);
  TopicNameSet rebuilt_since_ KESH_GUARDED_BY(mu_);
  Time planned_ KESH_GUARDED_BY(mu_){};                         // the deadline the loop last slept for
  bool wake_pending_ KESH_GUARDED_BY(mu_) = false;              // the wake queue's one signal
  // Read-your-writes (CatchUp): a wake owed now, and the wakes begun and
  // ended so far, ended_cv_ told of each end.
  bool wake_now_ KESH_GUARDED_BY(mu_) = false;
  uint64_t begun_ KESH_GUARDED_BY(mu_) = 0;
  uint64_t ended_ KESH_GUARDED_BY(mu_) = 0;
  kesh::CondVar ended_cv_;
  std::shared_ptr<Signal> sleeping_ KESH_GUARDED_BY(mu_);       // closed by the next wake
  std::map<std::string, PanicSite, std::less<>> sites_ KESH_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> attempted_ KESH_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> panicked_ KESH_GUARDED_BY(mu_);

  Signal stop_;
  Signal done_;
  std::thread thread_;

  mutable kesh::Mutex miss_mu_;
  std::vector<ReconcileFind> misses_ KESH_GUARDED_BY(miss_mu_);  // guarded by miss_mu_

  std::atomic<int64_t> wakes_{0};
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> fulls_{0};
  std::atomic<int64_t> reconciles_{0};
  std::atomic<int64_t> missed_{0};
};

// Finds older than an hour at now are dropped from the front.
std::vector<ReconcileFind> PruneMisses(std::vector<ReconcileFind> finds, Time now);

// The text and stack of the exception in flight (call inside a catch).
struct CaughtFailure {
  std::string text;
  std::string stack;
};
CaughtFailure CatchCurrent();

}  // namespace kesh::engine
