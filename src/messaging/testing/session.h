/*
 * Plays both roles of a session in the tests: FakeSession receives what is sent to it, and
 * AnswerReceipt sends a receipt back. A background thread serves one connection at a time and adds
 * its bytes to a list, while the test's thread waits on that list through Received. The mutex
 * guards the list, and an atomic flag ends the thread.
 */
#pragma once
// A stand-in for a Claude Code session's messaging socket in the messaging
// tests: it binds <dir>/<pid>.sock, accepts connections and keeps what each
// one wrote until it closed. Test code only.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_read.h"

namespace kesh::messaging::testing {

// The serving thread holds a pointer to this object, which is why copying is ruled out.
class FakeSession {
 public:
  explicit FakeSession(const std::string& dir, int pid = 4242)
      : socket_(dir + "/" + std::to_string(pid) + ".sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.data(), socket_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0)
      throw std::runtime_error("fake session: cannot listen on " + socket_);
    // Started last, when the socket is already listening, so a test can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the socket is closed because Serve still polls it. An idle thread
  // sees the flag within about 20 ms; one in the middle of a connection first waits for it to
  // close or fall silent.
  ~FakeSession() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(socket_.c_str());
  }
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  const std::string& socket() const { return socket_; }

  // What the n-th connection wrote, once it closed; none within the wait.
  std::optional<std::string> Received(size_t n = 0,
                                      std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Waits until the list is longer than n, so n = 0 is the first connection. The result is
    // copied out under the lock.
    if (!cv_.wait_for(lock, wait, [&] { return got_.size() > n; })) return std::nullopt;
    return got_[n];
  }
  // Counts connections already finished, not one still being read.
  size_t Connections() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout brings the loop back to the stop flag; a blocking accept would keep the
      // destructor waiting.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string bytes;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // A connection silent for 5 seconds is given up and what it wrote so far is kept, so a
        // client that never closes cannot hold the thread for good.
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(bytes));
      }
      cv_.notify_all();
    }
  }

  std::string socket_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Plays the session's runtime: reads the reply address from the frame and
// writes a receipt line there.
inline void AnswerReceipt(const std::string& frame_line, const std::string& receipt_line) {
  Result<json::Document> doc = json::Document::Parse(frame_line);
  ASSERT_TRUE(doc);
  std::string from(doc->root().Get("from").String().value_or(""));
  ASSERT_TRUE(from.starts_with("uds:")) << from;
  // Drops the 4 characters of "uds:", leaving the socket path.
  std::string path = from.substr(4);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0) << path;
  // With MSG_NOSIGNAL a peer that has closed shows up as a failed send instead of a SIGPIPE that
  // would end the test process.
  ASSERT_EQ(::send(fd, receipt_line.data(), receipt_line.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(receipt_line.size()));
  ::close(fd);
}

}  // namespace kesh::messaging::testing
