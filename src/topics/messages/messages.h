#pragma once
// The messages family: the messages topic, the threads between the owner
// and the agents, built from the thread files (topics/messages/build.h) in
// the full build and the maintainer's rebuild, and marked by the threads
// stamp so a thread written by another process is published at the next
// wake.

#include "engine/feature.h"

namespace kesh::topics::messages {

engine::Feature Declare();

}  // namespace kesh::topics::messages
