#pragma once
// Observed runs: which runs the run observer reads and when (a commit hook's
// want, a backstop round at most once a minute, or while a run has no
// reading), one final reading when a run ends, kept on disk for 14 days and
// loaded again at start, and the readings and plans attached to the runs
// the runs topic sends.
//
// State and locks (ObservedRunsState): obsPassMu is held for a whole pass
// and comes before the engine's main lock; obsWantMu and the trigger's own
// lock are leaves, never held with another lock. The readings, plan states
// (the family's runPlans), runRefs, obsSeenLive and obsGateAt are guarded by
// the engine's main lock; the observer and obsPaths by obsPassMu. No git
// read, transcript lookup, file write or sweep runs under the main lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/line_sink.h"
#include "base/memory/row_at_iterator.h"
#include "base/memory/text_set.h"
#include "base/sync/shared_slot.h"
#include "base/time.h"
#include "base/zone.h"
#include "observed/git.h"
#include "observed/observer.h"
#include "outputs/state/shelves.h"
#include "passes/pass.h"
#include "wire/run_records.h"

namespace kesh {
class Clock;
class Context;
}  // namespace kesh
namespace kesh::engine {
class Engine;
}
namespace kesh::hooks {
struct Event;
}

namespace kesh::topics::work {

// Backstop rounds come at most this often.
inline constexpr Duration kObserveBackstop = std::chrono::seconds(60);
// A pass runs at most this many rounds.
inline constexpr int kObserveRounds = 3;
// obsPaths is emptied whole when it holds more than this before an insert.
inline constexpr size_t kObsPathsCap = 4096;
// Step records unnamed and untouched for longer than this are swept.
inline constexpr Duration kStepsKeptFor = std::chrono::hours(24 * 14);

// One run of the last runs build; its texts are views into the RunRefs it
// was read from.
struct runRef {
  std::string_view ID;
  std::string_view Parent;  // empty for a root run
  std::string_view Runtime;
  bool Live = false;
};

// The runs of the last runs build, in its order: their ids, parents and
// runtimes in one buffer and five 32-bit words a run (three views and a
// flag were seven words).
class RunRefs {
 public:
  using const_iterator = RowAtIterator<RunRefs, runRef>;

  // Replaces the runs with those of all.
  void Keep(const std::vector<wire::Run>& all);
  runRef operator[](size_t i) const;
  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, spans_.size()}; }

 private:
  friend const_iterator;
  runRef rowAt(size_t i) const { return (*this)[i]; }
  // A run's parent follows its id in the text; the top bit of the
  // runtime's size is its live flag.
  struct span {
    uint32_t id_at = 0;
    uint32_t id_size = 0;
    uint32_t parent_size = 0;
    uint32_t runtime_at = 0;
    uint32_t runtime_size = 0;
  };
  static constexpr uint32_t kLive = 1u << 31;
  std::vector<span> spans_;
  std::string text_;
};

// One run due in a round.
struct observeSource {
  observed::Source src;
  std::string wantKey;
  bool final = false;  // take the final reading
  bool have = false;   // a reading exists
  std::string parent;  // the root session's transcript, for a Claude Code sub-agent
  std::string thread;  // thread id known so far
  std::string pathKey;
  std::string parentRun;
  std::vector<observed::CommitParts> prevParts;
};

struct observeResult {
  std::string id;
  wire::Observed o;
  std::vector<observed::CommitParts> parts;
  std::string thread;
  std::optional<wire::RunPlan> plan;
};

// One commit served: its run, the commit hook's time, how long the read took.
struct ObserveServed {
  std::string Run;
  Time HookAt{};
  Duration ReadTook{};
};

struct ObserveOutcome {
  bool changed = false;
  std::vector<ObserveServed> served;
};

// The readings by run id. Most are kept in one sorted table whose ids lie
// in one buffer: a map's node and a heap id a run weighed more than the
// shared reading it pointed to. Runs read since the table was last made
// sit beside it in a map, merged in once they are many, or at Settle.
// Rows are visited in no promised order.
class ReadingsByRun {
 public:
  using Box = SharedBox<wire::Observed>;
  // A row as visited: its id, a view into the table, and its reading.
  struct Row {
    std::string_view first;
    Box second;
  };
  using const_iterator = RowAtIterator<ReadingsByRun, Row>;

  // The reading of the run; null when it has none.
  const Box* Find(std::string_view id) const;
  Box* Find(std::string_view id);
  const_iterator find(std::string_view id) const;
  const Box& at(std::string_view id) const;
  bool contains(std::string_view id) const { return Find(id) != nullptr; }
  // The run's reading, an empty one made when it has none; and whether it
  // was made.
  std::pair<Box*, bool> Emplace(std::string_view id);
  void erase(std::string_view id);
  // Drops every row whose id pred takes.
  void EraseIf(const std::function<bool(std::string_view)>& pred);
  // Merges the runs read since the table was made into it.
  void Settle();

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, rows_.size() + fresh_.size()}; }
  size_t size() const { return rows_.size() + fresh_.size(); }
  bool empty() const { return size() == 0; }

 private:
  friend const_iterator;
  struct row {
    uint32_t at = 0;
    uint32_t size = 0;
    Box reading;
  };
  std::string_view idOf(const row& r) const { return std::string_view(text_).substr(r.at, r.size); }
  Row rowAt(size_t i) const;

  std::vector<row> rows_;  // by id, one an id
  std::string text_;
  size_t dead_ = 0;  // bytes of text_ no row views
  std::map<std::string, Box, std::less<>> fresh_;
};

struct ObservedRunsState {
  std::mutex obsWantMu;
  // Want key (runtime "|" native session id "|" thread id, empty for a
  // root) → the newest commit hook's time. Guarded by obsWantMu.
  std::map<std::string, Time> obsWant;
  // The observe trigger.
  SharedSlot<const std::function<void()>> onObserve;
  // Held for a whole pass: passes never overlap.
  std::mutex obsPassMu;

  // Guarded by the engine's main lock.
  // Boxed: the rows it is attached to share it.
  ReadingsByRun observedRuns;
  // The reading set last, shared by the next run that reads the same.
  SharedBox<wire::Observed> lastObserved;
  uint64_t observedGen = 0;
  // A string per field per run weighed more than most ids: one buffer.
  RunRefs runRefs;
  // The tree runRefs were kept from by observedAttachLocked; null when
  // another caller kept them. Held weakly, so that a topic let go is not
  // kept alive for it.
  std::weak_ptr<const std::vector<wire::Run>> runRefsFrom;
  // The runs seen live and not yet read final: one buffer, as it holds
  // every live run.
  TextSet obsSeenLive;
  Time obsGateAt{};

  // Guarded by obsPassMu.
  std::map<std::string, std::string> obsPaths;  // run id → transcript path
  std::unique_ptr<observed::Observer> obs;
  int64_t reads = 0;  // the observer's reads so far
  // Makes the observer on first use; unset: one over the configuration's
  // transcript roots (tests set it to shape its git and clock).
  std::function<std::unique_ptr<observed::Observer>(engine::Engine& e)> makeObserver;
  // How long a read took; unset: the steady clock's.
  std::function<Time()> readClock;
  // The observer's zone, copied when it is made, so builds and requests
  // read it without waiting on a pass. Guarded by obsLocMu.
  std::mutex obsLocMu;
  std::optional<TimeZone> obsLoc;
};
ObservedRunsState& ObservedOf(engine::Engine& e);

// The zone run plans and ETAs are worded in: the run observer's once the
// engine has one, else the machine's local zone.
TimeZone ObserverZone(engine::Engine& e);

// Registers the "observed" memo input of the runs topic: observedGen, so a
// changed reading, thread or set of readings republishes the runs.
void InstallObservedMemoKey(engine::Engine& e);

// Records the commit hooks among the events; true when there was one.
bool noteObserveWants(engine::Engine& e, const std::vector<hooks::Event>& events);
// Commits are waiting to be observed.
bool ObserveWanted(engine::Engine& e);
// The wants, leaving none.
std::map<std::string, Time> takeObserveWants(engine::Engine& e);
// Stores the trigger (null clears it); pokeObserve calls it when set.
void SetOnObserveWanted(engine::Engine& e, std::function<void()> fn);
void pokeObserve(engine::Engine& e);
// The feature's hook intake: records the commit wants and pokes.
void ObserveHooksApplied(engine::Engine& e, const std::vector<hooks::Event>& events);

// Loads the kept final readings of the state folder (files that do not
// decode, name no run or are older than 14 days are deleted); the number
// loaded.
int LoadObserved(engine::Engine& e, Time now);

// At most kObserveRounds rounds under obsPassMu; only the first may be a
// backstop round, and a later one runs only when wants came meanwhile.
ObserveOutcome ObservePass(engine::Engine& e, const Context& ctx, const Clock& clock);
// "observe": ObservePass behind the repositories' gate, so with their
// period; run once at start and again at once while commits are wanted.
// Its lines go to logf. The engine must outlive the pass.
passes::Pass ObservedRunsPass(engine::Engine& e, LineSink logf);
// Sets the trigger (SetOnObserveWanted) to start the observe pass of the
// loop the engine is lent (passes::LoopLink) unless one is running.
void WireObserveTrigger(engine::Engine& e);
// One round over the runs of the last runs build.
ObserveOutcome observeRound(engine::Engine& e, const Context& ctx, Time now, std::map<std::string, Time> wants,
                            bool allowBackstop);

// What attaches to one row of the runs tree: its reading and its plan, and
// for a sent row its ETA line.
struct RunAttach {
  size_t at = 0;  // the row's index
  // Boxed as on the row, which shares them when they are attached.
  SharedBox<wire::Observed> observed;
  SharedBox<wire::RunPlan> plan;
  SharedBox<wire::RunETA> eta;
  friend bool operator==(const RunAttach&, const RunAttach&) = default;
};

// With the engine's main lock held: keeps the runs of this build (the
// tree) for the observer, and works out each row's reading and plan
// without touching the rows: the attachments of the rows that get a reading
// or a plan, in the tree's order. The runs are kept again only when the
// tree is not the one kept last. The plan reminders are decided by the runs
// build itself, over every row.
std::vector<RunAttach> observedAttachLocked(engine::Engine& e, const std::shared_ptr<const kesh::outputs::State>& outs,
                                            const std::shared_ptr<const std::vector<wire::Run>>& tree, Time now);

// Sweeps step records older than 14 days that neither named nor a spawn
// record of a named receipt names, in one outputs store update when there
// is one to remove. No lock held.
void sweepSteps(engine::Engine& e, std::set<std::string, std::less<>> named, Time now);

// The Codex transcript of a thread through the transcript index, or "".
std::string codexThreadPath(engine::Engine& e, std::string_view thread);
// A root run's transcript through the transcript index, or "".
std::string rootTranscriptFromIndex(engine::Engine& e, std::string_view run);

// Stores the reading; true when it differs from the one before (which
// bumps observedGen). A reading equal to the kept one in every member
// leaves the kept one, which the published rows share. Engine lock held.
bool setObservedLocked(ObservedRunsState& st, const std::string& run, wire::Observed o);
// Both readings give the same contract JSON bytes.
bool sameObserved(const wire::Observed& a, const wire::Observed& b);

}  // namespace kesh::topics::work
