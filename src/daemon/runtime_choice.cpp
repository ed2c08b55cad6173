/*
 * Reads one registry snapshot and resolves both runtimes against it, so the two choices rest on
 * the same recorded sessions.
 */
#include "daemon/runtime_choice.h"

#include <memory>

#include "registry/runtimes_seen.h"
#include "registry/store.h"

namespace kesh::daemon {

BothChoices ResolveBoth(const std::string& state_dir, std::string_view runtime_flag,
                        std::string_view explicit_path) {
  std::shared_ptr<const registry::State> snap = registry::Registry::ReadSnapshotOf(state_dir);
  std::optional<runtimes::SeenSessions> seen;
  if (snap) seen = registry::SeenRuntimes(*snap);
  // Points into seen, so it is good only within this call; null means no snapshot could be had.
  const runtimes::SeenSessions* sessions = seen ? &*seen : nullptr;
  auto one = [&](std::string_view name) {
    runtimes::Options o;
    if (runtime_flag == name) o.ExplicitPath = std::string(explicit_path);
    return runtimes::Resolve(name, sessions, o);
  };
  return {one("claude"), one("codex")};
}

}  // namespace kesh::daemon
