#include "testing/socket_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace kesh::testing {
namespace {

// A listening socket and the one connection accepted on it.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ok_ = listen_ >= 0 &&
          ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listen_, 1) == 0;
  }
  ~Peer() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return ok_; }
  bool Accept() {
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Hang() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  bool ok_ = false;
};

TEST(SocketClient, LinesComeWholeHoweverTheirBytesArrive) {
  TempDir dir;
  const std::string path = dir.Sub("s");
  Peer peer(path);
  ASSERT_TRUE(peer.ok());
  auto c = SocketClient::Connect(path);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(peer.Accept());

  // Two lines in one write, then a line begun in one write and ended in the
  // next together with two more, the first of them empty and shorter than
  // the fragment looked at before.
  ASSERT_TRUE(peer.Write("a\nbbbb"));
  EXPECT_EQ(c->ReadLine(2 * kSecond), "a");
  EXPECT_EQ(c->ReadLine(50 * kMillisecond), std::nullopt);
  ASSERT_TRUE(peer.Write("c\n\nd\n"));
  EXPECT_EQ(c->ReadLine(2 * kSecond), "bbbbc");
  EXPECT_EQ(c->ReadLine(2 * kSecond), "");
  EXPECT_EQ(c->ReadLine(2 * kSecond), "d");

  // A line far longer than one read, written in small pieces.
  std::string big(300 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = 'y';
  std::thread writer([&] {
    for (size_t i = 0; i < big.size(); i += 4096)
      (void)peer.Write(std::string_view(big).substr(i, 4096));
    (void)peer.Write("\ntail\n");
  });
  EXPECT_EQ(c->ReadLine(10 * kSecond), big);
  EXPECT_EQ(c->ReadLine(2 * kSecond), "tail");
  writer.join();

  // A fragment the peer never ends is not a line.
  ASSERT_TRUE(peer.Write("half"));
  peer.Hang();
  EXPECT_EQ(c->ReadLine(2 * kSecond), std::nullopt);
  EXPECT_TRUE(c->eof());
}

}  // namespace
}  // namespace kesh::testing
