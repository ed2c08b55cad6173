#pragma once
// The spend family: the spend topic: what the runtimes cost over time,
// built by the full build and the maintainer (spend_topic.h).

#include "engine/feature.h"

namespace kesh::topics::spend {

engine::Feature Declare();

}  // namespace kesh::topics::spend
