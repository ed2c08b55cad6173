/*
 * Finds one session in a registry snapshot and copies its native id, runtime, pid and ended state
 * into an address.
 */
#include "engine/automated_query.h"

#include "engine/engine.h"
#include "registry/store.h"

namespace kesh::engine {

std::pair<messaging::AutomatedQuery, bool> AutomatedQueryFor(Engine& e, const std::string& session) {
  // The shared snapshot keeps the session's record alive after the lock is released, so the lookup
  // itself runs unlocked.
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg(); r != nullptr)
    e.WithLock([&] { reg = r->Model().Snapshot(); });
  if (!reg) return {{}, false};
  auto it = reg->Sessions.find(session);
  if (it == reg->Sessions.end() || !it->second) return {{}, false};
  const registry::Session& s = *it->second;
  return {messaging::AutomatedQuery{.Native = s.NativeID,
                                    .Session = session,
                                    .Runtime = s.Runtime,
                                    .PID = s.PID,
                                    .Ended = !IsZero(s.EndedAt)},
          true};
}

}  // namespace kesh::engine
