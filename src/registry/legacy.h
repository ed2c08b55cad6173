#pragma once
// The legacy registry.json that builds before registry.db kept: its reading
// into a State and the move of its agent ids to repository-scoped ids.
// Pure functions but ReadLegacy, which reads the file.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "registry/conn.h"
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

// A store or legacy file that exists but cannot be opened: never replaced.
Error UnreadableError(const std::string& path, const Error& err);

// The legacy file of the connection's folder, read and brought to the
// current version; none when there is no file. A file that does not decode
// reads as the empty state, marked undecodable (and, on a writer, told).
struct LegacyRead {
  State state;
  bool undecodable = false;
};
[[nodiscard]] Result<std::optional<LegacyRead>> ReadLegacyLocked(Conn& conn)
    KESH_REQUIRES(conn.Mu());

}  // namespace kesh::registry
