#pragma once
// Which program a hook entry names: this executable's own path, and whether
// two paths name the same program. Reads the file system; safe for
// concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::integrate {

// True when a and b name one program: equal texts, equal after resolving
// symbolic links, or one file (device and inode). A path that does not
// resolve is the same only as its own text.
bool SameBinary(std::string_view a, std::string_view b);

// This process's executable, read from the link (the default names the
// running process). When the executable was replaced while running, the
// kernel's " (deleted)" mark is dropped if the path exists again.
// Errors: the readlink's.
[[nodiscard]] kesh::Result<std::string> SelfExecutable(
    const std::string& link = "/proc/self/exe");

}  // namespace kesh::integrate
