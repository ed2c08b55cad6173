#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/files.h"

namespace kesh::atomicfile {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Wrap(PathError(op, path, err), "atomicfile");
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: fall back to something unique enough for O_EXCL.
    unsigned long long v = static_cast<unsigned long long>(getpid()) ^
                           (static_cast<unsigned long long>(time(nullptr)) << 20) ^
                           reinterpret_cast<unsigned long long>(&got);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status Replace(const std::string& path, mode_t mode,
               const std::function<Status(const Sink&)>& fill,
               const std::function<Status()>& check) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = path + ".tmp-" + RandomSuffix();
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return Fail(SysError("create", tmp, errno));

  auto fail = [&](Error e) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };

  if (fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  // A write that failed fails the whole, even when fill drops its error:
  // a file missing a piece must never take the target's place.
  std::optional<Error> write_failed;
  const Sink put = [&](std::string_view piece) -> Status {
    if (write_failed) return Fail(*write_failed);
    if (int err = WriteAll(fd, piece)) {
      write_failed = SysError("write", tmp, err);
      return Fail(*write_failed);
    }
    return Ok();
  };
  Status filled = fill(put);
  if (write_failed) return fail(std::move(*write_failed));
  if (!filled) return fail(std::move(filled).error());
  if (fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail(SysError("close", tmp, errno));
  if (check) {
    if (Status st = check(); !st) return fail(std::move(st).error());
  }
  if (rename(tmp.c_str(), path.c_str()) != 0)
    return fail(SysError("rename " + tmp, path, errno));

  // Make the rename itself durable; the new content is already in place, so
  // a folder that cannot be synced is not worth failing the write for.
  int dir = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return Ok();
}

}  // namespace

Status Write(const std::string& path, std::string_view data, mode_t mode) {
  return WriteChecked(path, data, mode, {});
}

Status WriteChecked(const std::string& path, std::string_view data, mode_t mode,
                    const std::function<Status()>& check) {
  return Replace(path, mode, [data](const Sink& put) { return put(data); }, check);
}

Status WriteStream(const std::string& path, mode_t mode,
                   const std::function<Status(const Sink&)>& fill) {
  return Replace(path, mode, fill, {});
}

}  // namespace kesh::atomicfile
