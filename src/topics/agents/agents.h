#pragma once
// The agents family: the agents and sessions topics, built together as one
// unit from the registry's row book. It declares the journal groups that
// mark them (most by the session, agent or native session they name), the
// transcript sources' memo input, and the goals pass that writes each live
// session's goal (topics/agents/goals_pass.h).

#include "engine/feature.h"

namespace kesh::topics::agents {

engine::Feature Declare();

}  // namespace kesh::topics::agents
