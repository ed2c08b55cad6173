#pragma once
// Whole-file replacement: a reader sees the old content or the new, never a
// mixture, and a crash leaves no half-written file. Every file the system
// writes whole goes through Write. Safe for concurrent use (each call uses
// its own temporary file).

#include <sys/types.h>

#include <functional>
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

// Write, with check run after the temporary file is synced and just before
// the rename: a failure there is returned and the target is left as it is.
// The slow part of a write happens before it, so a check of the target's
// bytes leaves only the rename's moment for another writer.
[[nodiscard]] Status WriteChecked(const std::string& path, std::string_view data, mode_t mode,
                                  const std::function<Status()>& check);

// Appends a piece to the temporary file; fails with the disk's error.
using Sink = std::function<Status(std::string_view)>;

// Write, with the content handed over by fill a piece at a time through the
// sink it is given, so a large file is never held whole. A failure of fill
// (its own or the sink's, which it returns) leaves the target as it was and
// no temporary file behind.
[[nodiscard]] Status WriteStream(const std::string& path, mode_t mode,
                                 const std::function<Status(const Sink&)>& fill);

}  // namespace kesh::atomicfile
