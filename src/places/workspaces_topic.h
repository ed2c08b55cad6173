#pragma once
// The workspaces topic: the owner's kept workspaces, the rail repositories
// in none, the recently worked ones, teammates' repositories not on this
// machine and the loose entry, with suggestions, the set-up offer and the
// editor's lead, and the moment the topic next reads differently by itself.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "places/workspace_builder.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_workspaces.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// A folder on this machine -> the repository id a session there worked in.
using FolderRepositories = std::map<std::string, std::string, std::less<>>;

struct WorkspacesBuilt {
  wire::Workspaces Topic;
  Time Next{};  // zero when nothing changes by itself
};

// Main mutex held.
WorkspacesBuilt WorkspacesLockedAt(engine::Engine& e, Time now, const wire::Scopes& scopes,
                                   int64_t unplaced_waiting, const FolderRepositories& folders,
                                   std::shared_ptr<const wire::Mirel> mirel);
WorkspaceInputs WorkspaceInputsLocked(engine::Engine& e, Time now, const wire::Scopes& scopes,
                                      int64_t unplaced_waiting, const FolderRepositories& folders,
                                      std::shared_ptr<const wire::Mirel> mirel);
WorkspacesBuilt BuildWorkspacesAt(WorkspaceInputs in);

// Repository key -> the folders of that repository; empty for no folders.
std::map<std::string, std::vector<std::string>, std::less<>> DirectoriesByRepository(
    const FolderRepositories& folders);

// The fence of the standing repository and the members, when it belongs
// among the homes.
std::pair<std::vector<std::string>, bool> SessionRowRepositories(
    const std::string& standing, const std::vector<std::string>& members,
    const std::vector<std::string>& homes);

// The working-repository shelf's folders: each record's runtime folder and
// the id of its first repository. Main mutex held.
FolderRepositories WorkingFoldersLocked(engine::Engine& e);

}  // namespace kesh::places
