#pragma once
// Verify mode's comparison of the working state with the state read back
// from the store. Pure functions.

#include <string>

#include "registry/model.h"

namespace kesh::registry {

// The differences between the working state and the stored one, one line
// each ("  agent agt_x differs: ..."), at most 12, joined by "\n"; empty
// when they agree. State versions and ours dates are not compared.
std::string DiffStates(const State& work, const State& stored);

}  // namespace kesh::registry
