#pragma once
// One accepted socket connection: its descriptor and the bounded writes the
// output writer makes. Internal to the server.
//
// "Closing" a connection (Shutdown) shuts the socket down both ways, which
// wakes a reader blocked in read and a writer blocked in poll; the
// descriptor itself is closed only when the Conn is destroyed, once neither
// thread can use it, so a closed number is never reused under them.
// Shutdown and WriteAll may be called from different threads.

#include <atomic>
#include <span>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::server {

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // Shuts the socket down both ways; later calls do nothing.
  void Shutdown();
  bool shut() const { return shut_.load(std::memory_order_acquire); }

  // Writes every byte, each wait for the socket bounded by `slice`. Any
  // progress restarts the window; when no byte was accepted for `window`
  // the error is "no byte accepted for <window> — the client is not
  // reading". Other errors: "write: <errno text>".
  [[nodiscard]] Status WriteAll(std::string_view bytes, Duration slice, Duration window) {
    return WriteAll(std::span<const std::string_view>(&bytes, 1), slice, window);
  }
  // The same for the pieces of one line, in order, gathered into each send.
  [[nodiscard]] Status WriteAll(std::span<const std::string_view> pieces, Duration slice,
                                Duration window);

 private:
  const int fd_;
  std::atomic<bool> shut_{false};
  // The socket's send buffer as last read or raised; 0 until the first big
  // line. Touched only by the writer.
  int sndbuf_ = 0;
};

}  // namespace kesh::server
