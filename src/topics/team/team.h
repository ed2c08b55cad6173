#pragma once
// The team family: the team topic: the owner's team and its plans.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include "engine/feature.h"

namespace kesh::topics::team {

engine::Feature Declare();

}  // namespace kesh::topics::team
