#pragma once
// Test support: engine options whose registry holds the Scratchpad's tables
// while no feature's marks are read.

#include <utility>

#include "engine/engine.h"
#include "engine/testing/tables_catalog.h"
#include "topics/scratchpad/tables/schema.h"

namespace kesh::topics::scratchpad::scratchtest {

// o with a catalog of the Scratchpad's tables alone, when it names none.
inline engine::EngineOptions WithTables(engine::EngineOptions o) {
  return engine::WithTablesOnly(ScratchpadSchema(), std::move(o));
}

}  // namespace kesh::topics::scratchpad::scratchtest
