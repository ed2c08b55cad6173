// The HTTP client's reading of an answer: whatever a peer sends back to a
// request (status line, header lines, a sized, chunked or unsized body),
// read with the client's bounds and a small reply cap, from a peer on
// loopback that answers with the input and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"

namespace {

using namespace kesh;

// Answers each connection with the answer set before it connected.
struct Peer {
  int fd = -1;
  int port = 0;
  std::mutex mu;
  std::string answer;  // guarded by mu
  std::thread thread;

  void Serve() {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard<std::mutex> lock(mu);
        out = answer;
      }
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
};

Peer* makePeer() {
  auto* p = new Peer;
  p->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(p->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(p->fd, 16) != 0) {
    std::fprintf(stderr, "http_reply fuzz: cannot listen\n");
    std::abort();
  }
  socklen_t len = sizeof sa;
  ::getsockname(p->fd, reinterpret_cast<sockaddr*>(&sa), &len);
  p->port = ntohs(sa.sin_port);
  p->thread = std::thread([p] { p->Serve(); });
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Peer* peer = makePeer();
  {
    std::lock_guard<std::mutex> lock(peer->mu);
    peer->answer.assign(reinterpret_cast<const char*>(data), size);
  }
  http::ClientRequest r;
  r.method = size > 0 && data[0] == 'H' && size > 1 && data[1] == 'E' ? "HEAD" : "POST";
  r.url = "http://127.0.0.1:" + std::to_string(peer->port) + "/v1/x?y=1";
  r.headers = {{"Authorization", "Bearer ksh_fuzz"}, {"Content-Type", "application/json"}};
  r.body = "{}";
  r.timeout = 5 * kSecond;
  r.max_reply = 16 * 1024;
  Result<http::ClientReply> reply = http::Exchange(Context::Background(), r);
  if (reply && reply->body.size() > r.max_reply) std::abort();
  return 0;
}
