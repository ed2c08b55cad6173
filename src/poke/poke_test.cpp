#include "poke/poke.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "testing/temp_dir.h"

namespace kesh::poke {
namespace {

using kesh::testing::TempDir;
using Clock = std::chrono::steady_clock;

sockaddr_un Addr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

int Listen(const std::string& path, int backlog) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = Addr(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, backlog) != 0)
    ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
  return fd;
}

// Everything the accepted peer wrote until it closed.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Duration Elapsed(Clock::time_point since) {
  return std::chrono::duration_cast<Duration>(Clock::now() - since);
}

TEST(Poke, WritesTheOneLineAndCloses) {
  TempDir t;
  const std::string path = t.Sub("kesh.sock");
  int l = Listen(path, 4);
  Poke(path);
  int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);
  EXPECT_EQ(ReadAll(c), "{\"type\":\"poke\"}\n");
  EXPECT_EQ(kPokeLine.size(), 16u);
  ::close(c);
  ::close(l);
}

TEST(Poke, NoDaemonReturnsAtOnce) {
  TempDir t;
  // A stale socket file whose listener is gone refuses; a missing one is not
  // there; a path too long for a socket is not tried.
  const std::string stale = t.Sub("stale.sock");
  ::close(Listen(stale, 1));
  for (const std::string& path : {stale, t.Sub("missing.sock"), t.Sub(std::string(200, 'x')),
                                  std::string()}) {
    SCOPED_TRACE(path);
    auto start = Clock::now();
    Poke(path);
    EXPECT_LT(Elapsed(start), 50 * kMillisecond);
  }
}

TEST(Poke, FullBacklogCostsAtMostTheLimit) {
  TempDir t;
  const std::string path = t.Sub("busy.sock");
  int l = Listen(path, 0);
  // Fill the backlog of a listener that never accepts.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a = Addr(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
  }
  ASSERT_LT(held.size(), 64u) << "the backlog never filled";
  auto start = Clock::now();
  Poke(path, 100 * kMillisecond);
  Duration took = Elapsed(start);
  EXPECT_GE(took, 90 * kMillisecond);
  EXPECT_LT(took, 600 * kMillisecond);
  for (int fd : held) ::close(fd);
  ::close(l);
}

}  // namespace
}  // namespace kesh::poke
