/*
 * Puts the file-system interface on top of POSIX calls. Each method makes its system calls, turns
 * a failing errno into an error that names the operation and path, and otherwise returns plain
 * values. No state is kept between calls, so one shared object serves every caller. Reads are
 * handed to the bounded reader, while writes go straight to the target path.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/scope_exit.h"

namespace kesh::fs {

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.dir = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.size = static_cast<int64_t>(st.st_size);
  info.mod = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  // The mask drops the file-type bits and keeps setuid, setgid and sticky: 0100600 becomes 0600.
  info.mode = st.st_mode & 07777;
  return info;
}

namespace {

class RealFS final : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Saved first, because building the error may itself change errno.
      const int err = errno;
      Error e = PathError("stat", path, err);
      if (err == ENOTDIR) e.WithCode(Code::kNotFound);
      return Fail(std::move(e));
    }
    return InfoOf(st);
  }

  Result<std::vector<DirEntry>> List(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Fail(PathError("open", path, errno));
    ScopeExit close_dir([d] { ::closedir(d); });
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end;
      // clearing it before each call tells the two apart.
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
        // Not following links keeps a link to a folder a non-folder, as DT_LNK would. An entry
        // that cannot be examined is still listed, with dir false.
        dir = ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back(DirEntry{name, dir});
    }
    return out;
  }

  Result<std::string> Read(const std::string& path, size_t max_bytes) override {
    return ReadFileBounded(path, max_bytes);
  }

  Status Write(const std::string& path, std::string_view data, mode_t mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(PathError("open", path, errno));
    int err = WriteAll(fd, data);
    // close can report a delayed write error, but an earlier error from WriteAll wins; the
    // descriptor is closed either way.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return Fail(PathError("write", path, err));
    return Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // Both paths named: "rename <from> <to>: <errno text>".
      return Fail(PathError("rename", from + " " + to, errno));
    }
    return Ok();
  }
};

}  // namespace

FileSystem& Real() {
  // Built on first use and never deleted, so code running during static destruction can still call
  // it.
  static RealFS* real = new RealFS();
  return *real;
}

}  // namespace kesh::fs
