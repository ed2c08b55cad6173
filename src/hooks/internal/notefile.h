#pragma once
// File steps shared by the note kinds of the hook (claim notes, staged
// reminders, told notes): folders made 0700, whole-file writes through a
// temporary name renamed into place, bounded reads that never follow a link
// or block on a FIFO, and one listing of a folder. Safe for concurrent use.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::hooks::internal {

// Notes are small; anything larger is not one of ours.
inline constexpr size_t kMaxNoteBytes = 1 << 20;

// Creates the folder (and its missing parents) with mode 0700.
[[nodiscard]] Status MakeNoteDir(const std::string& dir);

// Writes bytes to tmp (created or truncated with mode, never through a link)
// and renames it to path. The folder must exist. On failure the temporary
// file is removed and the first error returned.
[[nodiscard]] Status WriteThroughTmp(const std::string& tmp, const std::string& path,
                                     std::string_view bytes, mode_t mode);

// Creates path exclusively with mode and writes bytes; AlreadyExists when it
// was there.
[[nodiscard]] Status CreateExclusive(const std::string& path, std::string_view bytes,
                                     mode_t mode);

// The file's bytes when it is a regular file (not a link) of at most
// kMaxNoteBytes.
std::optional<std::string> ReadNote(const std::string& path);

// rename(2); false on any failure. Replaces an existing target.
bool RenameFile(const std::string& from, const std::string& to);
// unlink(2); false on any failure.
bool RemoveFile(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// The folder's entries (no "." or ".."), in name order; empty when it cannot
// be read.
std::vector<DirEntry> ListDir(const std::string& dir);

}  // namespace kesh::hooks::internal
