#include "claudetx/internal/lines.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/files.h"
#include "txread/edges.h"

namespace kesh::claudetx::internal {

Status ScanLines(int fd, const std::string& path, size_t initial, size_t max_line,
                 const std::function<bool(std::string_view)>& fn) {
  // Left uninitialised: a search that stops early (or a file that ends
  // soon) touches only the bytes it reads, not the whole first buffer.
  size_t cap = initial;
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t start = 0, end = 0;
  bool eof = false;
  for (;;) {
    if (start < end) {
      const char* p = buf.get() + start;
      const void* nl = std::memchr(p, '\n', end - start);
      if (nl != nullptr || eof) {
        size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - p) : end - start;
        start += nl != nullptr ? n + 1 : n;
        if (n > 0 && p[n - 1] == '\r') --n;
        if (!fn(std::string_view(p, n))) return Ok();
        continue;
      }
    }
    if (eof) return Ok();
    if (start > 0) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == cap) {
      if (cap >= max_line) return Fail(Code::kInvalidArgument, std::string(kTokenTooLong));
      const size_t grown = std::min(cap * 2, max_line);
      std::unique_ptr<char[]> next(new char[grown]);
      std::memcpy(next.get(), buf.get(), end);
      buf = std::move(next);
      cap = grown;
    }
    const ssize_t n = txread::ReadSome(fd, buf.get() + end, cap - end);
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) {
      eof = true;
    } else {
      end += static_cast<size_t>(n);
    }
  }
}

Status ReadLines(int fd, const std::string& path, size_t buffer,
                 const std::function<void(std::string_view)>& fn) {
  std::vector<char> buf(buffer);
  std::string carry;  // a line longer than the buffer, gathered
  for (;;) {
    const ssize_t n = txread::ReadSome(fd, buf.data(), buf.size());
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) break;
    const char* p = buf.data();
    const char* const e = p + n;
    while (p < e) {
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(e - p));
      if (nl == nullptr) {
        carry.append(p, e);
        break;
      }
      const char* after = static_cast<const char*>(nl) + 1;
      if (carry.empty()) {
        fn(std::string_view(p, static_cast<size_t>(after - p)));
      } else {
        carry.append(p, after);
        fn(carry);
        carry.clear();
      }
      p = after;
    }
  }
  if (!carry.empty()) fn(carry);
  return Ok();
}

}  // namespace kesh::claudetx::internal
