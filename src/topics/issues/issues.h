#pragma once
// The issue mirror's feature: one single-flight pass on the outputs period
// that runs the issue pass with the daemon's life and the wall clock.

#include "engine/feature.h"

namespace kesh::topics::issues {

engine::Feature Declare();

}  // namespace kesh::topics::issues
