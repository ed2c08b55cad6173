#pragma once
// Forgetting what has been idle too long: sessions, the agents nothing
// holds any more, and the daemon's old own-session marks; and forgetting one
// agent on request. They change the working state inside a registry
// mutation and mark what they change.

#include <memory>
#include <string>
#include <utility>

#include "base/time.h"
#include "registry/model.h"

namespace kesh::registry {

// Deletes the daemon's own sessions and every other session whose last time
// is before `before`, then the agents no session holds that are undeclared
// (or superseded twins) and unseen since before, then the own-session marks
// dated before the UTC hour that holds marks_before.
void ForgetWithMarks(State& st, Time before, Time marks_before);
inline void Forget(State& st, Time before) { ForgetWithMarks(st, before, before); }

// Removes the agent named in scope (or the name taken as an agent id) and
// unbinds its sessions: the removed record (null when none) and how many.
std::pair<std::shared_ptr<const Agent>, int> ForgetAgent(State& st, const std::string& scope,
                                                         const std::string& name);

}  // namespace kesh::registry
