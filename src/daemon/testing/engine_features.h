#pragma once
// The engine's helpers for tests that build it with the program's own
// features, whose list is the daemon's; defined in engine_features.cpp. The
// engine's own test helpers come with them.

#include <memory>

#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/testing/util.h"

namespace kesh::engine {

// The catalog and engine options of the program's own features.
std::shared_ptr<const Catalog> Contract();
EngineOptions WithFeatures(EngineOptions o = {});

}  // namespace kesh::engine
