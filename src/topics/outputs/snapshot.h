#pragma once
// The outputs topic as the engine builds it: the registry's facts, the last
// pass's record and the store's receipts handed to the rows builder, and the
// rows it gives back finished with the forge's reasons.

#include <map>
#include <string>
#include <vector>

#include "base/sync/shared_slot.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "outputs/horizon.h"
#include "registry/model.h"
#include "wire/topics_outputs.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// Repository key -> agent name -> the ids of the declared agents of that
// name whose home is that repository, homes looked up by folder in dirs; a
// built-in declared through its charter has its remembered home, none
// without built_in_home.
std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>
DeclaredDiscoveryAgents(const registry::State& reg, const engine::RepositoryDirs& dirs,
                        const workbridge::BuiltInHomeFn& built_in_home = nullptr);

// The people of the owner's teams, as the team runner last gave them; the
// rows name teammates from them. Null until a runner sets them. Safe from
// any thread.
SharedSlot<const std::vector<kesh::outputs::Person>>& TeamPeople(engine::Engine& e);

// The name an agent is called by: the registered name when it is set and
// differs from the id, else the name part of the id.
std::string AgentName(const registry::State* reg, const std::string& id);

// Fills each pull-request row's missing state detail from the forge's
// record under its address, its normalised ref, then that ref's alias; a
// detail already set is kept.
void AttachForgeReason(wire::Outputs& topic, const kesh::outputs::State& s);

// The topic, the pending work per session and every row before the caps:
// each row's repositories come from the build's row repositories (a pull
// request's from its address), its place from the where-index, the
// teammates from TeamPeople, and forge-found rows outside the owner's
// places stay out. Expects the engine's main lock held.
kesh::outputs::HorizonBuild OutputsSnapshotLocked(engine::Engine& e, Time now,
                                                  const kesh::outputs::State& s,
                                                  const engine::RepositoryDirs& dirs);

}  // namespace kesh::topics::outputs
