#pragma once
// The agents family's unit builders, declared by agents.cpp.

#include "base/time.h"
#include "engine/fast_inputs.h"
#include "engine/full_run.h"
#include "engine/unit_run.h"
#include "wire/snapshot.h"

namespace kesh::topics::agents {

// The maintain pass's.
void BuildRows(engine::UnitRun& run);
// The full build's.
void BuildRowsFull(engine::FullRun& run);
// The live reads': fresh rows over the last build's inputs.
void LiveRows(engine::Engine& e, Time now, const engine::FastInputs& f, wire::Snapshot& out);

}  // namespace kesh::topics::agents
