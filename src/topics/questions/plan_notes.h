#pragma once
// Whether a run is due a plan reminder: a live root run of a named agent
// that has worked strictly more than ten minutes and declared no plan. The
// decision only records the note in the build's due set; the engine's note
// writer brings the files in line after the build.
//
// Runs under the caller's build lock, which also guards plans and due.

#include <map>
#include <string>
#include <string_view>

#include "engine/reminder_notes.h"
#include "outputs/state/shelves.h"
#include "planview/run_plan.h"
#include "wire/run_records.h"

namespace kesh::topics::questions {

// Run id -> what is known of its plan, kept between builds.
using runPlanStates = std::map<std::string, planview::runPlanState, std::less<>>;

// due null: no build in progress, nothing is recorded. page may be null.
void notePlanDecisionLocked(engine::noteDueSet* due, runPlanStates& plans, const outputs::State* outs,
                            const wire::Run& run, const outputs::Announced* page, std::string_view native_id,
                            Time now);

}  // namespace kesh::topics::questions
