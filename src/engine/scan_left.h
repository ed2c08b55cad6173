#pragma once
// What the last transcript scan left for the topics that report on it: the
// sources it saw, the hook installations it read, the trees it watches and
// the errors of the two transcript roots.
//
// Part of the engine's scan state, guarded by the engine's main mutex.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "integrate/hook_entries.h"
#include "registry/ends.h"

namespace kesh::engine {

struct ScanLeft {
  std::optional<Error> claude_root_err;
  std::optional<Error> codex_root_err;
  int trees_watched = 0;
  std::map<std::string, registry::Source> sources;
  std::vector<integrate::HookStatus> integ;
};

}  // namespace kesh::engine
