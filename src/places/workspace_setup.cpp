/*
 * Splits repository ids into the groups of a set-up offer. Suggestions claim their members first,
 * in one pass for each kind of evidence, and the found ids left over become groups of one. A
 * single set of claimed keys runs through both stages, so no repository lands in two groups. Names
 * are made unique last, over the finished list, which also settles a clash between a suggestion
 * and a single.
 */
#include "places/workspace_setup.h"

#include <set>

#include "base/strings.h"
#include "places/helpers.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::places {

std::vector<SetupGroup> PartitionSetup(const std::vector<std::string>& found,
                                       const std::vector<wire::WorkspaceSuggestion>& evidence,
                                       const ShortNameFn& name) {
  const Keys is_found = KeySet(found);
  Keys taken;
  std::vector<SetupGroup> groups;
  for (std::string_view word : {std::string_view("team"), std::string_view("editor_file")}) {
    for (const wire::WorkspaceSuggestion& s : evidence) {
      if (s.evidence != word) continue;
      std::vector<std::string> members;
      Keys met;
      bool any_found = false;
      for (const wire::WorkspaceRepository& r : s.repositories) {
        std::string key = work::RepositoryKey(r.id);
        if (key.empty() || taken.contains(key) || met.contains(key)) continue;
        // Members that were not found still count towards the two and stay in the group.
        any_found = any_found || is_found.contains(key);
        met.insert(std::move(key));
        members.push_back(r.id);
      }
      if (!any_found || members.size() < 2) continue;
      // Keys are claimed only once the group is accepted, so a rejected suggestion leaves its
      // members free for later ones.
      taken.insert(met.begin(), met.end());
      std::string source(TrimSpace(s.name));
      std::string group_name = source.empty() ? SetupRepositoryName(members.front(), name) : source;
      groups.push_back(SetupGroup{std::move(group_name), std::string(word), std::move(members),
                                  std::move(source)});
    }
  }
  for (const std::string& id : found) {
    std::string key = work::RepositoryKey(id);
    if (key.empty() || taken.contains(key)) continue;
    taken.insert(std::move(key));
    groups.push_back(SetupGroup{SetupRepositoryName(id, name), "single", {id}, ""});
  }
  UniqueSetupNames(groups);
  return groups;
}

void UniqueSetupNames(std::vector<SetupGroup>& groups) {
  std::set<std::string, std::less<>> all;
  for (const SetupGroup& g : groups) all.insert(workspaces::FoldName(g.Name));
  std::set<std::string, std::less<>> used;
  for (SetupGroup& g : groups) {
    std::string folded = workspaces::FoldName(g.Name);
    if (used.contains(folded)) {
      for (int n = 2;; ++n) {
        std::string candidate = g.Name + " " + std::to_string(n);
        std::string f = workspaces::FoldName(candidate);
        // Checking all as well as used protects names further down: "app", "app", "app 2" becomes
        // "app", "app 3", "app 2".
        if (!used.contains(f) && !all.contains(f)) {
          g.Name = std::move(candidate);
          folded = std::move(f);
          break;
        }
      }
    }
    used.insert(std::move(folded));
  }
}

}  // namespace kesh::places
