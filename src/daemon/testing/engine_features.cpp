// The engine's helpers for tests that build it with the program's own
// features (engine/testing/util.h declares them); they sit here, above both.
#include "daemon/features.h"
#include "engine/testing/util.h"

namespace kesh::engine {

std::shared_ptr<const Catalog> Contract() { return daemon::FeatureCatalog(); }
EngineOptions WithFeatures(EngineOptions o) { return daemon::WithFeatures(std::move(o)); }

}  // namespace kesh::engine
