/*
 * Turns the repositories ticked in onboarding into proposed workspaces and stores the result in
 * the places state. OnboardGrouping sorts the entries into ids and folders, and GroupForWalk
 * resolves the folders and copies evidence and names out under the engine lock. GroupForWalkOf
 * then narrows the evidence and partitions it without touching the engine, and OnboardGroupingOf
 * builds the wire record from the groups. Repositories are matched by their key, so two spellings
 * of one repository meet in the same entry.
 */
#include "places/walk_grouping.h"

#include "base/strings.h"
#include "engine/engine.h"
#include "places/rows.h"
#include "places/state.h"
#include "places/workspace_apply.h"
#include "places/workspace_facts.h"
#include "places/workspace_setup.h"
#include "places/workspace_suggestions.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::places {

bool RepositoryIDShaped(std::string_view text) {
  const std::string key = work::RepositoryKey(text);
  return key.starts_with("remote:") || key.starts_with("git:") || key.starts_with("path:");
}

std::vector<WalkGroup> GroupForWalkOf(const std::vector<std::string>& sent,
                                      const std::vector<wire::WorkspaceSuggestion>& evidence,
                                      const std::function<std::string(std::string_view)>& name) {
  const std::vector<std::string> found = DedupeByKey(sent);
  const Keys found_keys = KeySet(found);
  std::vector<wire::WorkspaceSuggestion> narrowed;
  narrowed.reserve(evidence.size());
  for (const wire::WorkspaceSuggestion& s : evidence) {
    wire::WorkspaceSuggestion n = s;
    n.repositories.clear();
    for (const wire::WorkspaceRepository& r : s.repositories) {
      // With app and api ticked, a suggestion of web, api and app keeps api and app, in the
      // suggestion's order.
      if (found_keys.contains(work::RepositoryKey(r.id))) n.repositories.push_back(r);
    }
    // Left with nothing it still goes on: the partition decides what it yields.
    narrowed.push_back(std::move(n));
  }
  std::vector<WalkGroup> out;
  for (SetupGroup& g : PartitionSetup(found, narrowed, name)) {
    out.push_back({std::move(g.Name), std::move(g.Evidence), std::move(g.Source),
                   std::move(g.Repositories)});
  }
  return out;
}

std::pair<std::vector<WalkGroup>, FolderByKey> GroupForWalk(engine::Engine& e,
                                                            const std::vector<std::string>& folders,
                                                            const std::vector<std::string>& ids) {
  std::vector<std::string> sent;
  FolderByKey folder_of;
  for (const std::string& f : folders) {
    std::optional<workbridge::RepositoryRef> ref = workbridge::repositoryRefOf(f);
    // A folder that yields no repository drops out of the groups, though for_repos still lists it
    // as sent.
    if (!ref || ref->id.empty()) continue;
    const std::string key = work::RepositoryKey(ref->id);
    if (key.empty()) continue;
    sent.push_back(ref->id);
    // try_emplace keeps the first folder when two resolve to one repository.
    folder_of.try_emplace(key, f);
  }
  sent.insert(sent.end(), ids.begin(), ids.end());
  std::vector<wire::WorkspaceSuggestion> evidence;
  std::map<std::string, std::string, std::less<>> names;
  // Evidence and names are copied here so that the partition below can run after the lock is
  // released.
  e.WithLock([&] {
    RowsPtr rows = RowRepositoriesLocked(e);
    evidence = StateOf(e).workspaceEvidence;
    for (const std::string& id : sent) {
      names.try_emplace(work::RepositoryKey(id), Name(rows.get(), id));
    }
  });
  std::vector<WalkGroup> groups =
      GroupForWalkOf(sent, evidence, [&names](std::string_view id) -> std::string {
        auto it = names.find(work::RepositoryKey(id));
        return it == names.end() ? "" : it->second;
      });
  return {std::move(groups), std::move(folder_of)};
}

wire::OnboardGrouping OnboardGroupingOf(
    const std::vector<std::string>& repos, const std::vector<WalkGroup>& groups,
    const FolderByKey& folder_of,
    const std::function<wire::WorkspaceRepository(std::string_view id)>& member) {
  wire::OnboardGrouping out;
  out.for_repos = repos;
  for (const WalkGroup& g : groups) {
    wire::WorkspaceSetupGroup w;
    w.name = g.Name;
    w.evidence = g.Evidence;
    w.sentence = SetupGroupSentence(g.Evidence, g.Source);
    for (const std::string& id : g.Repositories) {
      wire::WorkspaceRepository m = member(id);
      auto it = folder_of.find(work::RepositoryKey(id));
      // A repository sent as an id has no folder, so its path is emptied whatever the member
      // record held.
      m.path = it == folder_of.end() ? "" : it->second;
      w.repositories.push_back(std::move(m));
    }
    out.groups.push_back(std::move(w));
  }
  return out;
}

void OnboardGrouping(engine::Engine& e, const std::vector<std::string>& repos, Time now) {
  std::vector<std::string> folders;
  std::vector<std::string> ids;
  for (const std::string& r : repos) {
    if (RepositoryIDShaped(r)) {
      // The shape test accepts an id with leading spaces, so the id is trimmed before it is used.
      ids.emplace_back(TrimSpace(r));
    } else {
      folders.push_back(r);
    }
  }
  // Must stay outside the lock below: it reads git and takes the same lock itself.
  auto [groups, folder_of] = GroupForWalk(e, folders, ids);
  e.WithLock([&] {
    WorkspaceBuilder b = MemberBuilderLocked(e, now);
    // b is captured by reference, so the member records are built here, while the lock is held.
    StateOf(e).grouping = OnboardGroupingOf(
        repos, groups, folder_of, [&b](std::string_view id) { return b.Member(id); });
  });
}

}  // namespace kesh::places
