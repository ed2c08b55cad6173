/*
 * Checks a Unix socket path's length and dials it with a bounded wait, reporting failure as an
 * errno value instead of throwing.
 */
#include "server/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace kesh::server {

Status CheckSocketPath(const std::string& path) {
  if (path.empty()) return Fail(Code::kInvalidArgument, "server: the socket path is empty");
  if (path.size() > kMaxSocketPath) {
    return Fail(Code::kInvalidArgument,
                fmt::format("server: the socket path {} is {} bytes, and a Unix socket path "
                            "holds at most {}; point KESH_SOCKET or KESH_STATE_DIR at a "
                            "shorter folder",
                            path, path.size(), kMaxSocketPath));
  }
  return Ok();
}

Dialed DialUnix(const std::string& path, Duration timeout) {
  if (path.size() > kMaxSocketPath) return Dialed{-1, ENAMETOOLONG};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most kMaxSocketPath bytes are copied into the zeroed array, so the byte after the path
  // stays NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking, so a full backlog returns EAGAIN at once instead of holding connect past the
  // time-out.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Dialed{-1, errno};
  // A Unix stream connect never goes "in progress": it succeeds, is refused,
  // or says EAGAIN while the listener's backlog is full. Retry that last one
  // until the time-out.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    // Saved before close, which may overwrite errno.
    int err = errno;
    if (err == EINTR) continue;
    // The deadline is read only after a failed attempt, so a zero time-out still tries once. With
    // 12 ms, tries fall near 0, 5, 10 and 15 ms, and the last gives ETIMEDOUT.
    if (err != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Dialed{-1, err == EAGAIN ? ETIMEDOUT : err};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only the dial needed non-blocking mode; the caller's reads and writes should block.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Dialed{fd, 0};
}

}  // namespace kesh::server
