#pragma once
// Blocking until the first of several signals closes.

#include <initializer_list>

#include "base/context.h"

namespace kesh::supervise::internal {

// Returns the index of a closed signal (the first found closed); null
// entries are skipped. Blocks until one closes.
size_t WaitAny(std::initializer_list<const Signal*> signals);

}  // namespace kesh::supervise::internal
