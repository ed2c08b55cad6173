#pragma once
// The file-system seam of transcript polling: a stat that follows links and
// a folder listing, as replaceable functions. The real ones call stat(2) and
// readdir(3); tests replace them to make folders unreadable (root can read
// anything) or to count calls. Pure functions, safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kesh::txpoll {

struct FileInfo {
  bool dir = false;
  bool regular = false;
  uint64_t ino = 0;  // 0 when the file system gives none
  int64_t size = 0;
  Time mod{};
};

// One entry of a folder listing. `dir` comes from the entry's own type (a
// symbolic link is not a folder here, as with Go's os.ReadDir).
struct DirEntry {
  std::string name;
  bool dir = false;
};

// Follows symbolic links. An error with Code::kNotFound means the path does
// not exist (ENOENT, or ENOTDIR: a parent is not a folder); any other error
// means it could not be looked at.
using StatFn = std::function<Result<FileInfo>(const std::string& path)>;
// The folder's entries in no fixed order, "." and ".." left out. Errors:
// Go's "open <path>: <errno text>".
using ListFn = std::function<Result<std::vector<DirEntry>>(const std::string& path)>;

// The real operations.
Result<FileInfo> StatPath(const std::string& path);
Result<std::vector<DirEntry>> ListFolder(const std::string& path);

}  // namespace kesh::txpoll
