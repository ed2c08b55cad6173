#include "hooks/internal/notefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/path.h"

namespace kesh::hooks::internal {
namespace {

Status WriteFd(int fd, const std::string& path, std::string_view bytes) {
  int err = WriteAll(fd, bytes);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return Fail(PathError("write", path, err));
  return Ok();
}

}  // namespace

Status MakeNoteDir(const std::string& dir) { return MkdirAll(dir, 0700); }

Status WriteThroughTmp(const std::string& tmp, const std::string& path, std::string_view bytes,
                       mode_t mode) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  if (Status st = WriteFd(fd, tmp, bytes); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, err));
  }
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return WriteFd(fd, path, bytes);
}

std::optional<std::string> ReadNote(const std::string& path) {
  Result<std::string> r = ReadFileBoundedNoFollow(path, kMaxNoteBytes);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<DirEntry> ListDir(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::lstat(path::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), is_dir});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace kesh::hooks::internal
