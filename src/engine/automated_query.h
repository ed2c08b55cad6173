#pragma once
// How the daemon addresses its own message to a registry session.

#include <string>
#include <utility>

#include "messaging/automated.h"

namespace kesh::engine {

class Engine;

// The session's address with Ask empty, from a registry snapshot taken
// under the main lock (so never call it with that lock held); false when
// the registry has no such session.
std::pair<messaging::AutomatedQuery, bool> AutomatedQueryFor(Engine& e, const std::string& session);

}  // namespace kesh::engine
