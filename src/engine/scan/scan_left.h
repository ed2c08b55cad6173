#pragma once
// What the last transcript scan left for the topics that report on it: the
// sources it saw, the hook installations it read, the trees it watches and
// the errors of the two transcript roots, and the sessions' recaps.
//
// Part of the engine's scan state, guarded by the engine's main mutex.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "integrate/hook_entries.h"
#include "registry/ends.h"

namespace kesh::engine {

// A session's latest recap as its transcript gave it, and when it was taken.
struct RecapFact {
  std::string text;
  Time at{};
};

struct ScanLeft {
  std::optional<Error> claude_root_err;
  std::optional<Error> codex_root_err;
  int trees_watched = 0;
  std::map<std::string, registry::Source> sources;
  std::vector<integrate::HookStatus> integ;
  // Runtime + "|" + the runtime's own session id -> its newest recap; made
  // anew by each discovery pass, never changed in place. Null before one.
  std::shared_ptr<const std::map<std::string, RecapFact>> session_recaps;
};

}  // namespace kesh::engine
