/*
 * Turns a line sink into writes on a descriptor: the line and its line feed are joined in one
 * buffer first, so one write can carry both.
 */
#include "daemon/logf.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kesh::daemon {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Any other failure drops the rest of the line silently.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Logf MakeLogf(bool quiet, int fd) {
  if (quiet) return SilentLogf();
  return [fd](std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    WriteAll(fd, out);
  };
}

Logf SilentLogf() {
  return [](std::string_view) {};
}

}  // namespace kesh::daemon
