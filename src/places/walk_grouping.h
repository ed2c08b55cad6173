#pragma once
// The onboarding walk's grouping: the repositories the owner ticked, as
// folders or ids, grouped into proposed workspaces by the evidence the
// repository scan found, kept in the places state for the onboard topic.
//
// Git runs (a folder's repository) happen before the engine's main mutex is
// taken; the mutex is then taken twice, briefly.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "wire/topics_workspaces.h"
#include "wire/workspace_rows.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// One proposed workspace of the walk.
struct WalkGroup {
  std::string Name;
  std::string Evidence;  // "team", "editor_file" or "single"
  std::string Source;
  std::vector<std::string> Repositories;
  friend bool operator==(const WalkGroup&, const WalkGroup&) = default;
};

using FolderByKey = std::map<std::string, std::string, std::less<>>;

// Computes the grouping of repos and keeps it as the engine's grouping.
void OnboardGrouping(engine::Engine& e, const std::vector<std::string>& repos, Time now);
// The groups and the first folder each repository key was sent as. Runs git.
std::pair<std::vector<WalkGroup>, FolderByKey> GroupForWalk(engine::Engine& e,
                                                            const std::vector<std::string>& folders,
                                                            const std::vector<std::string>& ids);
std::vector<WalkGroup> GroupForWalkOf(const std::vector<std::string>& sent,
                                      const std::vector<wire::WorkspaceSuggestion>& evidence,
                                      const std::function<std::string(std::string_view)>& name);
wire::OnboardGrouping OnboardGroupingOf(
    const std::vector<std::string>& repos, const std::vector<WalkGroup>& groups,
    const FolderByKey& folder_of,
    const std::function<wire::WorkspaceRepository(std::string_view id)>& member);
// The text's repository key begins "remote:", "git:" or "path:".
bool RepositoryIDShaped(std::string_view text);

}  // namespace kesh::places
