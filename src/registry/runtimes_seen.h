#pragma once
// The registry's sessions as the runtime choice reads them: each session's
// runtime, ids, recorded executable and account variables, start time and
// whether one of this system's own children ran it. Pure; safe for
// concurrent use on a published State.

#include "registry/model.h"
#include "runtimes/choice.h"

namespace kesh::registry {

runtimes::SeenSessions SeenRuntimes(const State& st);

}  // namespace kesh::registry
