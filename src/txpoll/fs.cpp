/*
 * Wraps stat and directory listing so that a failed call comes back as an error naming the
 * operation and the path.
 */
#include "txpoll/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/scope_exit.h"

namespace kesh::txpoll {

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    Error e = PathError("stat", path, err);
    // A path such as a.jsonl/b, whose parent is a plain file, thus counts as missing.
    if (err == ENOTDIR) e.WithCode(Code::kNotFound);
    return Fail(std::move(e));
  }
  FileInfo info;
  info.dir = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return info;
}

Result<std::vector<DirEntry>> ListFolder(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(PathError("open", path, errno));
  ScopeExit close_dir([d] { ::closedir(d); });
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set before each call tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", path, errno));
      break;
    }
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems give no type in the listing.
      struct stat st {};
      // If this stat fails, the entry is still listed, but not as a folder.
      dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{name, dir});
  }
  return out;
}

}  // namespace kesh::txpoll
