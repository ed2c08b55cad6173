#pragma once
// Extended attributes on open files, the stand-in for the marks other systems
// keep in their own attribute namespace: every name is taken in the "user."
// namespace. A file system without extended attributes simply has no marks.
// Stateless and safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::platform {

// "user." + name.
std::string XattrName(std::string_view name);

// Sets (creating or replacing) the attribute on the open file. Fails with
// the system's reason, including on a file system without attributes; callers
// that only mark treat that as "no mark".
[[nodiscard]] Status SetFileXattr(int fd, std::string_view name, std::string_view value);

// Whether the open file carries the attribute: asks for its size, asking
// again while interrupted by a signal, at most 8 calls in all. Any other
// failure (no such attribute, no attribute support) means no.
bool HasFileXattr(int fd, std::string_view name);

}  // namespace kesh::platform
