#pragma once
// A small client of the daemon's Unix socket for tests: connect, send a
// line, read a line with a time-out, tell a closed connection. Owned by one
// thread.
//
//   auto c = testing::SocketClient::Connect(path);
//   ASSERT_TRUE(c) << c.error().text();
//   c->Send(R"({"type":"ping"})");
//   std::optional<std::string> line = c->ReadLine(2 * kSecond);

#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace kesh::testing {

class SocketClient {
 public:
  // Errors: "dial <path>: <errno text>".
  [[nodiscard]] static Result<SocketClient> Connect(const std::string& path);

  SocketClient(SocketClient&& o) noexcept;
  SocketClient& operator=(SocketClient&& o) noexcept;
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;
  ~SocketClient();

  // Writes the line and a line feed (unless it already ends with one).
  // False when the write failed.
  bool Send(std::string_view line);
  // Writes the bytes as they are.
  bool SendRaw(std::string_view bytes);
  // The next line without its line feed; nullopt when none came within the
  // time-out or the peer closed (then eof() is true).
  std::optional<std::string> ReadLine(Duration timeout);
  // True when the peer closes the connection within the time-out; lines
  // that arrive meanwhile are discarded.
  bool WaitClosed(Duration timeout);
  bool eof() const { return eof_; }
  // Closes the connection (also done on destruction).
  void Close();
  int fd() const { return fd_; }

 private:
  explicit SocketClient(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
};

}  // namespace kesh::testing
