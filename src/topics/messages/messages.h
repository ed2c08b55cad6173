#pragma once
// The messages family: the messages topic: the threads between the owner and the agents.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include "engine/feature.h"

namespace kesh::topics::messages {

engine::Feature Declare();

}  // namespace kesh::topics::messages
