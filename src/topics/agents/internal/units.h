#pragma once
// The agents family's unit builders, declared by agents.cpp.

#include "base/time.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/assembly/full_run.h"
#include "engine/assembly/inputs_take.h"
#include "engine/assembly/unit_run.h"
#include "wire/snapshot.h"
#include "wire/topics_sessions.h"

namespace kesh::topics::agents {

// The maintain pass's.
void BuildRows(engine::UnitRun& run);
// The full build's.
void BuildRowsFull(engine::FullRun& run);
// The full build's seven-day spend, after the spend topic and the rows.
void BuildAgentSpendFull(engine::FullRun& run);
// Fills each agent's seven-day spend and keeps the records and the week's
// next instant in f.
void WeekSpendLocked(engine::Engine& e, Time now, wire::Agents& agents, engine::FastInputs& f);
// Compares and keeps the repositories the rows read; a new list makes
// both topics stale as a whole.
void TakeRowsInputs(engine::InputsTake& take);
// Drops the memos a refreshed transcript index or week makes stale, and
// inside a pass decides whether the seven-day spend is due.
void StartRowsPass(engine::FastInputs& f, bool index, bool week, engine::UnitRun* pass);
// The live reads': fresh rows over the last build's inputs.
void LiveRows(engine::Engine& e, Time now, const engine::FastInputs& f, wire::Snapshot& out);

}  // namespace kesh::topics::agents
