#pragma once
// The messages family: the messages topic, the threads between the owner
// and the agents, built from the thread files (topics/messages/build.h) in
// the full build and the maintainer's rebuild, and marked by the threads
// stamp so a thread written by another process is published at the next
// wake.

#include "engine/feature.h"
#include "wire/commands/agents.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::messages {

engine::Feature Declare();

// The owner's mark_read over the engine's thread cache and unread counts,
// under the engine's main lock from the first topic build to the result.
wire::MarkReadResult MarkRead(engine::Engine& e, const wire::MarkRead& req);

}  // namespace kesh::topics::messages
