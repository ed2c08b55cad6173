#pragma once
// The work family: the work topic, the work board as the daemon serves it.
// Nothing of it is built yet: the family declares itself under its name
// and has no unit, pass, verb or input; the board's bridge fills it.

#include "engine/feature.h"

namespace kesh::topics::work {

engine::Feature Declare();

}  // namespace kesh::topics::work
