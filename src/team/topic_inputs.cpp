/*
 * Answers whether a repository is on this machine or in a team's scope, and how old a record is.
 * Remotes are compared in normalised form: seenIn trims and lower-cases, while scopeFor stores the
 * same RepositoryKey values that Has looks up.
 */
#include "team/topic_inputs.h"

#include "base/strings.h"
#include "team/internal/words_internal.h"
#include "work/core/repository.h"

namespace kesh::team {

int64_t ageSeconds(Time now, Time at) {
  if (IsZero(at) || !(at < now)) return 0;
  // Saturated, so the far ends of Time cannot overflow.
  return internal::Elapsed(at, now).count() / kSecond.count();
}

bool seenIn(const HereRemotes* here, std::string_view remote) {
  if (here == nullptr) return false;
  const auto it = here->find(ToLower(TrimSpace(remote)));
  // A remote listed with false counts as not here, just like one that is missing.
  return it != here->end() && it->second;
}

bool seenHere(const TopicInputs& in, std::string_view remote) {
  return seenIn(in.here ? &*in.here : nullptr, remote);
}

bool repoScope::Has(std::string_view repo) const {
  if (all) return true;
  const std::string key = work::RepositoryKey(repo);
  return !key.empty() && keys.contains(key);
}

std::pair<repoScope, bool> scopeFor(const Membership& m, const std::vector<std::string>& ids) {
  repoScope scope;
  for (const std::string& id : ids) {
    std::string origin = work::RepositoryOrigin(id);
    // An id without an origin is keyed as it stands.
    const std::string key = work::RepositoryKey(origin.empty() ? id : origin);
    if (key.empty() || scope.keys.contains(key)) continue;
    for (const std::string& repo : m.repos) {
      if (work::RepositoryKey(repo) != key) continue;
      scope.keys.insert(key);
      scope.remotes.push_back(repo);
      break;
    }
  }
  // Read before the move below takes the remotes away.
  const bool any = !scope.remotes.empty();
  return {std::move(scope), any};
}

}  // namespace kesh::team
