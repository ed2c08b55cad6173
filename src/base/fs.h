#pragma once
// The one file-system seam: listing, stat, read, write and rename behind a
// small interface, so tests can count the calls that reach the disk, make a
// folder unreadable (root can read anything) or fail one step of a race.
// Real() is the real file system; src/testing has the recording fake.
// Errors read "<op> <path>: <errno text>" ("stat /x: no such file or
// directory").
//
// Thread safety: Real() is safe for concurrent use and lives for the whole
// process; a fake says what it allows.

#include <sys/types.h>

struct stat;

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::fs {

struct FileInfo {
  bool dir = false;
  bool regular = false;
  uint64_t dev = 0;
  uint64_t ino = 0;  // 0 when the file system gives none
  int64_t size = 0;
  Time mod{};
  mode_t mode = 0;  // the permission bits
};

// A stat(2) answer as a FileInfo, for callers that stat through an open folder.
FileInfo InfoOf(const struct stat& st);

// One entry of a folder listing. `dir` comes from the entry's own type (a
// symbolic link is not a folder here).
struct DirEntry {
  std::string name;
  bool dir = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Follows symbolic links. Code::kNotFound means the path does not exist
  // (ENOENT, or ENOTDIR: a parent is not a folder); any other error means it
  // could not be looked at.
  [[nodiscard]] virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // The folder's entries in no fixed order, "." and ".." left out. Errors:
  // "open <path>: <errno text>".
  [[nodiscard]] virtual Result<std::vector<DirEntry>> List(const std::string& dir) = 0;
  // The whole file when it is a regular file of at most max_bytes (see
  // ReadFileBounded).
  [[nodiscard]] virtual Result<std::string> Read(const std::string& path, size_t max_bytes) = 0;
  // Creates or truncates path with mode (less the umask) and writes data.
  // Not atomic: files the system replaces go through atomicfile.
  [[nodiscard]] virtual Status Write(const std::string& path, std::string_view data,
                                     mode_t mode) = 0;
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
};

// The real file system.
FileSystem& Real();

}  // namespace kesh::fs
