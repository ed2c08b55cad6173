#include "testing/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.h"

namespace kesh::testing {

Result<SocketClient> SocketClient::Connect(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return Fail(Code::kInvalidArgument, "dial " + path + ": path too long");
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Code::kIoError, "dial " + path + ": " + ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Code::kUnavailable, "dial " + path + ": " + ErrnoText(err));
  }
  return SocketClient(fd);
}

SocketClient::SocketClient(SocketClient&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), scanned_(o.scanned_), eof_(o.eof_) {
  o.fd_ = -1;
}

SocketClient& SocketClient::operator=(SocketClient&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    scanned_ = o.scanned_;
    eof_ = o.eof_;
    o.fd_ = -1;
  }
  return *this;
}

SocketClient::~SocketClient() { Close(); }

void SocketClient::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool SocketClient::Send(std::string_view line) {
  if (!line.empty() && line.back() == '\n') return SendRaw(line);
  std::string with(line);
  with.push_back('\n');
  return SendRaw(with);
}

bool SocketClient::SendRaw(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> SocketClient::ReadLine(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t lf = buf_.find('\n', scanned_); lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      scanned_ = 0;
      return line;
    }
    // A long line comes in many reads: each looks only at the bytes new.
    scanned_ = buf_.size();
    if (eof_ || fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

bool SocketClient::WaitClosed(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    if (!ReadLine(std::chrono::duration_cast<Duration>(left))) continue;
  }
  return true;
}

}  // namespace kesh::testing
