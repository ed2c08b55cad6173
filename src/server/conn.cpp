#include "server/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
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

Status Conn::WriteAll(std::span<const std::string_view> pieces, Duration slice, Duration window) {
  using Steady = std::chrono::steady_clock;
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  // A line bigger than the socket's send buffer would go out a buffer at a
  // time, each refill waiting for the reader to drain and wake the writer:
  // the buffer is raised to hold the line (within the system's bound) so one
  // send hands it all over. The bytes are the same either way. At most
  // 1 MiB: a reader that stops reading then holds little of the kernel's
  // memory, and a bigger line goes out in steps as before.
  constexpr size_t kMostBuffer = 1 << 20;
  if (total > 64 * 1024 && sndbuf_ >= 0) {
    if (sndbuf_ == 0) {
      socklen_t len = sizeof(sndbuf_);
      if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf_, &len) != 0) sndbuf_ = -1;
    }
    // The kernel reports twice the size it was given (its bookkeeping share).
    if (sndbuf_ > 0 && static_cast<size_t>(sndbuf_) / 2 < total) {
      const int want = static_cast<int>(std::min(total + total / 4, kMostBuffer));
      (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
      socklen_t len = sizeof(sndbuf_);
      if (::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf_, &len) != 0) sndbuf_ = -1;
    }
  }
  auto progress = Steady::now();
  size_t first = 0;  // the first piece not yet fully sent
  size_t off = 0;    // bytes of pieces[first] sent
  constexpr size_t kMostPieces = 64;
  iovec iov[kMostPieces];
  for (;;) {
    while (first < pieces.size() && off == pieces[first].size()) {
      ++first;
      off = 0;
    }
    if (first == pieces.size()) return Ok();
    size_t n_iov = 0;
    for (size_t i = first; i < pieces.size() && n_iov < kMostPieces; ++i) {
      const size_t skip = i == first ? off : 0;
      if (pieces[i].size() == skip) continue;
      iov[n_iov].iov_base = const_cast<char*>(pieces[i].data() + skip);
      iov[n_iov].iov_len = pieces[i].size() - skip;
      ++n_iov;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        const size_t room = pieces[first].size() - off;
        if (left < room) {
          off += left;
          left = 0;
        } else {
          left -= room;
          ++first;
          off = 0;
        }
      }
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
}

}  // namespace kesh::server
