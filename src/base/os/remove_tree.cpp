#include "base/os/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/path.h"

namespace kesh {

namespace {

// Removes the entry `name` of the folder open as dirfd; shown is its path
// for errors.
Status RemoveEntryAt(int dirfd, const std::string& name, const std::string& shown) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Fail(PathError("unlinkat", shown, errno));
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("fdopendir", shown, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  Status st;
  if (errno != 0) st = Fail(PathError("readdirent", shown, errno));
  for (size_t i = 0; st && i < names.size(); ++i)
    st = RemoveEntryAt(::dirfd(d), names[i], path::Join(shown, names[i]));
  ::closedir(d);
  if (!st) return st;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Fail(PathError("unlinkat", shown, errno));
  return {};
}

}  // namespace

Status RemoveTree(const std::string& path) {
  const std::string clean = path::Clean(path);
  const std::string parent = path::Dir(clean);
  const std::string base = path::Base(clean);
  if (base == "/" || base == "." || base == "..")
    return Fail(Code::kInvalidArgument, "remove " + path + ": not a removable folder");
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", parent, errno));
  }
  Status st = RemoveEntryAt(pfd, base, clean);
  ::close(pfd);
  return st;
}

}  // namespace kesh
