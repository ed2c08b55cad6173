#include "onboard/selection_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/json.h"
#include "base/path.h"
#include "base/scope_exit.h"

namespace kesh::onboard {
namespace {

// Far above any real selection; bounds what a planted file can make us read.
constexpr size_t kMaxSelectionBytes = 16 << 20;

std::string FilePath(const std::string& state_dir) {
  return path::Join(state_dir, kSelectionFile);
}

Selection Empty(int version) {
  Selection s;
  s.version = version;
  return s;
}

struct Loaded {
  Selection selection;
  std::string bytes;  // the file as read; empty when it was missing
};

Result<Loaded> LoadRaw(const std::string& state_dir) {
  const std::string file = FilePath(state_dir);
  Result<std::string> text = ReadFileBoundedNoFollow(file, kMaxSelectionBytes);
  if (!text) {
    if (text.error().code() == Code::kNotFound) return Loaded{Empty(kSelectionVersion), ""};
    return Fail(Wrap(std::move(text).error(), "onboard: reading selection"));
  }
  Result<Selection> sel = json::Decode<Selection>(*text);
  if (!sel) return Fail(Wrap(Wrap(std::move(sel).error(), file), "onboard"));
  // One format version exists; a file without one is of that version.
  if (sel->version == 0) sel->version = kSelectionVersion;
  return Loaded{std::move(*sel), std::move(*text)};
}

Result<std::string> Encode(const Selection& selection) {
  Selection out = selection;
  if (out.version == 0) out.version = kSelectionVersion;
  Result<std::string> bytes = json::Encode(out, json::Options::Indented("", "  "));
  if (!bytes) return Fail(Wrap(std::move(bytes).error(), "onboard: encoding selection"));
  bytes->push_back('\n');
  return bytes;
}

Status WriteBytes(const std::string& state_dir, const std::string& bytes) {
  KESH_TRY_WRAP(MkdirPrivate(state_dir), "onboard: making the state folder");
  KESH_TRY_WRAP(atomicfile::Write(FilePath(state_dir), bytes, 0600), "onboard: saving selection");
  return Ok();
}

// Everything a replacement by rename changes, so that two saves of the same
// size within the file system's timestamp granularity still differ.
struct FileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const FileKey&, const FileKey&) = default;
};

int64_t Nanos(const timespec& ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

struct Cache {
  struct Entry {
    FileKey key;
    std::shared_ptr<const Selection> selection;
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;  // guarded by mu
};

Cache& SelectionCache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

Result<Selection> LoadSelection(const std::string& state_dir) {
  KESH_ASSIGN_OR_RETURN(Loaded loaded, LoadRaw(state_dir));
  return std::move(loaded.selection);
}

Result<std::shared_ptr<const Selection>> LoadSelectionCached(const std::string& state_dir) {
  const std::string file = FilePath(state_dir);
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return std::make_shared<const Selection>(Empty(kSelectionVersion));
    }
    return Fail(Wrap(PathError("stat", file, err), "onboard: reading selection"));
  }
  const FileKey key{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
  Cache& cache = SelectionCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(file);
    if (it != cache.entries.end() && it->second.key == key) return it->second.selection;
  }
  // Read outside the lock; a racing reader at worst loads the file twice.
  KESH_ASSIGN_OR_RETURN(Selection sel, LoadSelection(state_dir));
  auto shared = std::make_shared<const Selection>(std::move(sel));
  std::lock_guard lock(cache.mu);
  cache.entries[file] = Cache::Entry{key, shared};
  return shared;
}

Status SaveSelection(const std::string& state_dir, const Selection& selection) {
  KESH_ASSIGN_OR_RETURN(std::string bytes, Encode(selection));
  return WriteBytes(state_dir, bytes);
}

Status ForgetSelection(const std::string& state_dir) {
  const std::string file = FilePath(state_dir);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap(PathError("remove", file, errno), "onboard: forgetting selection"));
  }
  return Ok();
}

Result<Selection> UpdateSelection(const std::string& state_dir, const SelectionChange& change) {
  KESH_TRY_WRAP(MkdirPrivate(state_dir), "onboard: making the state folder");
  const std::string lock_path = path::Join(state_dir, kSelectionLock);
  const std::string where = "onboard: locking " + lock_path;
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap(PathError("open", lock_path, errno), where));
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Wrap(PathError("stat", lock_path, errno), where));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kFailedPrecondition, where + ": not a regular file");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Wrap(PathError("flock", lock_path, errno), where));
  }
  // The lock goes with the descriptor when it closes.
  KESH_ASSIGN_OR_RETURN(Loaded loaded, LoadRaw(state_dir));
  KESH_TRY(change(loaded.selection));
  KESH_ASSIGN_OR_RETURN(std::string bytes, Encode(loaded.selection));
  if (bytes != loaded.bytes) KESH_TRY(WriteBytes(state_dir, bytes));
  return std::move(loaded.selection);
}

}  // namespace kesh::onboard
