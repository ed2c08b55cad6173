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
#include "wire/plans/topics_explorations.h"
#include "wire/topics_sessions.h"

namespace kesh::topics::work {

// Run id -> what is known of its plan, kept between builds.
using runPlanStates = std::map<std::string, planview::runPlanState, std::less<>>;

// Whether notePlanDecisionLocked could note anything for run at now (a live
// root run of an agent, older than the no-plan grace): what it checks before
// it reads the run's plan state, page or native id.
bool planDecisionMayNote(const wire::Run& run, Time now);

// due null: no build in progress, nothing is recorded. page may be null.
void notePlanDecisionLocked(engine::noteDueSet* due, runPlanStates& plans, const ::kesh::outputs::State* outs,
                            const wire::Run& run, const ::kesh::outputs::Announced* page, std::string_view native_id,
                            Time now);

// The explore notes decided last, kept from one build to the next.
using exploreDueSet = engine::noteDueSet;

// A note for each untied explorer session whose native id (from the
// sessions topic, which may be null) leaves a stem; exploreDue becomes this
// build's decision. due null: nothing.
void noteExploreDecisionsLocked(engine::noteDueSet* due, exploreDueSet& exploreDue,
                                const std::vector<wire::UntiedSession>& untied, const wire::Sessions* sessions);
// When the untied list could not be computed: the last notes stay due while
// their runs are live top-level runs not done, and are forgotten otherwise.
void keepExploreNotesLocked(engine::noteDueSet* due, exploreDueSet& exploreDue, const std::vector<wire::Run>& runs);

}  // namespace kesh::topics::work
