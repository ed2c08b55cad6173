#pragma once
// The repository_maps family: the repository_maps topic, the maps of the
// repositories the owner works in, copied from what the repository scan
// (or the republish after a map job moved) last observed. Its clock is the
// "maps" memo input.

#include "engine/feature.h"

namespace kesh::topics::repository_maps {

engine::Feature Declare();

}  // namespace kesh::topics::repository_maps
