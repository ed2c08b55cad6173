#pragma once
// The worker-slot limits repositories set in their .kesh/workers.toml, kept
// per checkout top and read again only when the file's size or
// modification time moves. Held among the engine's feature states for its
// whole life.
//
// Safe for concurrent use: mu guards files; the file is looked up before
// mu is taken. Set slotLimitAt before the first call.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slotlimit/slotlimit.h"

namespace kesh::engine {
class Engine;
}  // namespace kesh::engine

namespace kesh::registry {
struct State;
}  // namespace kesh::registry

namespace kesh::topics::work {

struct repoLimitFile {
  int64_t size = 0;
  int64_t mod = 0;  // nanoseconds since the epoch
  int limit = 0;
};

class repoLimitCache {
 public:
  // A checkout top to its limit and a note; LimitAt by default.
  std::function<slotlimit::LimitReading(const std::string& top)> slotLimitAt = slotlimit::LimitAt;
  // 0 when the file is missing, unreadable or sets no usable limit.
  int of(const std::string& top);

 private:
  std::mutex mu;
  std::map<std::string, repoLimitFile> files;  // guarded by mu
};

// Each live coordinator session's working folder to its repository's slot
// limit (0 for none); empty without a state. Takes no engine lock.
std::map<std::string, int> CoordinatorRepoLimits(engine::Engine& e, const registry::State* st);
// The same, the folders kept for as long as the same state is given; the
// limits are looked up again every time.
std::map<std::string, int> CoordinatorRepoLimits(engine::Engine& e,
                                                 const std::shared_ptr<const registry::State>& st);

// The distinct working folders of the live coordinator sessions, in
// session order; none without a state. Pure.
std::vector<std::string> coordinatorFoldersOf(const registry::State* st);

}  // namespace kesh::topics::work
