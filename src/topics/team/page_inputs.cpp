/*
 * Turns registry, outputs and places state into the remotes, pull-request states and scopes a team
 * page reads. The first three functions work from their arguments alone; teamWorkspacesLocked
 * fetches the engine's definitions and hands them to teamWorkspaces.
 */
#include "topics/team/page_inputs.h"

#include "base/strings.h"
#include "engine/engine.h"
#include "outputs/state/references.h"
#include "outputs/state/shelves.h"
#include "places/state.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::topics::team {

std::set<std::string> remotesSet(const std::shared_ptr<const registry::State>& reg, dirRemotes& memo) {
  std::vector<std::string> here = remotesHere(reg, memo);
  return {here.begin(), here.end()};
}

::kesh::team::PRStates prStatesOf(const ::kesh::outputs::State* s) {
  ::kesh::team::PRStates out;
  // PRs is itself a pointer and may be null, so it is tested before the loop dereferences it.
  if (s == nullptr || !s->PRs) return out;
  for (const auto& [addr, rec] : *s->PRs) {
    if (!rec) continue;
    // Addresses that normalise alike share one entry, and the last one walked wins.
    out[::kesh::outputs::Normalise(addr)] = ::kesh::team::TopicPR{.state = rec->State, .at = rec->At};
  }
  return out;
}

std::vector<::kesh::team::WorkspaceScope> teamWorkspaces(const std::vector<places::WorkspaceDef>& workspaces,
                                                         const std::vector<places::WorkspaceTeamDef>& teams) {
  std::vector<::kesh::team::WorkspaceScope> out;
  std::set<std::string> keys, added;
  // Borrowed keys: a member id can be a million bytes long.
  kesh::work::KeyViews held;
  // Keyless and repeated workspaces count as holders too, though the next loop gives them no
  // scope, so this pass must finish before teams are read.
  for (const places::WorkspaceDef& w : workspaces) {
    for (const std::string& r : w.Repositories) held.Add(r);
  }
  for (const places::WorkspaceDef& w : workspaces) {
    if (w.Key.empty() || !keys.insert(w.Key).second) continue;
    out.push_back(::kesh::team::WorkspaceScope{.key = w.Key, .repositories = w.Repositories});
  }
  for (const places::WorkspaceTeamDef& t : teams) {
    for (const std::string& id : t.Repositories) {
      const std::string k = kesh::work::RepositoryKey(id);
      // Holding and repeats are judged on the canonical k; the raw id is also checked against
      // workspace keys, so no two scopes share a key.
      if (k.empty() || held.Contains(k) || added.contains(k) || keys.contains(id)) continue;
      added.insert(k);
      out.push_back(::kesh::team::WorkspaceScope{.key = id, .repositories = {id}});
    }
  }
  return out;
}

std::vector<::kesh::team::WorkspaceScope> teamWorkspacesLocked(engine::Engine& e) {
  const places::PlacesState& st = places::StateOf(e);
  return teamWorkspaces(places::WorkspaceDefsOf(st.workspaceStore), places::WorkspaceTeamsLocked(e));
}

}  // namespace kesh::topics::team
