#pragma once
// The team family: the team topic (the owner's team and its plans), the
// team pass every 5 s that checks this machine's summary in through the
// team runner, and the runner's teams, teammates and overview status handed
// to the workspaces, outputs and health families. The page's builder is not
// part of this program yet: the unit's builders ask for it and get none.

#include "engine/feature.h"

namespace kesh::topics::team {

engine::Feature Declare();

}  // namespace kesh::topics::team
