#include "txpoll/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/memory/heap_ahead.h"
#include "base/scope_exit.h"

namespace kesh::txpoll {
namespace {

void ResetDerived(txindex::FileState& e) {
  e.Offset = 0;
  e.Samples.clear();
  e.SeenIDs.clear();
  e.LastModel.clear();
  e.Unparsed = 0;
  e.Recap.clear();
  e.RecapAt = Time{};
  e.RecapSession.clear();
  e.AITitle.clear();
  e.AITitleSession.clear();
}

// The read buffer of this thread: reads are frequent and mostly small, so
// the buffer is kept rather than allocated (and faulted in) for each one.
// Its allocation reaches kLinePadding bytes past its size, so every line in
// it is followed by that many allocated bytes.
std::vector<char>& Buffer(size_t size) {
  thread_local std::vector<char> buf;
  if (buf.size() != size) {
    std::vector<char> fresh;
    fresh.reserve(size + kLinePadding);
    // A thread's first buffer is fresh memory: its pages are filled in one
    // call, not a fault each as the buffer is first cleared.
    FaultInBlock(fresh.data(), size + kLinePadding);
    fresh.resize(size);
    buf.swap(fresh);
  }
  return buf;
}

thread_local uint64_t serial = 0;

}  // namespace

uint64_t ReadSerial() { return serial; }

ReadResult Read(txindex::FileState& entry, const LineHandler& on_line,
                const ReadOptions& options) {
  const std::string& path = entry.Path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ++serial;
    return {false, Fail(PathError("stat", path, errno))};
  }
  return ReadOpened(entry, -1, st, on_line, options);
}

ReadResult ReadOpened(txindex::FileState& entry, int opened, const struct stat& st,
                      const LineHandler& on_line, const ReadOptions& options) {
  ++serial;
  ScopeExit close_opened([&opened] {
    if (opened >= 0) ::close(opened);
  });
  const std::string& path = entry.Path;
  if (!S_ISREG(st.st_mode)) {
    return {false, Fail(Code::kInvalidArgument, "read " + path + ": not a regular file")};
  }
  const auto ino = static_cast<uint64_t>(st.st_ino);
  const auto size = static_cast<int64_t>(st.st_size);
  if ((entry.Inode != 0 && entry.Inode != ino) || entry.Offset > size) ResetDerived(entry);
  entry.Inode = ino;
  entry.ModTime = FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (size == entry.Offset) {
    entry.Size = size;
    return {false, Ok()};
  }

  const int fd = opened >= 0 ? opened : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {false, Fail(PathError("open", path, errno))};
  opened = -1;
  ScopeExit close_fd([fd] { ::close(fd); });
  // A descriptor just opened is at byte 0 already.
  if (entry.Offset != 0 && ::lseek(fd, entry.Offset, SEEK_SET) < 0) {
    return {false, Fail(PathError("seek", path, errno))};
  }

  const size_t base = options.buffer > 0 ? options.buffer : kReadBuffer;
  std::vector<char>& buf = Buffer(base);
  // A line longer than the buffer grows it for this read only.
  ScopeExit restore([&] {
    if (buf.size() != base) {
      if (options.before_move) options.before_move();
      Buffer(base);
    }
  });
  size_t start = 0;   // first byte not yet consumed
  size_t filled = 0;  // bytes in the buffer
  int64_t consumed = 0;
  bool whole = options.keep_whole && entry.Offset == 0;  // the buffer holds every byte read
  for (;;) {
    if (filled == buf.size()) {
      whole = false;
      if (options.before_move) options.before_move();
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, filled - start);
        filled -= start;
        start = 0;
      } else {
        buf.reserve(buf.size() * 2 + kLinePadding);
        buf.resize(buf.size() * 2);
      }
    }
    const ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {consumed > 0, Fail(PathError("read", path, errno))};
    }
    if (n == 0) break;
    size_t scan = filled;
    filled += static_cast<size_t>(n);
    while (scan < filled) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + scan, '\n', filled - scan));
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(nl - buf.data());
      size_t len = end - start;
      if (len > 0 && buf[end - 1] == '\r') --len;
      if (len > 0) on_line(std::string_view(buf.data() + start, len));
      consumed += static_cast<int64_t>(end + 1 - start);
      start = end + 1;
      scan = start;
    }
  }
  entry.Offset += consumed;
  entry.Size = size;
  ReadResult out{consumed > 0, Ok(), {}};
  if (whole) out.whole = std::string_view(buf.data(), filled);
  return out;
}

bool Fresh(const txindex::FileState* entry, uint64_t ino, int64_t size, Time mod) {
  return entry != nullptr && !entry->Path.empty() && entry->Inode != 0 &&
         entry->Size == entry->Offset && entry->Inode == ino && entry->Size == size &&
         entry->ModTime == mod;
}

}  // namespace kesh::txpoll
