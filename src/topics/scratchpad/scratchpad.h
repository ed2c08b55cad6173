#pragma once
// The scratchpad family: the scratchpad topic, the owner's scratchpad items.
// The family declares its unit, the journal groups that mark it and the
// memo inputs it owns, its timed pass, and the "scratchpad" socket verb
// that edits a page and republishes it.

#include "engine/feature.h"

namespace kesh::topics::scratchpad {

engine::Feature Declare();

}  // namespace kesh::topics::scratchpad
