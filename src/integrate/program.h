#pragma once
// Which program a hook entry names: whether two paths name the same
// program (this executable's own path is platform::SelfExecutable). Reads
// the file system; safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::integrate {

// True when a and b name one program: equal texts, equal after resolving
// symbolic links, or one file (device and inode). A path that does not
// resolve is the same only as its own text.
bool SameBinary(std::string_view a, std::string_view b);

}  // namespace kesh::integrate
