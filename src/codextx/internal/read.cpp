/*
 * Reads an open file in large pieces and hands out its lines as views into one reused buffer. The
 * bytes between start and filled are an unfinished line waiting for the next read. A view holds
 * only during the callback, because the buffer is later moved or resized.
 */
#include "codextx/internal/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace kesh::codextx::internal {
namespace {

constexpr size_t kLineBuffer = size_t{1} << 20;

}  // namespace

Status EachLine(int fd, const std::string& path,
                const std::function<void(std::string_view)>& fn) {
  std::vector<char> buf(kLineBuffer);
  size_t start = 0, filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // Moving the unfinished line to the front makes room; if it already starts there, the buffer
      // doubles, from 1 MiB to 2 MiB and so on.
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, filled - start);
        filled -= start;
        start = 0;
      } else {
        buf.resize(buf.size() * 2);  // one line longer than the buffer
      }
    }
    const ssize_t n = txread::ReadSome(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    // Earlier bytes are known to hold no newline, so only the new ones are searched.
    size_t scan = filled;
    filled += static_cast<size_t>(n);
    while (scan < filled) {
      const void* nl = std::memchr(buf.data() + scan, '\n', filled - scan);
      if (nl == nullptr) break;
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      fn(std::string_view(buf.data() + start, end - start));
      start = end + 1;
      scan = start;
    }
  }
  if (start < filled) fn(std::string_view(buf.data() + start, filled - start));
  return Ok();
}

}  // namespace kesh::codextx::internal
