/*
 * Finds the repositories where the built-in has to run under its "kesh-" name and turns that list
 * into a lookup by repository id. The first step walks the registry's agents, keeps declared ones
 * with a matching name, resolves their declaring folders to repositories and lets
 * registry::LocalBuiltIn decide. The second holds the list it is given, so the lookup does not
 * follow later registry changes and has to be built again after them.
 */
#include "engine/mirel_names.h"

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "builtins/builtins.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::engine {

namespace {

// Falls back to the constant when no built-in is found under it, so both functions below get a
// name either way.
std::string mirelBuiltInName() {
  const builtins::Agent* b = builtins::Named(builtins::kProjectManager);
  return std::string(b != nullptr ? b->Name : builtins::kProjectManager);
}

}  // namespace

std::vector<std::string> mirelDeclaringFor(const registry::State* st) {
  std::vector<std::string> out;
  if (st == nullptr) return out;
  const std::string name = mirelBuiltInName();
  const std::string prefixed = "kesh-" + name;
  const std::string plain_id = registry::AgentIDUnscoped(name);
  const std::string prefixed_id = registry::AgentIDUnscoped(prefixed);
  for (const auto& [id, ag] : st->Agents) {
    if (!ag) continue;
    // Names are compared in their unscoped id form, not as written. An agent that already bears
    // the prefixed name passes too, and LocalBuiltIn judges it below.
    const std::string own = registry::AgentIDUnscoped(ag->Name);
    if (own != plain_id && own != prefixed_id) continue;
    if (!ag->Declared || TrimSpace(ag->DeclaredIn).empty()) continue;
    // The built-in's own charter declares nothing of the repository's.
    if (builtins::LineageOf(ag->DeclaredIn, ag->CharterRef) != nullptr) continue;
    const auto [dir, builtin] = builtins::DeclaringDir(ag->DeclaredIn);
    if (builtin || dir.empty()) continue;
    std::optional<wire::RepositoryRef> ref = workbridge::repositoryRefOf(dir);
    if (!ref || ref->id.empty()) continue;
    // Lists a repository once. One whose earlier agent failed the last check is not in out yet, so
    // a later agent can still add it.
    if (std::any_of(out.begin(), out.end(),
                    [&](const std::string& have) { return work::SameRepository(have, ref->id); }))
      continue;
    const auto [slug, scope] = registry::SplitAgentID(id);
    (void)slug;
    const auto [local, ok] = registry::LocalBuiltIn(st, scope, name);
    if (ok && local == prefixed) out.push_back(ref->id);
  }
  // Orders by repository key, so the result does not depend on the order of the agents.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return work::RepositoryKey(a) < work::RepositoryKey(b);
  });
  return out;
}

std::function<std::string(std::string_view repository)> mirelRunsAs(std::vector<std::string> declaring) {
  // Copies of the returned function share this one immutable list instead of each copying the
  // strings.
  auto held = std::make_shared<const std::vector<std::string>>(std::move(declaring));
  std::string name = mirelBuiltInName();
  return [held, name](std::string_view repository) {
    for (const std::string& r : *held) {
      if (work::SameRepository(r, repository)) return "kesh-" + name;
    }
    return name;
  };
}

}  // namespace kesh::engine
