/*
 * Writes to descriptors, reads whole files under a size limit and creates folders, reporting
 * failures as errno numbers or Error values. The write functions share one retry loop, and the
 * read functions are one bounded reader called with different open flags, owner and spare room.
 * The reader and MkdirPrivate check the opened descriptor, not the path, so the checks describe
 * the same object that is then read or changed.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/path.h"
#include "base/scope_exit.h"

namespace kesh {

namespace {

// Writes all of bytes through put, going on after short writes and EINTR.
template <class Put>
int PutAll(std::string_view bytes, Put put) {
  // Empty input makes no call and returns 0. After an error the count already taken isn't
  // reported, so a caller can't resume from the return value.
  while (!bytes.empty()) {
    ssize_t n = put(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno would loop forever, so it becomes an error.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

int WriteAll(int fd, std::string_view bytes) {
  return PutAll(bytes, [fd](std::string_view b) { return ::write(fd, b.data(), b.size()); });
}

int SendAll(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL makes a closed peer show up as EPIPE in the return value; SIGPIPE would by
  // default end the process.
  return PutAll(bytes, [fd](std::string_view b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); });
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  const char* text = strerror_r(err, buf, sizeof(buf));
  std::string out = text ? text : "unknown error";
  // The error texts begin in lower case: glibc's "No such file" reads "no
  // such file" (a text whose second letter is a capital too is kept).
  if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

// ENOENT on opening /a gives "open /a: no such file or directory" with kNotFound. Values not
// listed, such as ELOOP and ENOTDIR, keep kIoError.
Error PathError(std::string_view op, std::string_view path, int err) {
  Code code = Code::kIoError;
  switch (err) {
    case ENOENT: code = Code::kNotFound; break;
    case EEXIST: code = Code::kAlreadyExists; break;
    case EACCES:
    case EPERM: code = Code::kPermissionDenied; break;
    default: break;
  }
  std::string text(op);
  text.push_back(' ');
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(code, std::move(text));
}

namespace {

// owner: when set, the file must be owned by it and private to it.
Result<std::string> ReadBounded(const std::string& path, size_t max_bytes, int extra_flags,
                                std::optional<uid_t> owner = std::nullopt, size_t spare = 0) {
  // O_NONBLOCK: opening a FIFO with no writer must not hang.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extra_flags);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(Code::kInvalidArgument, "read " + path + ": not a regular file");
  if (owner && st.st_uid != *owner)
    return Fail(Code::kPermissionDenied, "read " + path + ": owned by uid " +
                                             std::to_string(st.st_uid) + ", not " +
                                             std::to_string(*owner));
  // 077 covers the group and other bits: 0640 is refused, 0600 passes.
  if (owner && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(Code::kPermissionDenied,
                "read " + path + ": mode " + mode + " lets other users in");
  }
  auto too_large = [&] {
    return Fail(Code::kInvalidArgument,
                "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  // An early refusal from the reported size. The loop still counts, as a file can grow meanwhile
  // or report size 0 and yet have content.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  // Reserved before the resize, so that one allocation holds content and spare room when the size
  // is as reported.
  if (spare > 0) out.reserve(static_cast<size_t>(st.st_size) + 1 + spare);
  // The extra byte lets the end of file show without growing the buffer: for 10 bytes, a read
  // fills 10 of 11 and the next returns 0.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_bytes) return too_large();
      // Capped one byte above the limit, enough to notice a file that is too long.
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > max_bytes) return too_large();
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> ReadFileBounded(const std::string& path, size_t max_bytes) {
  return ReadBounded(path, max_bytes, 0);
}

Result<std::string> ReadFileBoundedWithSpare(const std::string& path, size_t max_bytes,
                                             size_t spare) {
  return ReadBounded(path, max_bytes, 0, std::nullopt, spare);
}

// O_NOFOLLOW refuses a link as the last part of the path; links in earlier folders are still
// followed.
Result<std::string> ReadFileBoundedNoFollow(const std::string& path, size_t max_bytes) {
  return ReadBounded(path, max_bytes, O_NOFOLLOW);
}

Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes, uid_t uid) {
  return ReadBounded(path, max_bytes, O_NOFOLLOW, uid);
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  const std::string clean = path::Clean(dir);
  // "/a/b" is cut at i = 2 and i = 4, making "/a" and then "/a/b". Starting at 1 skips the empty
  // part before a leading slash.
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i != clean.size() && clean[i] != '/') continue;
    const std::string part = clean.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // An existing folder is accepted, also when another process made it a moment ago. stat follows
    // links, so a link to a folder counts. Something else in its place is reported as ENOTDIR.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(PathError("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

Status MkdirPrivate(const std::string& dir) {
  KESH_TRY(MkdirAll(dir, 0700));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Linux answers a link opened as a folder without following with
    // ENOTDIR; the owner is better told it is a link.
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) err = ELOOP;
    return Fail(PathError("chmod", dir, err));
  }
  struct stat st {};
  const bool seen = ::fstat(fd, &st) == 0;
  // Taken at once, before later calls can change errno.
  const int err = errno;
  Status out = Ok();
  if (!seen) {
    out = Fail(PathError("chmod", dir, err));
  } else if ((st.st_mode & 077) != 0) {
    // Another user's folder is reported with both uids, without trying a change. Otherwise the
    // group and other bits are cleared: 0755 becomes 0700.
    if (st.st_uid != ::geteuid()) {
      out = Fail(Code::kPermissionDenied, "chmod " + dir + ": owned by uid " +
                                              std::to_string(st.st_uid) + ", not " +
                                              std::to_string(::geteuid()));
    } else if (::fchmod(fd, st.st_mode & 07700) != 0) {
      out = Fail(PathError("chmod", dir, errno));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace kesh
