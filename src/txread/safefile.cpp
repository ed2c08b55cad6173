#include "txread/safefile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/path.h"

namespace kesh::txread {
namespace {

// The path with every link resolved; errors as errno. The kernel names the
// file an O_PATH descriptor refers to (one path walk, and nothing is opened
// for reading, so a device sees no open); realpath(3) when /proc is missing.
// With st given, it is also filled with the status of the file the walk
// found (from the descriptor, so no second walk); st_ok tells whether it was.
bool Resolve(const std::string& path, std::string* out, int* err, struct stat* st = nullptr,
             bool* st_ok = nullptr) {
  if (st_ok != nullptr) *st_ok = false;
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (st != nullptr && n > 0 && ::fstat(fd, st) == 0) *st_ok = true;
  ::close(fd);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') {
    out->assign(buf, static_cast<size_t>(n));
    return true;
  }
  if (st_ok != nullptr) *st_ok = false;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) {
    *err = errno;
    return false;
  }
  *out = r.get();
  return true;
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Roots::Roots(std::vector<std::string> folders, int64_t max_bytes)
    : folders_(std::move(folders)), max_bytes_(max_bytes) {
  resolved_.resize(folders_.size());
  for (size_t i = 0; i < folders_.size(); ++i) {
    int err = 0;
    if (!folders_[i].empty()) Resolve(folders_[i], &resolved_[i], &err);
  }
}

Result<Checked> Roots::Check(const std::string& path) const {
  Checked c;
  int err = 0;
  struct stat st {};
  bool have_st = false;
  if (path.empty() || !Resolve(path, &c.Resolved, &err, &st, &have_st)) {
    return Fail(PathError("stat", path, path.empty() ? ENOENT : err));
  }
  bool inside = false;
  for (size_t i = 0; i < folders_.size() && !inside; ++i) {
    // A folder that did not exist when the roots were made is resolved now.
    std::string late;
    const std::string* root = &resolved_[i];
    if (root->empty()) {
      if (folders_[i].empty() || !Resolve(folders_[i], &late, &err)) continue;
      root = &late;
    }
    inside = path::IsWithin(c.Resolved, *root) && c.Resolved != *root;
  }
  if (!inside) return Fail(Code::kPermissionDenied, "read " + path + ": not inside a transcript folder");
  if (!have_st && ::stat(c.Resolved.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kInvalidArgument, "read " + path + ": not a regular file");
  if (st.st_size > max_bytes_) {
    return Fail(Code::kInvalidArgument,
                "read " + path + ": larger than " + std::to_string(max_bytes_) + " bytes");
  }
  c.Dev = static_cast<uint64_t>(st.st_dev);
  c.Ino = static_cast<uint64_t>(st.st_ino);
  c.Size = static_cast<int64_t>(st.st_size);
  c.Mod = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return c;
}

Result<OpenFile> Roots::Open(const std::string& path, const Checked& checked) const {
  const int fd = ::open(checked.Resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return Fail(PathError("open", path, errno));
  OpenFile f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != checked.Dev ||
      static_cast<uint64_t>(st.st_ino) != checked.Ino) {
    return Fail(Code::kUnavailable, "read " + path + ": changed while it was opened");
  }
  return f;
}

OpenFile Roots::OpenBeneath(const std::string& path, struct stat* st) const {
  for (size_t i = 0; i < folders_.size(); ++i) {
    const std::string& root = folders_[i];
    // Only a folder that had no links when it was resolved, and still has
    // none, names the same place as the resolved root Check compares with.
    if (root.empty() || root != resolved_[i] || root.back() == '/' || path.size() <= root.size() + 1 ||
        path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
      continue;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int dir = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how));
    if (dir < 0) return OpenFile();
    OpenFile held(dir);
    // Non-blocking and no terminal taken: a FIFO or device put in the
    // file's place is only looked at, then refused below.
    how = open_how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, dir, path.c_str() + root.size() + 1, &how, sizeof how));
    if (fd < 0) return OpenFile();
    OpenFile f(fd);
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > max_bytes_) return OpenFile();
    return f;
  }
  return OpenFile();
}

Result<OpenFile> Roots::OpenBeneathOrCheck(const std::string& path, struct stat* st) const {
  OpenFile f = OpenBeneath(path, st);
  if (f.fd() < 0) KESH_TRY(Check(path));
  return f;
}

Result<OpenFile> Roots::Open(const std::string& path) const {
  KESH_ASSIGN_OR_RETURN(Checked c, Check(path));
  return Open(path, c);
}

}  // namespace kesh::txread
