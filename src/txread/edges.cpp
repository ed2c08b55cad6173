#include "txread/edges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kesh::txread {

ssize_t ReadSome(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

std::string ReadAt(int fd, int64_t offset, size_t n) {
  std::string buf;
  // Not cleared first: a file shorter than n leaves the rest untouched.
  buf.resize_and_overwrite(n, [&](char* p, size_t cap) {
    size_t got = 0;
    while (got < cap) {
      const ssize_t r = ::pread(fd, p + got, cap - got, offset + static_cast<int64_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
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

}  // namespace kesh::txread
