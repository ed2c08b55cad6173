/*
 * Judges, moves and copies database files by path, working on the file system directly except in
 * CopyOnce, which has SQLite write the copy. MoveAside takes its target from AsideName, and
 * CopyOnce builds a temporary file, syncs it and then gives it the final name. The only state
 * shared between calls is two atomics: the quarantine switch and the counter that keeps temporary
 * names apart.
 */
#include "store/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/scope_exit.h"
#include "store/db.h"

namespace kesh::store {
namespace {

constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                              'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// Uses lstat, so a dangling symlink counts as a taken name; stat would report it as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Folder(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Best effort: a path that cannot be opened or synced is passed over silently, so callers learn
// nothing about durability.
void SyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::atomic<uint64_t> copy_counter{0};

}  // namespace

Result<bool> Probe(const std::string& path, int flags) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absent. A path that runs through a regular file gives ENOTDIR and so an
    // error.
    if (errno == ENOENT) return false;
    return Fail(PathError("open", path, errno));
  }
  const int acc = flags & O_ACCMODE;
  // access() can grant write permission on a directory, while open() for writing refuses it, so
  // this case is answered with open's own EISDIR.
  if (S_ISDIR(st.st_mode) && acc != O_RDONLY) return Fail(PathError("open", path, EISDIR));
  const int want = acc == O_RDWR ? (R_OK | W_OK) : acc == O_WRONLY ? W_OK : R_OK;
  if (::access(path.c_str(), want) != 0) return Fail(PathError("open", path, errno));
  return true;
}

bool NotADatabase(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  // A FIFO or device at the path must not hang the reader or be judged.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) return false;
  // A short file is judged by length alone: "SQLite" gives got = 6, below 16, so the result is
  // true and the unfilled rest of buf is never compared.
  return got < sizeof buf || std::memcmp(buf, kHeader, sizeof buf) != 0;
}

std::string AsideName(const std::string& path, Time now) {
  std::string name = path + ".corrupt";
  if (!Exists(name)) return name;
  return name + "." + FormatLayout(now, "20060102T150405Z");
}

namespace {
std::atomic<bool> quarantine_allowed{true};
}  // namespace

void SetQuarantineAllowed(bool allowed) { quarantine_allowed.store(allowed); }
bool QuarantineAllowed() { return quarantine_allowed.load(); }

Result<std::string> MoveAside(const std::string& path, Time now) {
  std::string aside = AsideName(path, now);
  for (const char* suffix : {"-shm", "-wal"}) (void)::rename((path + suffix).c_str(), (aside + suffix).c_str());
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return Fail(PathError("rename", path, errno));
  return aside;
}

Result<bool> CopyOnce(Db& db, const std::string& dest) {
  if (Exists(dest)) return false;
  int64_t nanos = UnixNano(Now());
  // The pid separates processes, and the counter separates threads that read the same nanosecond.
  // Staying in dest's folder matters because a hard link cannot cross file systems.
  std::string tmp = dest + "." + std::to_string(::getpid()) + "." + std::to_string(nanos) + "." +
                    std::to_string(++copy_counter) + ".tmp";
  // Runs on every return. After a successful link it removes only the extra name, and after the
  // rename fallback there is nothing left under tmp.
  ScopeExit cleanup([&] { (void)::unlink(tmp.c_str()); });

  {
    // Born 0600 like the stores: VACUUM INTO fills an empty file it is
    // given and keeps its mode, where a file of its own would be 0644.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", tmp, errno));
    ::close(fd);
    KESH_ASSIGN_OR_RETURN(Stmt st, db.PrepareUncached("VACUUM INTO ?"));
    st.Bind(1, tmp);
    KESH_TRY(st.Run());
  }
  // Synced before dest exists, so the final name is not given to data still waiting to be written.
  SyncPath(tmp, O_RDONLY);

  bool made = true;
  if (::link(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST) {
      made = false;  // another process published its copy first
    } else if (Exists(dest)) {
      made = false;
    } else {
      // A file system without hard links: fall back to a rename, which is
      // only unsafe against a copy appearing in this very instant.
      if (::rename(tmp.c_str(), dest.c_str()) != 0) return Fail(PathError("rename", dest, errno));
    }
  }
  // The new name lives in the folder, so the folder needs its own sync.
  SyncPath(Folder(dest), O_RDONLY | O_DIRECTORY);
  return made;
}

}  // namespace kesh::store
