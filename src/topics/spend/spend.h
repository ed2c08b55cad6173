#pragma once
// The spend family: the spend topic: what the runtimes cost over time.
// Its topic builder is not part of this program yet: the family declares
// its unit (whose builder runs a test's stand-in), the journal groups that
// mark it and the memo inputs it owns.

#include "engine/feature.h"

namespace kesh::topics::spend {

engine::Feature Declare();

}  // namespace kesh::topics::spend
