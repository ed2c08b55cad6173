#pragma once
// The scratchpad family: the scratchpad topic: the owner's scratchpad items.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include "engine/feature.h"

namespace kesh::topics::scratchpad {

engine::Feature Declare();

}  // namespace kesh::topics::scratchpad
