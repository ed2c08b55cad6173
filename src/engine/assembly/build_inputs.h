#pragma once
// What one build reads from the stores before it builds topics: the journal
// sequences it covers, the registry- and outputs-derived inputs, the
// standing rules, and one bounded read of the work store with its optional
// extras. EngineInputs::Gather makes a BuildInputs, mostly outside the
// engine lock; the full build and the maintainer's store-reading lanes both
// call it, and the maintain pass compares a fresh one with the one its fast
// inputs hold.
//
// The work store is reached through WorkHandle (engine/stores.h), which
// declares the capabilities below that it offers (WorkCapabilities). A read
// it does not offer is skipped.
//
// Plain values: a record is made by one thread and then only read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/extra_reads.h"
#include "issuesync/health_rows.h"
#include "outputs/state/shelves.h"
#include "planview/mirel.h"
#include "registry/ends.h"
#include "registry/model.h"
#include "wire/topics_work.h"
#include "work/plans/plan_task_facts.h"
#include "work/asks/rules.h"
#include "work/tasks/sweep.h"
#include "work/verbs.h"

namespace kesh::work {
struct WorkTopic;
class DeclaredPRLister;
class EventAnswerer;
class EventTailer;
class GroupReader;
class HeldAttemptReader;
class Housekeeper;
class MergeCompleter;
class PRObservationInspector;
class RefLedger;
class RecentReader;
class ExploreStore;
class IssueMirror;
class LeftRemovalSettler;
class PlanStore;
class RepositoryFiller;
class Store;
class SummaryFiller;
}  // namespace kesh::work

namespace kesh::engine {

class JournalSource;
class ReceiptStore;
class StoreCloser;
class WorkHandle;

// ---- What a work-store read gives ----


// The work store's own view of its board (its Snapshot).
struct WorkTopic {
  Time NextFlip{};                          // when the board next changes by itself; zero: never
  std::vector<std::string> FactErrors;      // facts that could not be read
  std::optional<Error> ForMirelErr;         // the project manager's items could not be read
  // The store's whole read (queues, task rows with attempts, claims, plans,
  // helper tasks); never null on success.
  std::shared_ptr<const work::WorkTopic> store;
};

// A plan step of a listed task.
struct PlanStep {
  std::string Plan;
  std::string Key;
  std::string Title;
  std::string PlanTitle;
  std::string ReplacedBy;
  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// The comic-strip settings kept in the work store.
struct StripSet {
  bool On = false;
  int Cap = 0;
  friend bool operator==(const StripSet&, const StripSet&) = default;
};

// The capacity a session declared, and when.
struct Declaration {
  std::string Capacity;
  Time At{};
  friend bool operator==(const Declaration&, const Declaration&) = default;
};

// ---- The work store's capabilities ----

// The board read every work store offers to be read at all.
class WorkSnapshotter {
 public:
  virtual ~WorkSnapshotter() = default;
  // Bounded by the context's deadline.
  [[nodiscard]] virtual Result<WorkTopic> Snapshot(const Context& ctx) = 0;
};
class WorkJournalSeq {
 public:
  virtual ~WorkJournalSeq() = default;
  [[nodiscard]] virtual Result<int64_t> LastJournalSeq(const Context& ctx) = 0;
};
class PlanStepsReader {
 public:
  virtual ~PlanStepsReader() = default;
  [[nodiscard]] virtual Result<std::map<std::string, PlanStep>> PlanStepsOf(
      const Context& ctx, const std::vector<std::string>& task_ids) = 0;
};
class StripStore {
 public:
  virtual ~StripStore() = default;
  [[nodiscard]] virtual Result<StripSet> StripSettings(const Context& ctx) = 0;
};
class DeclarationsReader {
 public:
  virtual ~DeclarationsReader() = default;
  // Blank and repeated ids are dropped.
  [[nodiscard]] virtual Result<std::map<std::string, Declaration>> DeclaredCapacities(
      const Context& ctx, const std::vector<std::string_view>& session_ids) = 0;
};

// The work store's operations on its fold suggestions (work/store.h).
class FoldCardStore {
 public:
  virtual ~FoldCardStore() = default;
  [[nodiscard]] virtual Status DismissSuggestion(const Context& ctx, int64_t id) = 0;
  [[nodiscard]] virtual Result<work::Folded> FoldSuggested(const Context& ctx, int64_t id,
                                                           std::string_view into,
                                                           const std::vector<std::string>& tasks) = 0;
  [[nodiscard]] virtual Result<work::Suggestion> StandingSuggestion(const Context& ctx, int64_t id) = 0;
};

// The work store's hold-judge pass: expired leases, holds and worker slots
// judged on the engine's verdicts, bounded by deadline (work/tasks/tasks.h).
class HoldJudge {
 public:
  virtual ~HoldJudge() = default;
  virtual work::JudgeResult JudgeHolds(const Context& ctx, Time now, Duration deadline) = 0;
};

// What a work store offers, each borrowed from the store and living as long
// as it; null: not offered.
struct WorkCapabilities {
  JournalSource* journal = nullptr;  // its change journal, tailed with the others
  StoreCloser* closer = nullptr;     // closed with the engine
  WorkSnapshotter* board = nullptr;
  WorkJournalSeq* seq = nullptr;
  PlanStepsReader* plan_steps = nullptr;
  StripStore* strips = nullptr;
  DeclarationsReader* declarations = nullptr;
  ReceiptStore* receipts = nullptr;  // its command receipts (engine/receipts.h)
  // The store's own passes, run after every repositories pass (ScanWork).
  work::Housekeeper* housekeeper = nullptr;
  work::ExploreStore* rounds = nullptr;
  work::LeftRemovalSettler* left_removals = nullptr;
  work::PlanStore* plans = nullptr;
  // The backfills' writers: tasks placed in repositories, model-written
  // card summaries.
  work::RepositoryFiller* repository_filler = nullptr;
  // The store's reads for one task's detail.
  work::Store* reader = nullptr;
  work::SummaryFiller* summary_filler = nullptr;
  // The answer streaks and rule uses the standing rules read.
  work::RuleStreaker* streaks = nullptr;
  // The fold cards' operations; only this machine's own store offers them.
  FoldCardStore* folds = nullptr;
  // The issue mirror's tables; without them nothing of the mirror runs.
  work::IssueMirror* mirror = nullptr;
  // What ended and what was answered without the owner since an instant.
  work::RecentReader* recent = nullptr;
  // The hold judge's pass; without it the daemon runs none.
  HoldJudge* hold_judge = nullptr;
  // The reads only one family uses, each under its own type (the real
  // store files its board, work::Board, there).
  ExtraReads extra;
  // The task-event history the trace export reads; a work store whose
  // history lives on a shared service offers none.
  work::EventTailer* events = nullptr;
  // What the outputs family's pull-request passes ask of the store: the
  // attempts sessions hold, the refs' ledger and how a ref was seen, the
  // merges that complete tasks and the groups they complete with, the pull
  // requests open work declares and the answers a merge gives.
  work::HeldAttemptReader* held = nullptr;
  work::RefLedger* ref_ledger = nullptr;
  work::PRObservationInspector* pr_inspector = nullptr;
  work::MergeCompleter* merges = nullptr;
  work::GroupReader* groups = nullptr;
  work::DeclaredPRLister* declared_prs = nullptr;
  work::EventAnswerer* event_answerer = nullptr;
};

// The outputs store's published state read for a build.
using OutputsState = outputs::State;

// One reading of the owner's standing rules for a build.
struct RulesView {
  work::Rules rules;
  std::string login;                    // the signed-in owner's; "" when not signed in
  std::vector<work::RuleOffer> offers;  // the open ones, in file order
  std::optional<Error> err;             // the file's read or parse error
  // Rule id to its uses, read for this build; none when not read.
  std::optional<std::map<std::string, work::RuleUse>> uses;
  Time at{};  // the build the uses were read for
};

// ---- Inputs the mirror and the plan store give ----

// The issue mirror's rows (statuses, parked writes, pickup lines) as the
// last gathering read them.
using MirrorInputs = issuesync::mirrorInputs;
// Facts of tasks that wait on a handoff, as the plan store reads them.
using PlanTaskFacts = work::PlanTaskFacts;

// ---- The records of one gathering ----

// The last journal sequence of each store at gathering time; -1 = unknown.
struct JournalSeqs {
  int64_t Registry = -1;
  int64_t Work = -1;
  int64_t Outputs = -1;
  friend bool operator==(const JournalSeqs&, const JournalSeqs&) = default;
};

// The strips facts a build carries with the strip settings.
struct StripsFacts {
  std::string state_dir;
  StripSet set;
  bool no_codex = false;
};

// One read of the work store.
struct WorkRead {
  WorkTopic topic;
  std::optional<Error> err;  // the board read's error; none on success
  // On success the repository of each queue, in board order, empty ones
  // skipped; on failure the engine's previous list.
  std::vector<std::string> addressed;
  uint64_t err_gen = 0;  // the engine's work-error generation when the read began
  std::map<std::string, PlanStep> plan_steps;
  std::optional<Error> plan_steps_err;
  PlanTaskFacts plan_inputs;
  std::optional<StripSet> strip_set;  // read only when offered and the read succeeded
  std::optional<StripsFacts> strips;
};

// The short read made under the engine lock; all empty without a work store.
struct LockedRead {
  WorkHandle* store = nullptr;  // borrowed from the engine
  WorkCapabilities caps;        // the store's
  std::shared_ptr<const registry::State> reg;
  registry::Inputs status;
  std::vector<std::string> addressed;
  uint64_t err_gen = 0;
};

// The project-manager agent's icon marks per repository, with a fall-back.
using MirelMarks = planview::mirelMarks;

// Map checkout folder → repository id.
using RepositoryDirs = std::map<std::string, std::string>;

struct BuildInputs {
  RepositoryDirs repo_dirs;
  MirelMarks mirel_marks;
  std::map<std::string, std::string> credit_scopes;
  std::map<std::string, int> coordinator_limits;
  std::vector<std::string> mirel_declaring;
  std::shared_ptr<const OutputsState> forge;  // none without an outputs store
  std::shared_ptr<const RulesView> rules;     // none when the rules cannot be read
  std::optional<WorkRead> work;               // none without a work store
  std::vector<std::string> work_repos;
  JournalSeqs seqs;
  // Never null once gathered: empty without a store offering the mirror.
  std::shared_ptr<const MirrorInputs> mirror = issuesync::NoMirrorInputs();
};

// The work-store reads of one build share this deadline unless the engine's
// work-read wait is set above zero.
inline constexpr Duration kWorkReadWait = 5 * kSecond;

// The repositories work addresses: those of declared agents (by sorted agent
// id, looked up by declaring folder in dirs), then the addressed ones in
// order; duplicates by repository key and empty keys dropped.
std::vector<std::string> WorkRepositories(const registry::State* reg,
                                          const std::vector<std::string>& addressed,
                                          const RepositoryDirs& dirs);

// The lookup the work builder uses: (capacity, declared-at) of a session,
// empty for sessions not in the map.
std::function<std::pair<std::string, Time>(const std::string& session_id)> DeclaredOf(
    std::shared_ptr<const std::map<std::string, Declaration>> m);

// A stopwatch that tiles a build into stages: Next gives the time since the
// last call (or the start) and restarts.
class Lap {
 public:
  explicit Lap(const Clock& clock) : clock_(clock), last_(clock.Now()) {}
  Duration Next() {
    Time now = clock_.Now();
    Duration d = now - last_;
    last_ = now;
    return d;
  }

 private:
  const Clock& clock_;
  Time last_;
};

}  // namespace kesh::engine
