#include "daemon/runtime_choice.h"

#include <memory>

#include "registry/runtimes_seen.h"
#include "registry/store.h"

namespace kesh::daemon {

BothChoices ResolveBoth(const std::string& state_dir) {
  std::shared_ptr<const registry::State> snap = registry::Registry::ReadSnapshotOf(state_dir);
  std::optional<runtimes::SeenSessions> seen;
  if (snap) seen = registry::SeenRuntimes(*snap);
  const runtimes::SeenSessions* sessions = seen ? &*seen : nullptr;
  return {runtimes::Resolve("claude", sessions), runtimes::Resolve("codex", sessions)};
}

}  // namespace kesh::daemon
