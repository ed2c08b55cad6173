#pragma once
// The watch family: the watch topic: the transcript sources and their blind
// periods, rebuilt at the latest when a period leaves the retention window.

#include "engine/feature.h"

namespace kesh::topics::watch {

engine::Feature Declare();

}  // namespace kesh::topics::watch
