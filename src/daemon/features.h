#pragma once
// The features this program builds: the one list the engine's tables are
// derived from, in the order their units are built.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/feature.h"

namespace kesh::daemon {

// Every feature, one line each, in build order.
std::vector<engine::Feature> Features();
// The catalog of Features(), made once and shared. A declaration the
// catalog refuses is a fault of this program: it is logged and the process
// aborts.
std::shared_ptr<const engine::Catalog> FeatureCatalog();
// The topics the named feature of FeatureCatalog() builds, in its units'
// order; empty for a name no feature has.
std::vector<std::string> TopicsOfFeature(std::string_view feature);
// The topics the named memo input of FeatureCatalog() stands behind, in
// their declared order; empty for a name no feature declares.
std::vector<std::string> TopicsOfInput(std::string_view input);
// The topics the journal groups whose names start with prefix reach, each
// once, in the groups' name order.
std::vector<std::string> TopicsOfGroups(std::string_view prefix);
// The topics the features of FeatureCatalog() say the named verb moves,
// each once, in feature order; empty for a verb none names.
std::vector<std::string> TopicsOfVerb(std::string_view verb);
// Whether a feature of FeatureCatalog() says the named verb is a click the
// app times.
bool ClickedVerb(std::string_view verb);
// The topics of the units of FeatureCatalog() that have the flag set, in
// feature and unit order.
std::vector<std::string> TopicsOfUnits(bool engine::UnitDecl::*flag);
// opts with FeatureCatalog() as its catalog.
engine::EngineOptions WithFeatures(engine::EngineOptions opts = {});

}  // namespace kesh::daemon
