#pragma once
// The journal tail: the engine's reader of the three stores' change
// journals. It keeps one tail (src/tail) per store, turns the rows that
// appeared since its last look into marks (engine/marks/marks.h) and records every
// mark in its mark sets: the dirty entries per store and group, the topic set
// with the topic clocks (engine/marks/topic_set.h), and the newest sequences the
// enrichment rule asks about (engine/enrich.h). Then it wakes the maintainer
// through OnMarks. The marks stay until the maintainer takes them for a wake
// or a full build pays them; what moved is also kept as the last paid sets.
//
// Steppable: Pass runs one tail pass on the caller's thread; Start runs a
// cadence thread that calls Pass every period until Stop.
//
// Threads: safe for concurrent use. Lock order: pass_mu_ (held for a whole
// pass, the reading of positions and Close), then mu_ (the mark sets).
// cadence_mu_ is taken alone. OnMarks runs outside mu_ (a pass may still
// hold pass_mu_), so it may read or take the marks but must not run a pass.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync/mutex.h"
#include "engine/marks/marks.h"
#include "engine/marks/topic_set.h"
#include "tail/tail.h"

namespace kesh::engine {

// A store whose change journal the tail follows.
class JournalSource {
 public:
  virtual ~JournalSource() = default;
  // A tail on the store's database file, not yet positioned; an error that
  // is tail::kErrNoFile when the file does not exist yet.
  [[nodiscard]] virtual Result<std::unique_ptr<tail::Tail>> OpenJournalTail() = 0;
};

// A tail pass polls at most this many rows at a time, again at once while a
// poll came back full.
inline constexpr int kTailBatch = 256;
// The daemon's cadence.
inline constexpr Duration kTailEvery = 100 * kMillisecond;

// Outstanding marks of one store and group, for inspection.
struct DirtyEntry {
  std::string Store;
  std::string Group;
  int64_t Seq = 0;
  std::vector<std::string> Entities;  // sorted
  bool AllEntities = false;
  bool Whole = false;
  int Marks = 0;
  bool operator==(const DirtyEntry&) const = default;
};

struct DirtyMark {
  std::string store;
  std::string group;
  int64_t seq = 0;
  std::set<std::string> entities;
  bool all_entities = false;
  bool whole = false;
  int marks = 0;
};
// Keyed by store, "/", group.
using DirtyMap = std::map<std::string, DirtyMark, std::less<>>;

// What one hand-over moved out of the outstanding sets.
struct TakenMarks {
  DirtyMap dirty;
  TopicSet topics;
  int n = 0;
};

class JournalTails {
 public:
  struct Store {
    std::string name;        // "registry", "outputs", "work", in that order
    JournalSource* source;   // borrowed; outlives this object
  };
  // The stores in pass order. clock: the cadence thread's ticker (borrowed).
  // catalog: the tables marks are read through; none has no feature.
  explicit JournalTails(std::vector<Store> stores, const Clock* clock = nullptr,
                        std::shared_ptr<const Catalog> catalog = nullptr);
  ~JournalTails();
  JournalTails(const JournalTails&) = delete;
  JournalTails& operator=(const JournalTails&) = delete;

  // One pass over the named stores (all when empty): opens missing tails,
  // reads new rows in batches of kTailBatch, records their marks. Returns
  // the number of marks recorded; 0 after Close. moved: the caller's own
  // commit just moved the named stores, so each one's first poll reads its
  // rows without a change check before them (tail::Tail::PollMoved).
  int Pass(const std::vector<std::string>& stores = {}, bool moved = false);
  // Number of passes run.
  int64_t Looks() const { return looks_.load(); }
  // For a process that builds once, and so reads every store whole: the
  // next pass opens no tail and returns 0. A tail a later pass opens marks
  // its store whole once, for whatever changed while none was open.
  void SkipFirstLook();

  // Starts the cadence thread (a second call while it runs does nothing);
  // Stop ends it and waits, doing nothing when none runs.
  void Start(Duration every);
  void Stop();
  bool Running() const;

  // Closes every tail; later passes do nothing. Stops the cadence first.
  void Close();

  // The hand-over to a full build: the outstanding sets move to the last
  // paid sets; returns how many marks they held.
  int Pay();
  // The same hand-over for a maintainer wake, returning what moved.
  TakenMarks Take();
  // Gives back what a wake did not finish: the taken topics that are
  // listed, and every taken dirty entry.
  void Restore(const TakenMarks& taken, const std::vector<std::string>& topics);
  // Marks the topics whole again under "remark/<topic>", without calling
  // OnMarks (the caller kicks when it wants a wake).
  void RemarkTopics(const std::vector<std::string>& topics);

  // Records marks as a pass does (also for marks made elsewhere).
  void Record(const std::vector<Mark>& marks);

  // Called after every non-empty recording, outside mu_ (the maintainer's
  // Kick while it runs); empty to clear.
  void SetOnMarks(std::function<void()> fn);
  // Called after a pass that recorded marks, with the pass's number and its
  // marks in order (under the pass lock). Nothing in the daemon sets it.
  void SetOnRecord(std::function<void(int64_t, const std::vector<Mark>&)> fn);

  // The positions of every open tail (under the pass lock); a store without
  // an open tail is absent.
  StoreSeqs Seqs();

  // Inspection: entries sorted by store, then group.
  std::vector<DirtyEntry> DirtyMarks() const;
  std::vector<DirtyEntry> LastPaidMarks() const;
  std::vector<TopicMark> DirtyTopics() const;
  std::vector<TopicMark> LastPaidTopics() const;
  // Marks recorded since the last hand-over.
  int Outstanding() const;
  // Whether marks wait: a count above 0 or a topic held.
  bool Pending() const;
  // The names the outstanding (or last paid) marks reach directly: every
  // topic of the topic set, and the derived inputs of every dirty entry
  // (its store's when whole, else its group's).
  std::vector<std::string> OutstandingNames() const;
  std::vector<std::string> PaidNames() const;

  // ---- Topic clocks (engine/marks/clocks.cpp) ----
  // Registers a build's deadlines: a deadline not after now is refused
  // (logged once per topic for the life of this object).
  void PlanClock(Time now, const ClockPlan& plan);
  // Marks every deadline that is due; returns how many. Does not call
  // OnMarks: the maintainer that marked acts on the count.
  int MarkClock(Time now);
  // The next deadline, rounded up to a whole second.
  std::optional<Time> NextClock() const;
  std::vector<ClockDeadline> ClockDeadlines() const;

  // ---- Enrichment sequences (engine/enrich.cpp) ----
  // The stores whose newest sequence for the topic is above seqs (a store
  // missing from seqs counts as 0), with those sequences; empty when none.
  StoreSeqs MovedSince(std::string_view topic, const StoreSeqs& seqs) const;
  // Whether some store's gate sequence is above its value in seqs.
  bool GateMovedSince(const StoreSeqs& seqs) const;
  // Marks the topic whole again for the moved stores, without a dirty
  // entry and without calling OnMarks.
  void EnrichRemark(std::string_view topic, const StoreSeqs& moved);

  // Tests: fn sees each poll's store, row count and "more" flag; trace is
  // set on every tail opened from now on.
  void SetPollObserverForTesting(std::function<void(std::string_view, size_t, bool)> fn);
  void SetTailTraceForTesting(std::function<void(std::string_view)> fn);

 private:
  struct Cadence {
    Signal stop;
    std::thread thread;
  };

  std::vector<Mark> ReadStore(const std::string& store, tail::Tail& t, bool moved) KESH_REQUIRES(pass_mu_);
  void NoteNewestLocked(const Mark& m) KESH_REQUIRES(mu_);
  void RecordClockLocked(const std::string& topic, const std::string& by,
                         const std::map<std::string, Time, std::less<>>& due) KESH_REQUIRES(mu_);

  const std::vector<Store> stores_;
  const Clock& clock_;
  const std::shared_ptr<const Catalog> catalog_;

  // pass_mu_ guards the tails and the flags below it.
  kesh::Mutex pass_mu_ KESH_ACQUIRED_BEFORE(mu_);
  std::map<std::string, std::unique_ptr<tail::Tail>, std::less<>> tails_ KESH_GUARDED_BY(pass_mu_);
  std::set<std::string, std::less<>> absent_ KESH_GUARDED_BY(pass_mu_);
  std::set<std::string, std::less<>> unknown_ KESH_GUARDED_BY(pass_mu_);  // kinds already logged
  bool closed_ KESH_GUARDED_BY(pass_mu_) = false;
  bool skip_next_ KESH_GUARDED_BY(pass_mu_) = false;
  bool skipped_ KESH_GUARDED_BY(pass_mu_) = false;  // a pass was skipped: later opens mark their store whole
  std::function<void(std::string_view, size_t, bool)> poll_observer_ KESH_GUARDED_BY(pass_mu_);
  std::function<void(std::string_view)> tail_trace_ KESH_GUARDED_BY(pass_mu_);
  std::function<void(int64_t, const std::vector<Mark>&)> on_record_ KESH_GUARDED_BY(pass_mu_);

  std::atomic<int64_t> looks_{0};

  mutable kesh::Mutex cadence_mu_;
  std::unique_ptr<Cadence> cadence_ KESH_GUARDED_BY(cadence_mu_);  // guarded by cadence_mu_

  // mu_ guards the mark sets.
  mutable Mutex mu_;
  DirtyMap dirty_ KESH_GUARDED_BY(mu_);
  int n_ KESH_GUARDED_BY(mu_) = 0;
  DirtyMap paid_ KESH_GUARDED_BY(mu_);
  TopicSet topics_ KESH_GUARDED_BY(mu_);
  TopicSet paid_topics_ KESH_GUARDED_BY(mu_);
  // Stored: no plan flags, no held instants.
  ClockPlan clock_plan_ KESH_GUARDED_BY(mu_);
  std::set<std::string, std::less<>> refused_clock_ KESH_GUARDED_BY(mu_);
  std::function<void()> on_marks_;
  // Topic → store → newest sequence that reached it; store → newest gate
  // sequence.
  std::map<std::string, StoreSeqs, std::less<>> newest_ KESH_GUARDED_BY(mu_);
  StoreSeqs gate_newest_ KESH_GUARDED_BY(mu_);
};

}  // namespace kesh::engine
