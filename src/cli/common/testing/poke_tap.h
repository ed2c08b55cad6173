#pragma once
// A Unix socket standing in front of the daemon's: each connection is
// passed through both ways, and the poke lines callers send are counted, so
// a test can tell how many times a tool server woke the daemon.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "poke/poke.h"

namespace kesh::cli::testing_work {

class PokeTap {
 public:
  // Listens at path and passes each connection on to upstream.
  PokeTap(std::string path, std::string upstream) : path_(std::move(path)), upstream_(std::move(upstream)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = tapAddr(path_);
    ::unlink(path_.c_str());
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0) {
      ADD_FAILURE() << "tap at " << path_ << ": " << std::strerror(errno);
      return;
    }
    accepter_ = std::thread([this] { tapAccept(); });
  }
  PokeTap(const PokeTap&) = delete;
  PokeTap& operator=(const PokeTap&) = delete;
  ~PokeTap() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    std::vector<std::thread> pipes;
    {
      std::lock_guard lock(mu_);
      pipes.swap(pipes_);
    }
    for (std::thread& t : pipes) t.join();
    if (listen_ >= 0) ::close(listen_);
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  int pokes() const { return pokes_.load(); }

  // Waits (at most `within`) for the count to reach n, then says whether it
  // is exactly n: a call that should not have poked shows as one too many.
  bool WaitPokes(int n, Duration within = 10 * kSecond) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(within.count());
    while (pokes_.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pokes_.load() == n;
  }

 private:
  static sockaddr_un tapAddr(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, p.data(), std::min(p.size(), sizeof a.sun_path - 1));
    return a;
  }

  void tapAccept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      std::lock_guard lock(mu_);
      pipes_.emplace_back([this, in] { tapPipe(in); });
    }
  }

  // One connection: bytes both ways until either side closes.
  void tapPipe(int in) {
    const int out = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = tapAddr(upstream_);
    const bool up = out >= 0 && ::connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    std::string line;
    char buf[65536];
    pollfd fds[2] = {{in, POLLIN, 0}, {up ? out : -1, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 0) tapCount(line, std::string_view(buf, static_cast<size_t>(n)));
        const int to = i == 0 ? out : in;
        if (to >= 0 && (i == 1 || up)) (void)::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (closed) break;
    }
    ::close(in);
    if (out >= 0) ::close(out);
  }

  void tapCount(std::string& line, std::string_view bytes) {
    line.append(bytes);
    size_t nl;
    while ((nl = line.find('\n')) != std::string::npos) {
      if (line.compare(0, nl + 1, poke::kPokeLine) == 0) ++pokes_;
      line.erase(0, nl + 1);
    }
  }

  std::string path_, upstream_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> pokes_{0};
  std::mutex mu_;
  std::vector<std::thread> pipes_;
  std::thread accepter_;
};

}  // namespace kesh::cli::testing_work
