#pragma once
// The runtimes family: the runtimes topic, the strip of plan limits of
// Claude and Codex built from the limits refresh's readings, with its clock
// at the next instant a row reads differently by itself; and the "limits"
// memo input a refresh moves.

#include "engine/feature.h"

namespace kesh::topics::runtimes {

engine::Feature Declare();

}  // namespace kesh::topics::runtimes
