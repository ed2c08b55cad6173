#pragma once
// Repositories first seen after the install question: the repository scan
// notes them in repos.json's seen list, so the owner is offered them
// later. Runs under the engine's scan lock, never its main mutex.

#include <optional>
#include <string>
#include <unordered_set>

#include "base/time.h"

namespace kesh::registry {
struct State;
}

namespace kesh::places {

// The working folders already looked at, hashed: a scan with no new folder
// looks each session's folder up once.
using SeenFolders = std::unordered_set<std::string>;

// Notes in <state_dir>/repos.json every offered candidate of st (and of
// the working folder cwd) that is neither selected, declined nor seen yet,
// at now cut to the second. Does nothing without a state folder or state,
// when no session folder is new to seen (once seen is set), or when the
// cached selection is unreadable or the owner was never asked. seen becomes
// the sessions' folders after a read that worked and a save that worked or
// was not needed; any failure leaves it as it was, so the next scan tries
// again. Returns whether repos.json was rewritten; never reports an error.
bool NoteSeenRepos(const std::string& state_dir, const registry::State* st,
                   const std::string& cwd, std::optional<SeenFolders>& seen, Time now);

}  // namespace kesh::places
