#pragma once
// How many of the charters the system wrote still carry a contract block
// of an earlier release, for the rulebook card. Reads each listed charter;
// safe for concurrent use.

#include "onboard/selection.h"

namespace kesh::onboard {

// Over the repositories the selection records as written in, the listed
// charters whose first block is an older one; a charter that cannot be
// read is not counted.
int OlderCharters(const Selection& selection);

}  // namespace kesh::onboard
