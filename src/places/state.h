#pragma once
// The engine's places state (one per engine, in its feature-state slot) and
// the reads over it that every rows build makes: the memoised row
// repositories, the where-index over the owner's workspaces and the set of
// repositories this machine has. Every field and function here expects the
// engine's main mutex held; the state is made on first use and lives as
// long as the engine.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "places/helpers.h"
#include "places/rows.h"
#include "places/scopes.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"
#include "workspaces/store.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

struct HereMemo {
  // Held weakly and strongly so that a new record at an old address never
  // passes for the old one.
  std::weak_ptr<RowRepositories> rows;
  std::shared_ptr<const std::vector<MapCheckout>> maps;
  int64_t gen = 0;
  std::string extra;
  std::shared_ptr<const Keys> here;
};

struct PlacesState {
  PlacesState();

  RowsPtr rowRepos;                       // dropped at the start of every rows build
  std::vector<std::string> rowWorkRepos;  // the work repositories of the last build
  HereMemo hereMemo;
  std::vector<std::string> homes;  // the home folder's spellings; none when unknown

  // Filled by the repository scan; empty until it runs.
  std::shared_ptr<const std::vector<MapCheckout>> repositoryMaps;
  int64_t mapsGen = 0;
  Checkouts extraFolders;
  std::string extraFoldersKey;

  // The engine's copy of workspaces.json; none before it is read.
  std::shared_ptr<const workspaces::Store> workspaces;

  // Reads the signed-in person's teams; empty while no team runner exists.
  std::function<std::vector<WorkspaceTeamDef>()> teams;

  // The scopes topic's attention count and standing rules; both empty
  // until they are part of this program, and the topic stays unpublished.
  ScopeSources scopeSources;

  // The definitions topic at a time; empty while no definitions list is
  // built, and tracking then answers that it is not built.
  std::function<wire::Definitions(Time)> definitions;
};

PlacesState& StateOf(engine::Engine& e);

// The memo, built from the outputs store, the maps and the work
// repositories when not set.
RowsPtr RowRepositoriesLocked(engine::Engine& e);
// Drops the memo and keeps the build's work repositories.
void StartRowsBuildLocked(engine::Engine& e, std::vector<std::string> work_repos);
// None without a workspace.
std::optional<WhereIndex> WhereIndexLocked(engine::Engine& e);
std::shared_ptr<const Keys> HereLocked(engine::Engine& e, const RowsPtr& rows);
// Each session's row repositories, shared with the memo.
std::shared_ptr<const std::map<std::string, std::vector<wire::RowRepository>>>
SessionRepositoriesLocked(engine::Engine& e);
// Gives each session row its place among the workspaces; rows keep no
// place when there is no workspace.
void PlaceSessionsLocked(engine::Engine& e, wire::Sessions& sessions);
// The teams, or none while there is no team runner.
std::vector<WorkspaceTeamDef> WorkspaceTeamsLocked(engine::Engine& e);

}  // namespace kesh::places
