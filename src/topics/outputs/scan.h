#pragma once
// The outputs pass: reads the tool spine of every session active inside
// the outputs horizon from where the last pass stopped, hands the new events
// to detection and writes what it found into outputs.db, one transaction a
// session; then runs the follow-up slots in their fixed order.
//
// Its state lives in the family's slot of the engine (ScanState). The pass
// never overlaps itself (the tick is single-flight; the one-shot verbs run
// it once before building).

#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/shared_slot.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/scan/owners.h"
#include "outputs/repository_evidence.h"
#include "outputs/state/records.h"
#include "outputs/state/shelves.h"
#include "passes/pass.h"
#include "wire/topics_outputs.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::journal {
struct Pending;
}

namespace kesh::topics::outputs {

struct HandoffRead;  // topics/outputs/handoffs.h
class FoldStore;     // topics/outputs/fold.h
// The helper threads' credits: credit key (session "|" thread) -> agent id,
// and launch receipt -> agent id.
using ChildCredits = engine::childCredits;

// What one follow-up slot is given. handoff is the pass's own read of the
// handed-off branches: the poll fills it, the fold reads it, and the last
// slot keeps it in scanHandoffs.
struct FollowUpRun {
  engine::Engine& engine;
  Time now;
  const std::vector<kesh::outputs::Detected>& seen;
  HandoffRead* handoff;
};
using FollowUpFn = std::function<Status(const FollowUpRun&)>;

// The follow-up slots, in the order they run; an empty slot is skipped and
// a failing one never stops the next.
inline constexpr const char* kFollowUpSlots[] = {
    "storeChildLaunches", "foldSeen",    "scanMoLocked", "backfillPRs",
    "repairPRObservations", "pollPRs", "foldHandoffs", "storeHandoffs",
};

// The tick's telling slots, in the order they run.
inline constexpr const char* kTellSlots[] = {
    "TellPRTransitions", "TellPRMergeConflicts", "TellPlanStepEnds", "TellMirelQueue",
    "DeliverHeldNotices",
};

// The pass's state in the engine, guarded by mu (scanHandoffs is swapped
// atomically instead).
struct ScanState {
  std::mutex mu;
  std::optional<wire::OutputScan> outScan;
  // Moves with every change of outScan: the "outscan" memo key, so a pass
  // whose record alone changed still rebuilds the topic that carries it.
  uint64_t outScanGen = 0;
  // The latest pass's hand-off read, until the merge completion takes it.
  SharedSlot<const HandoffRead> scanHandoffs;
  // Ledger plans found before the horizon; set by the ledger scan.
  int64_t moSkipped = 0;
  // Session id -> folders whose repository git could not place.
  std::map<std::string, std::vector<std::string>> repositoryBlocked;
  // The reader's byte count per session at the last pass.
  std::map<std::string, int64_t> readBytes;
  // Seams; unset: the process-wide checkout resolver's answers.
  std::function<bool(const std::vector<std::string>&, Time)> retryPending;
  std::function<bool(const std::string& root)> failedForTheMachine;
  kesh::outputs::RepoResolver* resolver = nullptr;
  // Filled by the issues that build each follow-up pass.
  std::map<std::string, FollowUpFn> followUps;
  // The tick's fold of announced pull requests and its telling slots
  // (kTellSlots), filled likewise; unset ones are skipped.
  std::function<void(engine::Engine&, Time)> foldAnnounced;
  std::map<std::string, std::function<void(engine::Engine&, Time)>> tells;
  // The hand-off read error last said; empty after a success.
  std::mutex handoffErrMu;
  std::string handoffErr;  // guarded by handoffErrMu
  // Seams of the folds (fold.h); unset: the engine's work.db, standard
  // error, the engine's credits (with the run plans' threads the engine's
  // RunPlanThreads offers), the transcript's launch description.
  std::function<std::shared_ptr<FoldStore>()> foldStore;
  std::function<void(std::string_view line)> say;
  std::function<std::optional<ChildCredits>()> childCredits;
  std::function<std::string(const std::string& transcript, const std::string& thread)> childLaunch;
  // The review marks' and the forgetting's store update (review.h); unset:
  // the engine's outputs store.
  std::function<Status(journal::Pending*, const std::function<void(kesh::outputs::State&)>&)>
      update;
};

ScanState& StateOf(engine::Engine& e);

// One pass at now; never fails: what went wrong is in the record's detail.
wire::OutputScan ScanOutputs(engine::Engine& e, Time now);

// The tick's fold slot, run now; nothing while it is empty.
void FoldAnnouncedPRs(engine::Engine& e, Time now);
// One call per telling slot, in kTellSlots' order; each runs its slot as it
// is at the call, and nothing while it is empty.
std::vector<std::function<void(Time)>> TellSlots(engine::Engine& e);

// "outputs", every OutputsInterval (20 s by default) and once at start:
// ScanOutputs, the build woken, then FoldAnnouncedPRs and the telling
// slots, logged through the loop the engine is lent (passes::LoopLink).
passes::Pass CyclePass(engine::Engine& e);

// The last pass's record; none before the first pass.
std::optional<wire::OutputScan> LastScan(engine::Engine& e);
// Registers the "outscan" memo key (the last pass's record) on e.
void InstallOutputsMemoKeys(engine::Engine& e);

}  // namespace kesh::topics::outputs
