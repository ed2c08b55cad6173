#pragma once
// A daemon stand-in for the verb tests that read the daemon: a real Unix
// socket that takes one connection, reads the request line, sends its
// lines, then ends as told.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::cli::e2e {

namespace standin {

// A listening Unix socket at path.
inline int Listen(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

// All of s, or false once the peer has gone.
inline bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request line, line feed included.
inline std::string ReadLine(int fd) {
  std::string req;
  char c;
  while (::read(fd, &c, 1) == 1) {
    req.push_back(c);
    if (c == '\n') break;
  }
  return req;
}

}  // namespace standin

// A daemon stand-in on a real Unix socket: takes one connection, reads the
// request line, sends its lines, then ends as told. Lines are sent as given
// (a line without a line feed stays a fragment).
class StandInDaemon {
 public:
  enum class End { kHold, kClose, kHeartbeat };

  StandInDaemon(std::vector<std::string> lines, End end)
      : path_(dir_.path() + "/kesh.sock"), lines_(std::move(lines)), end_(end) {
    listen_ = standin::Listen(path_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  const std::string& path() const { return path_; }
  // The request line as read, line feed included.
  std::string request() {
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  void Serve() {
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    const std::string req = standin::ReadLine(fd);
    char c;
    {
      std::lock_guard<std::mutex> l(mu_);
      request_ = req;
    }
    for (const std::string& line : lines_) standin::SendAll(fd, line);
    switch (end_) {
      case End::kClose:
        break;
      case End::kHold: {
        // Until the client goes.
        while (::read(fd, &c, 1) > 0 && !stop_) {
        }
        break;
      }
      case End::kHeartbeat:
        while (!stop_ && standin::SendAll(fd, R"({"type":"heartbeat"})" "\n")) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;
    }
    ::close(fd);
  }

  kesh::testing::TempDir dir_;
  std::string path_;
  std::vector<std::string> lines_;
  End end_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// A stand-in that answers every connection, each on its own thread: the
// lines for a connection are those answer gives for its request line (line
// feed included). Each connection is held open until its client goes or the
// stand-in ends.
class StandInDaemonByRequest {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& request)>;

  explicit StandInDaemonByRequest(Answer answer)
      : path_(dir_.path() + "/kesh.sock"), answer_(std::move(answer)) {
    listen_ = standin::Listen(path_, 8);
    thread_ = std::thread([this] { Accept(); });
  }
  ~StandInDaemonByRequest() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : served_) t.join();
    ::close(listen_);
  }
  const std::string& path() const { return path_; }
  // Every request line read so far, in the order read.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (!stop_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        fds_.push_back(fd);
      }
      served_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    const std::string req = standin::ReadLine(fd);
    char c;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
    }
    for (const std::string& line : answer_(req)) {
      if (!standin::SendAll(fd, line)) break;
    }
    while (::read(fd, &c, 1) > 0 && !stop_) {
    }
    // Closed under the lock, so the destructor never shuts a reused number.
    std::lock_guard<std::mutex> l(mu_);
    std::erase(fds_, fd);
    ::close(fd);
  }

  kesh::testing::TempDir dir_;
  std::string path_;
  Answer answer_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
  std::thread thread_;
  std::vector<std::thread> served_;  // touched by the accepting thread, then joined
};

}  // namespace kesh::cli::e2e
