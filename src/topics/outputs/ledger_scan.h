#pragma once
// Deliverables no watched tool call shows: hand-off documents committed to
// the repositories the sessions work in, and plans published through the
// outside work ledger, kept as "report" outputs; each plan with its
// decision check and authors line, refreshed every pass while it is inside
// the horizon.
//
// Runs on the outputs pass's thread; git, the ledger and the plan files
// are read outside the engine's main lock.

#include <functional>
#include <mutex>
#include <string>

#include "base/time.h"
#include "mobridge/mobridge.h"
#include "outputs/state/records.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// The ledger scan's seams in the engine, guarded by mu.
struct LedgerScanState {
  std::mutex mu;
  // A plan file's summary; unset: the document summary of the outputs code.
  std::function<std::string(const std::string& plan_md)> planSummary;
};
LedgerScanState& LedgerScanStateOf(engine::Engine& e);

// The sub-pass at now; failures yield nothing and are not reported.
void scanMoLocked(engine::Engine& e, Time now);

kesh::outputs::DecisionCheck decisionCheck(const mobridge::Plan& p);
// "a, b · planner"; empty without authors.
std::string planAuthors(const mobridge::Plan& p);

// "out_" + 12 hex digits of the document's place.
std::string HandoffOutputID(const std::string& repo, const std::string& ref);

}  // namespace kesh::topics::outputs
