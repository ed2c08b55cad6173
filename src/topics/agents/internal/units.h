#pragma once
// The agents family's unit builders, declared by agents.cpp.

#include "base/time.h"
#include "engine/fast_inputs.h"
#include "engine/full_run.h"
#include "engine/inputs_take.h"
#include "engine/unit_run.h"
#include "wire/snapshot.h"

namespace kesh::topics::agents {

// The maintain pass's.
void BuildRows(engine::UnitRun& run);
// The full build's.
void BuildRowsFull(engine::FullRun& run);
// Compares and keeps the repositories the rows read; a new list makes
// both topics stale as a whole.
void TakeRowsInputs(engine::InputsTake& take);
// Drops the memos a refreshed transcript index or week makes stale, and
// inside a pass decides whether the seven-day spend is due.
void StartRowsPass(engine::FastInputs& f, bool index, bool week, engine::UnitRun* pass);
// The live reads': fresh rows over the last build's inputs.
void LiveRows(engine::Engine& e, Time now, const engine::FastInputs& f, wire::Snapshot& out);

}  // namespace kesh::topics::agents
