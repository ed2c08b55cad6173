#include "server/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.h"

namespace kesh::server {

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Shutdown() {
  if (!shut_.exchange(true, std::memory_order_acq_rel)) ::shutdown(fd_, SHUT_RDWR);
}

Status Conn::WriteAll(std::string_view bytes, Duration slice, Duration window) {
  using Steady = std::chrono::steady_clock;
  auto progress = Steady::now();
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      progress = Steady::now();
      continue;
    }
    int err = n < 0 ? errno : EPIPE;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return Fail(Code::kIoError, "write: " + ErrnoText(err));
    }
    if (Steady::now() - progress >= window) {
      return Fail(Code::kDeadlineExceeded,
                  "no byte accepted for " + FormatDuration(window) + " — the client is not reading");
    }
    // Wait for room, one slice at a time, so a dead reader is noticed
    // within the window.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(slice);
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, wait.count())));
    if (r < 0 && errno != EINTR) return Fail(Code::kIoError, "write: " + ErrnoText(errno));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
      return Fail(Code::kIoError, "write: " + ErrnoText(EPIPE));
    }
  }
  return Ok();
}

}  // namespace kesh::server
