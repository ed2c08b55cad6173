#pragma once
// ETA lines and notes: for every run the runs topic sends, its ETA line
// ("by 14:05", "no ETA", "past ETA, revising", "waiting on you") and, when
// an ETA has passed or a step has stood too long without one, the reminder
// note the build's due set files for the agent's next tool-use hook; and
// the next instant a reminder falls due, so the runs are rebuilt then.
//
// Everything here runs inside the runs build with the engine's main lock
// held; no file is written (the engine's note writer does that).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "base/zone.h"
#include "engine/reminder_notes.h"
#include "outputs/state/shelves.h"
#include "runplan/eta.h"
#include "topics/work/plan_notes.h"
#include "topics/work/runs.h"
#include "wire/run_records.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

// The family's ETA state, guarded by the engine's main lock.
struct ETAState {
  // The soonest future instant a reminder of a sent run falls due; zero
  // for none. Written by every runs build (withObservedLocked), from
  // etaOfRunLocked's next.
  Time etaNext{};
};
ETAState& ETAStateOf(engine::Engine& e);

// The run's newest step record that states a step, among its record keys,
// and the key it is under; none when there is none.
struct etaRecord {
  const kesh::outputs::StepRecord* rec = nullptr;
  std::string key;
};
std::optional<etaRecord> etaRecordLocked(const kesh::outputs::State* outs, const wire::Run& run,
                                         runPlanStates& plans);

// The moment the wait for an ETA starts counting for a part the record's ETA
// does not apply to; zero otherwise.
Time inHandSince(const SharedBox<wire::RunPlan>& plan, const kesh::outputs::StepRecord* rec,
                 const kesh::outputs::ETARecord* eta);

// Files the reminder in due under the stem it belongs to. due null: nothing.
void noteETADecisionLocked(engine::noteDueSet* due, const wire::Run& run, const kesh::outputs::StepRecord& rec,
                           std::string_view key, const RootFacts& facts, const kesh::outputs::ETARecord* eta,
                           const runplan::Reminder& reminder);

// The ETA line of one sent run with the reading and the plan attached to it
// (r's own are not read), or none; files the reminder due into due (may be
// null) and lowers next to the soonest future reminder.
std::optional<wire::RunETA> etaOfRunLocked(runPlanStates& plans, const kesh::outputs::State* outs, const wire::Run& r,
                                           const SharedBox<wire::Observed>& observed,
                                           const SharedBox<wire::RunPlan>& plan, const RootFacts& facts, Time now,
                                           engine::noteDueSet* due, const TimeZone& zone, Time& next);

}  // namespace kesh::topics::work
