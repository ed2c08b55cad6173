#include "daemon/pprof.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/thread.h"
#include "config/config.h"

namespace kesh::daemon {

namespace {

// A request head larger than this is refused; the endpoint's paths are short.
constexpr size_t kMaxRequestHead = 16 * 1024;
// How long a connected client may take to send its request.
constexpr int kReadTimeoutMs = 5000;

std::string ReadCmdline() {
  std::string raw;
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The arguments joined by NUL, as Go's cmdline page serves them: the
  // kernel's text without its final NUL.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

constexpr std::string_view kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline?debug=1\">cmdline</a>: the command line of this program<br>\n"
    "<br>\nprofile, symbol, trace and the named profiles: not available — ";

struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

std::string NoProfilerBody() { return fmt::format("{}.\n", kNoProfiler); }

// The pages: the index, the command line, and 501 for every other page
// under /debug/pprof/; anything else is not found.
Reply Route(std::string_view method, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kRoot = "/debug/pprof/";
  if (method != "GET" && method != "HEAD")
    return {405, "text/plain; charset=utf-8", "405 Method Not Allowed"};
  if (path == kRoot) {
    return {200, "text/html; charset=utf-8",
            fmt::format("{}{}.\n</body></html>\n", kIndex, kNoProfiler)};
  }
  if (path == "/debug/pprof/cmdline") return {200, "text/plain; charset=utf-8", ReadCmdline()};
  if (path.size() > kRoot.size() && path.starts_with(kRoot))
    return {501, "text/plain; charset=utf-8", NoProfilerBody()};
  return {404, "text/plain; charset=utf-8", "404 Not Found"};
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

void WriteAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one request head and answers it; every connection carries one
// request and is closed after the answer.
void Serve(int fd) {
  std::string head;
  char buf[2048];
  int status = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      status = 431;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  Reply reply;
  std::string_view method;
  if (status == 0) {
    // The request line: method, target, version, one space apart.
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
      reply = {400, "text/plain; charset=utf-8", "400 Bad Request"};
    } else {
      method = line.substr(0, sp1);
      reply = Route(method, line.substr(sp1 + 1, sp2 - sp1 - 1));
    }
  } else {
    reply = {status, "text/plain; charset=utf-8", std::string(ReasonPhrase(status))};
  }
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      reply.status, ReasonPhrase(reply.status), reply.content_type, reply.body.size());
  if (method != "HEAD") out += reply.body;
  WriteAllTo(fd, out);
}

class Endpoint final : public PprofEndpoint {
 public:
  ~Endpoint() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  const std::string& Addr() const override { return addr_; }

  Status Open(std::string_view address) {
    std::string host;
    std::string port_text;
    if (!address.empty() && address.front() == '[') {
      size_t end = address.find(']');
      if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':')
        return Fail(Code::kInvalidArgument, fmt::format("address {}: missing port", address));
      host = std::string(address.substr(1, end - 1));
      port_text = std::string(address.substr(end + 2));
    } else {
      size_t colon = address.rfind(':');
      if (colon == std::string_view::npos)
        return Fail(Code::kInvalidArgument, fmt::format("address {}: missing port", address));
      host = std::string(address.substr(0, colon));
      port_text = std::string(address.substr(colon + 1));
    }
    Result<int64_t> port = ParseInt(port_text, 10, 32);
    if (!port || *port < 0 || *port > 65535)
      return Fail(Code::kInvalidArgument, fmt::format("address {}: invalid port", address));
    if (host.empty()) host = "127.0.0.1";

    int bound = Listen(host, static_cast<int>(*port));
    if (bound < 0)
      return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot bind", address));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0)
      return Fail(Code::kInternal,
                  fmt::format("listen tcp {}: eventfd: {}", address, ErrnoText(errno)));
    addr_ = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, bound)
                                                : fmt::format("{}:{}", host, bound);
    Result<std::thread> t = StartThread("the profiling endpoint", [this] {
      try {
        Loop();
      } catch (const std::exception& e) {
        Log(fmt::format("pprof: endpoint stopped: {}", e.what()));
      } catch (...) {
        Log("pprof: endpoint stopped");
      }
    });
    if (!t) return Fail(Wrap(std::move(t).error(), fmt::format("listen tcp {}", address)));
    thread_ = std::move(*t);
    return {};
  }

 private:
  // Binds the first address the host resolves to that accepts the port, and
  // gives the port bound (-1 when none did). Only SO_REUSEADDR: SO_REUSEPORT
  // would let a second endpoint share a port that is in use.
  int Listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int bound = -1;
    for (addrinfo* ai = found; ai != nullptr && bound < 0; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) continue;
      int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      sockaddr_storage got{};
      socklen_t len = sizeof got;
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) {
        ::close(fd);
        continue;
      }
      listen_fd_ = fd;
      bound = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    }
    ::freeaddrinfo(found);
    return bound;
  }

  // Answers connections one at a time until the wake descriptor fires.
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string addr_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<PprofEndpoint>> StartPprof(std::string_view address) {
  if (address.empty()) return std::unique_ptr<PprofEndpoint>();
  auto ep = std::make_unique<Endpoint>();
  if (Status st = ep->Open(address); !st) return std::unexpected(st.error());
  return std::unique_ptr<PprofEndpoint>(std::move(ep));
}

std::unique_ptr<PprofEndpoint> StartPprofFromConfig(const config::Config& cfg, const LineSink& logf,
                                                    const LineSink& errf) {
  if (!cfg.PprofRefused.empty())
    LogTo(errf, fmt::format("kesh: KESH_PPROF={} is not on, off or a loopback address — no "
                            "profiling endpoint",
                            Quote(cfg.PprofRefused)));
  Result<std::unique_ptr<PprofEndpoint>> ep = StartPprof(cfg.Pprof);
  if (!ep) {
    LogTo(errf, fmt::format("kesh: no profiling endpoint ({})", ep.error().text()));
    return nullptr;
  }
  if (*ep)
    LogTo(logf, fmt::format("pprof: http://{}/debug/pprof/ (index and cmdline only; this build "
                            "has no profiler) — KESH_PPROF",
                            (*ep)->Addr()));
  return std::move(*ep);
}

}  // namespace kesh::daemon
