// The engine's helpers for tests that build it with the program's own
// features; they sit here, above both.
#include "daemon/testing/engine_features.h"

#include "daemon/features.h"

namespace kesh::engine {

std::shared_ptr<const Catalog> Contract() { return daemon::FeatureCatalog(); }
EngineOptions WithFeatures(EngineOptions o) { return daemon::WithFeatures(std::move(o)); }

}  // namespace kesh::engine
