#pragma once
// The legacy registry.json that builds before registry.db kept: its reading
// into a State and the move of its agent ids to repository-scoped ids.
// Pure functions.

#include <string_view>

#include "base/error.h"
#include "registry/model.h"

namespace kesh::registry {

// Rewrites the agent ids of a registry written before ids carried a scope:
// each agent's scope is scope_of of the folder holding its DeclaredIn file
// (none without one), its new id AgentID(scope, Name). When two records
// come out with one id, the first in id order takes it and the other keeps
// its old id; sessions follow their agent.
void MigrateToScopedAgentIDs(State& st, const ScopeResolver& scope_of);

// The document's state (keys matched without regard to case, unknown keys
// ignored), with null records and false ours marks dropped and a record
// without an id given its key. The decode error when it does not decode.
[[nodiscard]] Result<State> DecodeLegacy(std::string_view text);

}  // namespace kesh::registry
