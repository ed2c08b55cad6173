/*
 * Maps each agent-id scope to a repository name once, in the constructor; lookups then only read
 * that map and fall back to the scope itself.
 */
#include "cli/common/place_names.h"

#include "base/strings.h"
#include "registry/ids.h"
#include "work/core/repository.h"

namespace kesh::cli {

PlaceNames::PlaceNames(const wire::Sessions* sessions) {
  if (sessions == nullptr) return;
  for (const wire::Session& s : sessions->sessions) {
    for (const wire::RowRepository& r : s.repositories) {
      if (r.id.empty()) continue;
      const auto [short_name, qualified] = work::repositoryNames(r.id);
      const std::string scope = registry::AgentScopeOf(r.id, short_name, work::RepositoryOwner(r.id));
      if (scope.empty()) continue;
      std::string name = !r.name.empty() ? r.name : short_name;
      if (name.empty()) continue;
      // The first repository seen for a scope keeps it: try_emplace leaves an existing entry
      // alone, so session order decides between two names.
      by_scope_.try_emplace(scope, std::move(name));
    }
  }
}

std::string PlaceNames::Of(std::string_view scope) const {
  if (scope.empty()) return "";
  if (auto it = by_scope_.find(scope); it != by_scope_.end()) return it->second;
  return std::string(scope);
}

}  // namespace kesh::cli
