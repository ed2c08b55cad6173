#pragma once
// What the team page reads from the engine beside the runner: the remotes
// of the checkouts this machine works in, the state of every known pull
// request, and the scopes the page can be narrowed to (each workspace, and
// each team repository no workspace holds).
//
// Pure functions but for the engine readers, which expect the engine's main
// lock held (the Locked ones) or take nothing but the outputs store's
// published snapshot.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "places/helpers.h"
#include "places/rows.h"
#include "team/topic_inputs.h"
#include "topics/team/inputs.h"

namespace kesh::outputs {
struct State;
}
namespace kesh::engine {
class Engine;
}

namespace kesh::topics::team {

// Every non-empty remote of the checkouts the registry's sessions work in.
std::set<std::string> remotesSet(const std::shared_ptr<const registry::State>& reg, dirRemotes& memo);

// Each pull-request state the outputs state holds, by its normal address.
::kesh::team::PRStates prStatesOf(const ::kesh::outputs::State* s);

// The workspaces with a key, once each, then each team repository (in
// canonical form) that no workspace holds, as a scope of its own; none
// when there are none.
std::vector<::kesh::team::WorkspaceScope> teamWorkspaces(const std::vector<places::WorkspaceDef>& workspaces,
                                                         const std::vector<places::WorkspaceTeamDef>& teams);
// The same over the engine's workspaces and teams; caller holds the main lock.
std::vector<::kesh::team::WorkspaceScope> teamWorkspacesLocked(engine::Engine& e);

}  // namespace kesh::topics::team
