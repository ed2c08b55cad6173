#include "codextx/internal/read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace kesh::codextx::internal {
namespace {

constexpr size_t kLineBuffer = size_t{1} << 20;

ssize_t ReadRetrying(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::string ReadAt(int fd, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

std::string ReadTail(int fd, size_t n, bool* from_start) {
  *from_start = true;
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return "";
  const int64_t size = sb.st_size;
  const int64_t start = size > static_cast<int64_t>(n) ? size - static_cast<int64_t>(n) : 0;
  *from_start = start == 0;
  return ReadAt(fd, start, n);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

Status EachLine(int fd, const std::string& path,
                const std::function<void(std::string_view)>& fn) {
  std::vector<char> buf(kLineBuffer);
  size_t start = 0, filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      if (start > 0) {
        std::memmove(buf.data(), buf.data() + start, filled - start);
        filled -= start;
        start = 0;
      } else {
        buf.resize(buf.size() * 2);  // one line longer than the buffer
      }
    }
    const ssize_t n = ReadRetrying(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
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
