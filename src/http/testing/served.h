#pragma once
// A Server on 127.0.0.1 (a free port) serving on a thread of its own for as
// long as the object lives; for tests of HTTP clients and handlers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"

namespace kesh::testing {

class Served {
 public:
  explicit Served(http::Handler handler, http::ServerOptions options = {}) {
    auto s = http::Server::Listen("127.0.0.1:0", std::move(handler), options);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    if (!server_) return;
    (void)server_->Shutdown(5 * kSecond);
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  http::Server& server() { return *server_; }
  // "http://127.0.0.1:<port>" followed by target.
  std::string url(std::string_view target = "") const {
    return "http://" + server_->addr() + std::string(target);
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Serves handler from a forked process of its own until it is killed, so
// that only the test's side counts in the test's memory: the child's pid
// and its address ("http://127.0.0.1:<port>"), or -1 and "" when it could
// not start. handler runs in the child, on the child's copy of what it
// refers to.
inline std::pair<pid_t, std::string> ServeApart(http::Handler handler) {
  int ready[2];
  if (::pipe(ready) != 0) return {-1, ""};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    Served served(std::move(handler));
    const std::string url = served.url();
    (void)!::write(ready[1], url.data(), url.size());
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char buf[128];
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  return {pid, n > 0 ? std::string(buf, static_cast<size_t>(n)) : ""};
}

// A TCP socket listening on 127.0.0.1 at a free port, and that port: for
// tests that play a peer by hand. fd is -1 when none could be made.
struct Listening {
  int fd = -1;
  int port = 0;
};
inline Listening ListenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  return {fd, ntohs(sa.sin_port)};
}

// A TCP connection to 127.0.0.1:port whose reads and writes give up after
// timeout_s seconds; -1 when it cannot connect.
inline int DialLoopback(int port, int timeout_s = 5) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends first and then what more() gives, a piece at a time, on a new
// connection to 127.0.0.1:port until the peer stops taking it (it closed,
// or answered and closed) or `most` bytes went; then reads the answer.
// Gives the bytes sent and the answer.
inline std::pair<size_t, std::string> FloodUntilRefused(int port, std::string_view first,
                                                        const std::function<std::string()>& more, size_t most) {
  const int fd = DialLoopback(port, 10);
  if (fd < 0) return {0, ""};
  size_t sent = 0;
  std::string piece(first);
  while (sent < most) {
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    piece = more();
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {sent, out};
}

}  // namespace kesh::testing
