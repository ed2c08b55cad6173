#pragma once
// The registry's sessions a runtime choice may pick: each session with a
// recorded executable that none of this system's own children ran, with
// its runtime, ids, executable, account variables and start time. Pure;
// safe for concurrent use on a published State.

#include "registry/model.h"
#include "runtimes/choice.h"

namespace kesh::registry {

runtimes::SeenSessions SeenRuntimes(const State& st);

}  // namespace kesh::registry
