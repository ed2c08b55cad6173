// The build inputs.
#include "engine/build_inputs.h"

#include "engine/engine.h"

namespace kesh::engine {

BuildInputs Engine::GatherInputs(Time, wire::BuildTiming&, Lap&) { return {}; }
LockedRead Engine::StoreReadLocked(Time) { return {}; }
WorkRead Engine::ReadWork(const LockedRead&) { return {}; }
std::map<std::string, Declaration> Engine::DeclaredLocked(const wire::Sessions*) { return {}; }
void Engine::SetWorkReadWait(Duration d) { work_read_wait_ = d; }
// Each call replaces all three hooks, so passing an empty function removes that pause. Snapshot
// tests after_inputs_ before calling it, and calls it before taking mu_.
void Engine::SetBuildPauses(std::function<void()> before_lock_wait,
                            std::function<void()> during_store_read,
                            std::function<void()> after_inputs) {
  before_lock_wait_ = std::move(before_lock_wait);
  during_store_read_ = std::move(during_store_read);
  after_inputs_ = std::move(after_inputs);
}

std::vector<std::string> WorkRepositories(const registry::State*, const std::vector<std::string>&,
                                          const RepositoryDirs&) {
  return {};
}

// The returned function shares ownership of the map, so it stays usable after the caller drops its
// own pointer. A null map and an unknown id both give an empty capacity and a default time.
std::function<std::pair<std::string, Time>(const std::string&)> DeclaredOf(
    std::shared_ptr<const std::map<std::string, Declaration>> m) {
  return [m](const std::string& id) -> std::pair<std::string, Time> {
    if (m) {
      auto it = m->find(id);
      if (it != m->end()) return {it->second.Capacity, it->second.At};
    }
    return {};
  };
}

}  // namespace kesh::engine
