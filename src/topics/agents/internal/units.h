#pragma once
// The agents family's unit builder, declared by agents.cpp.

#include "engine/unit_run.h"

namespace kesh::topics::agents {

void BuildRows(engine::UnitRun& run);

}  // namespace kesh::topics::agents
