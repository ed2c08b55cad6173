#pragma once
// This process's own executable, read from /proc. Safe for concurrent use.

#include <string>

#include "base/error.h"

namespace kesh::platform {

// This process's executable, read from the link (the default names the
// running process). When the executable was replaced while running, the
// kernel's " (deleted)" mark is dropped if the path exists again.
// Errors: the readlink's.
[[nodiscard]] Result<std::string> SelfExecutable(const std::string& link = "/proc/self/exe");

}  // namespace kesh::platform
