#pragma once
// Whole-file replacement: a reader sees the old content or the new, never a
// mixture, and a crash leaves no half-written file. Every file the system
// writes whole goes through Write. Safe for concurrent use (each call uses
// its own temporary file).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::atomicfile {

// Writes data to path with exactly the given mode (the umask does not apply):
// a temporary file "<base>.tmp-<random>" in the same folder is written,
// fsynced and renamed over path, then the folder is fsynced (a failure there
// is ignored). On failure the target is untouched and no temporary file is
// left behind. Files holding keys or credentials pass 0600.
[[nodiscard]] Status Write(const std::string& path, std::string_view data, mode_t mode);

}  // namespace kesh::atomicfile
