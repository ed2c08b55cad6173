#pragma once
// The arrival family: the arrival topic: what the owner finds on coming back.
// Its topic builder is not part of this program yet: the family declares
// its unit (whose builder runs a test's stand-in), the journal groups that
// mark it and the memo inputs it owns.

#include "engine/feature.h"

namespace kesh::topics::arrival {

engine::Feature Declare();

}  // namespace kesh::topics::arrival
