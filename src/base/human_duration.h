#pragma once
// A duration as a person reads it on the terminal, the one style every
// verb uses. Pure; safe for concurrent use.

#include <string>

#include "base/duration.h"

namespace kesh {

// "45s", "3m 20s", "21h 20m", "14d 2h": the larger unit first and a zero
// second part left out ("3m", "14d"); days from 48 hours on. Zero is "0s",
// under a second "under a second"; the sign is dropped.
std::string HumanDuration(Duration d);

}  // namespace kesh
