// The engine's tests build with the program's own features.
#include "daemon/features.h"
#include "engine/test_util.h"

namespace kesh::engine {

std::shared_ptr<const Catalog> Contract() { return daemon::FeatureCatalog(); }
EngineOptions WithFeatures(EngineOptions o) { return daemon::WithFeatures(std::move(o)); }

}  // namespace kesh::engine
