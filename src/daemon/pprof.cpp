#include "daemon/pprof.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "base/strconv.h"
#include "config/config.h"

namespace kesh::daemon {

namespace {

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

class Endpoint final : public PprofEndpoint {
 public:
  ~Endpoint() override {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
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

    // The library's default also sets SO_REUSEPORT, which would let a second
    // endpoint share a port that is in use; keep only SO_REUSEADDR.
    srv_.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    srv_.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ReadCmdline(), "text/plain; charset=utf-8");
    });
    for (const char* path : {"/debug/pprof/profile", "/debug/pprof/symbol", "/debug/pprof/trace"}) {
      srv_.Get(path, [](const httplib::Request&, httplib::Response& res) {
        res.status = 501;
        res.set_content(std::string(kNoProfiler) + ".\n", "text/plain; charset=utf-8");
      });
    }
    srv_.Get(R"(/debug/pprof/(.+))", [](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content(std::string(kNoProfiler) + ".\n", "text/plain; charset=utf-8");
    });
    srv_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kIndex) + std::string(kNoProfiler) + ".\n</body></html>\n",
                      "text/html; charset=utf-8");
    });

    int bound = -1;
    if (*port == 0)
      bound = srv_.bind_to_any_port(host);
    else if (srv_.bind_to_port(host, static_cast<int>(*port)))
      bound = static_cast<int>(*port);
    if (bound < 0)
      return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot bind", address));
    addr_ = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, bound)
                                                : fmt::format("{}:{}", host, bound);
    thread_ = std::thread([this] {
      try {
        srv_.listen_after_bind();
      } catch (...) {
      }
    });
    // stop() does nothing until the accept loop runs: wait for it, so a
    // handle destroyed at once still ends the thread.
    for (int i = 0; i < 2000 && !srv_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }

 private:
  httplib::Server srv_;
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

std::unique_ptr<PprofEndpoint> StartPprofFromConfig(const config::Config& cfg, const Logf& logf,
                                                    const Logf& errf) {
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
