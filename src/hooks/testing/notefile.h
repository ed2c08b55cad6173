#pragma once
// What the note tests look at: a folder's entry names and a file's mode.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "hooks/internal/notefile.h"

namespace kesh::hooks::internal {

// The folder's entry names in order; empty when it cannot be read.
inline std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const DirEntry& e : ListDir(dir)) names.push_back(e.name);
  return names;
}

// The permission bits, or -1 when the path cannot be looked at.
inline int FileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace kesh::hooks::internal
