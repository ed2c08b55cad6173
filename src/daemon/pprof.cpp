#include "daemon/pprof.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "config/config.h"
#include "daemon/pprof_symbols.h"
#include "daemon/pprof_trace.h"
#include "http/server.h"

namespace kesh::daemon {

namespace {

// The profiler handed over by SetCpuProfiler; null: none.
std::atomic<CpuProfiler> g_cpu_profiler{nullptr};

CpuProfiler TheCpuProfiler() { return g_cpu_profiler.load(); }

// A symbol request names a few thousand addresses at most.
constexpr uint64_t kMaxSymbolBody = 1u << 20;

constexpr std::string_view kText = "text/plain; charset=utf-8";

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
  // The arguments joined by NUL, as the command-line page serves them: the
  // kernel's text without its final NUL.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

void Reply(http::Response& w, int status, std::string_view type, std::string_view body) {
  w.SetStatus(status);
  w.SetHeader("Content-Type", type);
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Write(body);
}

void Refuse(http::Response& w, int status, std::string_view sentence) {
  Reply(w, status, kText, fmt::format("{}\n", sentence));
}

std::string Index() {
  const bool cpu = TheCpuProfiler() != nullptr;
  return fmt::format(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline?debug=1\">cmdline</a>: the command line of this program<br>\n"
      "{}"
      "<a href=\"symbol\">symbol</a>: the functions at the addresses posted, from this program's own "
      "symbols<br>\n"
      "<a href=\"trace?seconds={}\">trace</a>: the daemon's builds, passes, publications and click stages "
      "over the seconds asked for (at most {}), as trace-event JSON<br>\n"
      "</body></html>\n",
      cpu ? fmt::format("<a href=\"profile?seconds={}\">profile</a>: a processor profile over the seconds "
                        "asked for (at most {}); read it with pprof<br>\n",
                        kDefaultProfileSeconds, kMaxProfileSeconds)
          : std::string("profile: this build of kesh has no processor profiler<br>\n"),
      kDefaultProfileSeconds, kMaxProfileSeconds);
}

// The query's "seconds": absent gives the default; anything but a whole
// number from 1 to the cap is an error (a longer one would run the cap
// silently, not what was asked).
Result<int> SecondsOf(std::string_view query) {
  for (std::string_view part : Split(query, "&")) {
    if (!part.starts_with("seconds=")) continue;
    Result<int64_t> n = ParseInt(part.substr(8), 10, 64);
    if (!n || *n <= 0 || *n > kMaxProfileSeconds)
      return Fail(Code::kInvalidArgument,
                  fmt::format("seconds must be a whole number from 1 to {}", kMaxProfileSeconds));
    return static_cast<int>(*n);
  }
  return kDefaultProfileSeconds;
}

// Whether host (a request's Host header) names this endpoint as only this
// machine can: a loopback address or localhost, with the bound port. A web
// page whose own name was re-pointed at 127.0.0.1 sends its own name.
bool LoopbackHost(std::string_view host, int port) {
  if (port <= 0) return false;
  const std::string suffix = fmt::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  if (host == "[::1]" || ToLower(host) == "localhost") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  const std::vector<std::string> parts = Split(host, ".");
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

void ServeProfile(http::Request& r, http::Response& w) {
  const CpuProfiler profiler = TheCpuProfiler();
  if (profiler == nullptr) return Refuse(w, 501, "this build of kesh has no processor profiler");
  Result<int> seconds = SecondsOf(r.raw_query());
  if (!seconds) return Refuse(w, 400, seconds.error().text());
  // The daemon's log says when its processes are being sampled.
  Log(fmt::format("pprof: a processor profile of {}s begins", *seconds));
  Result<std::string> profile = profiler(*seconds * kSecond, r.context());
  if (!profile) {
    const bool busy = profile.error().code() == Code::kFailedPrecondition;
    return Refuse(w, busy ? 409 : 500, "could not take a processor profile: " + profile.error().text());
  }
  w.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  Reply(w, 200, "application/octet-stream", *profile);
}

void ServeTrace(http::Request& r, http::Response& w) {
  Result<int> seconds = SecondsOf(r.raw_query());
  if (!seconds) return Refuse(w, 400, seconds.error().text());
  std::optional<StageTraceWindow> window = StageTraceWindow::Open();
  if (!window) return Refuse(w, 409, "a trace is already being taken");
  (void)r.context().Done().WaitFor(*seconds * kSecond);
  w.SetHeader("Content-Disposition", "attachment; filename=\"trace.json\"");
  Reply(w, 200, "application/json", window->Finish());
}

// The symbol protocol pprof speaks: a GET answers how many symbol tables
// there are; a POST (or a GET with a query) names addresses joined by "+"
// and is answered one "address name" line per address found.
void ServeSymbol(http::Request& r, http::Response& w) {
  std::string asked;
  if (r.method() == "POST") {
    Result<std::string> body = r.ReadBody(kMaxSymbolBody);
    if (!body) return Refuse(w, 400, "reading the addresses: " + body.error().text());
    asked = std::move(*body);
  } else {
    asked = std::string(r.raw_query());
  }
  const SymbolTable& table = SymbolTable::Self();
  std::string out = fmt::format("num_symbols: {}\n", table.size() > 0 ? 1 : 0);
  for (std::string_view word : Split(asked, "+")) {
    word = TrimSpace(word);
    if (!word.starts_with("0x") && !word.starts_with("0X")) continue;
    Result<uint64_t> pc = ParseUint(word.substr(2), 16, 64);
    if (!pc || *pc == 0) continue;
    std::string_view name = table.Lookup(*pc);
    if (!name.empty()) out += fmt::format("{:#x} {}\n", *pc, name);
  }
  Reply(w, 200, kText, out);
}

void Route(http::Request& r, http::Response& w, int port) {
  if (!LoopbackHost(r.Header("Host"), port)) {
    return Refuse(w, 403,
                  fmt::format("the profiling endpoint answers only requests addressed to 127.0.0.1:{0} or "
                              "localhost:{0} — a page from elsewhere cannot read it",
                              port));
  }
  const std::string& path = r.path();
  constexpr std::string_view kRoot = "/debug/pprof/";
  const bool get = r.method() == "GET" || r.method() == "HEAD";
  if (!path.starts_with(kRoot)) return Refuse(w, 404, "404 page not found");
  if (!get && !(path == "/debug/pprof/symbol" && r.method() == "POST")) {
    w.SetHeader("Allow", path == "/debug/pprof/symbol" ? "GET, HEAD, POST" : "GET, HEAD");
    return Refuse(w, 405, "405 method not allowed");
  }
  if (path == kRoot) return Reply(w, 200, "text/html; charset=utf-8", Index());
  if (path == "/debug/pprof/cmdline") return Reply(w, 200, kText, ReadCmdline());
  if (path == "/debug/pprof/profile") return ServeProfile(r, w);
  if (path == "/debug/pprof/trace") return ServeTrace(r, w);
  if (path == "/debug/pprof/symbol") return ServeSymbol(r, w);
  return Refuse(w, 404, fmt::format("unknown profile {}", Quote(path.substr(kRoot.size()))));
}

class Endpoint final : public PprofEndpoint {
 public:
  explicit Endpoint(std::unique_ptr<http::Server> server) : server_(std::move(server)) {}
  ~Endpoint() override {
    // A profile or trace still running sees its context done at the
    // deadline and answers with what it has.
    (void)server_->Shutdown(2 * kSecond);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Addr() const override { return server_->addr(); }

  Status Start() {
    Result<std::thread> t = StartThread("the profiling endpoint", [this] {
      try {
        if (Status st = server_->Serve(); !st) Log(fmt::format("pprof: endpoint stopped: {}", st.error().text()));
      } catch (const std::exception& e) {
        Log(fmt::format("pprof: endpoint stopped: {}", e.what()));
      } catch (...) {
        Log("pprof: endpoint stopped");
      }
    });
    if (!t) return Fail(std::move(t).error());
    thread_ = std::move(*t);
    return {};
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace

void SetCpuProfiler(CpuProfiler profiler) { g_cpu_profiler.store(profiler); }

Result<std::unique_ptr<PprofEndpoint>> StartPprof(std::string_view address) {
  if (address.empty()) return std::unique_ptr<PprofEndpoint>();
  http::ServerOptions options;
  // A person at a terminal asks for one page, profile or trace at a time;
  // a few more threads keep the index answering during a profile.
  options.threads = 4;
  // A reply may wait out a whole profile before it is written.
  options.write_timeout = (kMaxProfileSeconds + 30) * kSecond;
  // The bound port, known once listening; no request is served before.
  auto port = std::make_shared<std::atomic<int>>(0);
  auto server = http::Server::Listen(
      address,
      [port](http::Request& r, http::Response& w) {
        try {
          Route(r, w, port->load());
        } catch (const std::exception& e) {
          Log(fmt::format("pprof: {} {}: {}", r.method(), r.path(), e.what()));
          Refuse(w, 500, "internal error");
        }
      },
      options);
  if (!server) return Fail(std::move(server).error());
  {
    const std::string& addr = (*server)->addr();
    Result<int64_t> bound = ParseInt(std::string_view(addr).substr(addr.rfind(':') + 1), 10, 32);
    port->store(bound ? static_cast<int>(*bound) : 0);
  }
  auto ep = std::make_unique<Endpoint>(std::move(*server));
  KESH_TRY(ep->Start());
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
  // Names only what the endpoint serves, as its index page does.
  if (*ep)
    LogTo(logf, fmt::format("pprof: http://{}/debug/pprof/ ({}cmdline, symbol, trace) — KESH_PPROF",
                            (*ep)->Addr(), TheCpuProfiler() != nullptr ? "profile, " : ""));
  return std::move(*ep);
}

}  // namespace kesh::daemon
