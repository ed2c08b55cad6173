#pragma once
// The tick's tells of pull-request transitions: each unsettled merge, close
// or reopening is told once to the live sessions with a stake in it, in
// their own words, recorded on the tasks naming it, and settled with a word
// so it is never told twice; a notice is held for the opener's agent when
// nobody could be told.
//
// Runs on the outputs tick's thread (single-flight). The seams in
// TransitionTellState are set before the tick runs.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "topics/outputs/recipients.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

using CoordinatorTiesFn = std::function<std::shared_ptr<const std::vector<coordinatorTie>>()>;

struct TransitionTellState {
  std::mutex mu;
  // The published coordinator ties, null until first published; unset:
  // never published.
  CoordinatorTiesFn ties;  // guarded by mu
  // The work store's refs; unset: the engine's work.db.
  std::function<kesh::work::RefLedger*()> ledger;  // guarded by mu
};
TransitionTellState& TransitionTellStateOf(engine::Engine& e);
// The refs the pull-request tells read and write: the seam's, else the
// engine's work.db; null when neither offers them.
kesh::work::RefLedger* prTellLedger(engine::Engine& e);

// Records the transition on every task of the naming; the first failure,
// wrapped "writing it on %s: %w".
Status recordRefStates(engine::Engine& e, kesh::work::RefLedger& ledger, const kesh::outputs::PendingPRTransition& p,
                       const prNaming& n);

// One pass; the number of messages delivered.
int TellPRTransitions(engine::Engine& e, Time now);

// Fills the tick's first telling slot; ties reads the published
// coordinator ties.
void InstallPRTransitionTells(engine::Engine& e, CoordinatorTiesFn ties);

}  // namespace kesh::topics::outputs
