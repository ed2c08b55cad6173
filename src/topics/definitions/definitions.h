#pragma once
// The definitions family: the definitions topic: the agent definitions found and how they are used.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include "engine/feature.h"

namespace kesh::topics::definitions {

engine::Feature Declare();

}  // namespace kesh::topics::definitions
