/*
 * Relays loopback connections, one thread each, and can withhold the reply of one chosen request.
 * The accept loop hands each client to a relay thread, which reads one request, logs its method
 * and path, sends it upstream and buffers the reply until the service closes. The route to drop,
 * the log and the thread list are shared under one mutex.
 */
#include "teamsvc/testing/drop_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/testing/served.h"

namespace kesh::teamsvc::testing {
namespace {

bool sendWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One whole request: its header, then as many bytes as it declares.
std::string readRequest(int fd) {
  std::string got;
  char buf[8192];
  size_t end = std::string::npos;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  // Both spellings are 16 characters long, which is the offset to the digits. A match past the
  // header's end is body text and does not count; with no match the length stays 0.
  for (const char* name : {"Content-Length: ", "content-length: "})
    if (const size_t at = got.find(name); at != std::string::npos && at < end)
      length = std::stoul(got.substr(at + 16));
  while (got.size() < end + 4 + length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Everything the peer sends until it closes.
std::string readAll(int fd) {
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// The thread starts last, once the ports and the listening socket are set, since it reads them
// without a lock. Its raw pointer stays good when the unique_ptr moves.
Result<std::unique_ptr<DropProxy>> DropProxy::Start(const std::string& upstream) {
  std::unique_ptr<DropProxy> p(new DropProxy());
  const size_t colon = upstream.rfind(':');
  p->upstream_port_ = std::stoi(upstream.substr(colon + 1));
  const kesh::testing::Listening l = kesh::testing::ListenLoopback();
  if (l.fd < 0) return Fail(Code::kUnavailable, "drop proxy: no loopback port");
  p->listen_fd_ = l.fd;
  p->port_ = l.port;
  p->acceptor_ = std::thread([self = p.get()] { self->accept(); });
  return p;
}

DropProxy::~DropProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // With the acceptor joined, no relay can be added after the swap. The relays are joined outside
  // the lock because each takes mu_ itself.
  acceptor_.join();
  std::vector<std::thread> relays;
  {
    kesh::MutexLock lock(mu_);
    relays.swap(relays_);
  }
  for (std::thread& t : relays) t.join();
}

// Holds one route at a time: a second call before a match replaces the first, and an empty route
// disarms it.
void DropProxy::DropNext(std::string route, When when) {
  kesh::MutexLock lock(mu_);
  route_ = std::move(route);
  when_ = when;
}

std::vector<std::string> DropProxy::Seen() const {
  kesh::MutexLock lock(mu_);
  return seen_;
}

void DropProxy::accept() {
  for (;;) {
    const int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    kesh::MutexLock lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    relays_.emplace_back([this, c] { relay(c); });
  }
}

void DropProxy::relay(int client) {
  const std::string request = readRequest(client);
  const size_t line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  // "METHOD /path?query HTTP/1.1" to "METHOD /path".
  if (const size_t sp = line.rfind(' '); sp != std::string::npos) line.resize(sp);
  if (const size_t q = line.find('?'); q != std::string::npos) line.resize(q);
  bool drop = false;
  When when = When::kBeforeReply;
  {
    kesh::MutexLock lock(mu_);
    seen_.push_back(line);
    // The match and the clearing share one lock, so of two matching requests at once only one
    // loses its reply.
    if (!route_.empty() && line.find(route_) != std::string::npos) {
      drop = true;
      when = when_;
      route_.clear();
    }
  }
  const int up = kesh::testing::DialLoopback(upstream_port_, 30);
  if (up < 0) {
    ::close(client);
    return;
  }
  (void)sendWhole(up, request);
  if (drop && when == When::kBeforeReply) {
    // The client loses its connection now; the service is left to finish.
    ::close(client);
    ++dropped_;
    (void)readAll(up);
    ::close(up);
    return;
  }
  const std::string reply = readAll(up);
  ::close(up);
  if (drop) {
    ++dropped_;
  } else {
    (void)sendWhole(client, reply);
  }
  ::close(client);
}

}  // namespace kesh::teamsvc::testing
