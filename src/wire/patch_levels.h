#pragma once
// Which topics are sent as record patches, and from which protocol level: a
// connection that declared at least a topic's level receives its patches
// beside the full lines. Agents, sessions, outputs and runs patch from 2,
// flowcharts from 3, plans from 4; every other topic has no level (0) and
// only ever goes out as full lines. The topic records that patch carry the
// same number as kPatchLevel. Pure functions, safe for concurrent use.

#include <string_view>

namespace kesh::wire {

// The lowest protocol that receives the topic's patches; 0 for a topic that
// is never patched (or an unknown name).
int PatchLevel(std::string_view topic);

}  // namespace kesh::wire
