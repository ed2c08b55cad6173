/*
 * Reads in chunks and passes on each line once its newline is found, straight from the buffer when
 * it lies in one chunk, otherwise joined in carry.
 */
#include "claudetx/internal/lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "txread/edges.h"

namespace kesh::claudetx::internal {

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
        // The view lasts only for this call: carry is cleared next, and buf is overwritten by
        // later reads.
        fn(carry);
        carry.clear();
      }
      p = after;
    }
  }
  // Input ending in a newline leaves carry empty, so no extra empty line is reported.
  if (!carry.empty()) fn(carry);
  return Ok();
}

}  // namespace kesh::claudetx::internal
