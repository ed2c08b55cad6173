#pragma once
// Finding an executable: a name holding a
// "/" is checked as it is; a bare name is searched in each folder of a PATH
// value (an empty element is the current folder). Reads the file system;
// safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh {

// The path of an executable regular file (any execute bit) named by name.
// Errors (kNotFound): `exec: "<name>": executable file not found in $PATH`
// for a bare name found nowhere; for a path, the stat's PathError or
// "<path>: not an executable file" (kPermissionDenied).
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view path_env);

}  // namespace kesh
