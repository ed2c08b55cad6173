/*
 * Puts one run through a chain of early returns and, if it passes them all, enters a note in the
 * due set under its stem.
 */
#include "topics/questions/plan_notes.h"

namespace kesh::topics::questions {

void notePlanDecisionLocked(engine::noteDueSet* due, runPlanStates& plans, const outputs::State* outs,
                            const wire::Run& run, const outputs::Announced* page, std::string_view native_id,
                            Time now) {
  if (due == nullptr || !run.parent.empty() || run.agent.empty() || !IsZero(run.ended_at) || run.state == "done")
    return;
  if (!(now - run.started_at > planview::kNoPlanAfter)) return;
  // Indexing adds an entry for a run not seen before, so it waits until the time test has passed.
  planview::runPlanState& st = plans[run.id];
  if (planview::rootDeclared(outs, run.id, page, st)) return;
  std::string stem = engine::noteStem(native_id);
  if (stem.empty()) return;
  (*due)[engine::noteKey{&engine::planNotes(), std::move(stem)}] = engine::note{"", run.id};
}

}  // namespace kesh::topics::questions
