#pragma once
// Removing a folder with everything below it without following a symbolic
// link anywhere: each level is opened relative to the one above it with
// O_NOFOLLOW, so a link met on the way, or one swapped in meanwhile, is
// removed as a link and what it points at is never touched. Safe for
// concurrent use.

#include <string>

#include "base/error.h"

namespace kesh {

// Removes path and everything below it; a path that is a link or a file is
// removed as such. A missing path is no error. Errors: the first failing
// step as "<op> <path>: <errno text>", where later
// entries are left as they are.
[[nodiscard]] Status RemoveTree(const std::string& path);

}  // namespace kesh
