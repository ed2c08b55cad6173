#include "http/server.h"

#include "http/httplib_streams.h"
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace kesh::http {
namespace {

// After a reply, what is left of an unread body is read and dropped up to
// this much, so the client's connection is not reset under its reply; a
// longer rest closes the connection.
constexpr uint64_t kDrainLimit = 256 * 1024;

// httplib adds the peer's and the listener's addresses as request headers.
bool addedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

bool isChunked(const httplib::Request& r) {
  return Contains(ToLower(r.get_header_value("Transfer-Encoding")), "chunked");
}

class ServedRequest final : public Request {
 public:
  ServedRequest(const httplib::Request& r, const httplib::ContentReader* reader, Context ctx,
                Duration read_timeout)
      : reader_(reader), read_timeout_(read_timeout) {
    method_ = r.method;
    target_ = r.target;
    path_ = r.path;
    remote_addr_ = r.remote_addr;
    for (const auto& [name, value] : r.headers)
      if (!addedByLibrary(name)) headers_.push_back({name, value});
    context_ = std::move(ctx);
    if (isChunked(r)) {
      has_body_ = true;
    } else if (r.has_header("Content-Length")) {
      has_body_ = true;
      const std::string v = r.get_header_value("Content-Length");
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) content_length_ = n;
    }
  }

  Result<std::string> ReadBody(uint64_t limit) override {
    if (outcome_) return *outcome_;
    outcome_ = readBody(limit);
    return *outcome_;
  }

  // Reads what the handler left of the body, up to kDrainLimit; true when
  // the connection is then at the end of this request.
  bool Drain() {
    if (!has_body_ || consumed_) return true;
    if (outcome_ || !reader_) return false;  // stopped mid-body, or never readable
    outcome_ = readBody(kDrainLimit);
    return consumed_;
  }

 private:
  Result<std::string> readBody(uint64_t limit) {
    if (!has_body_ || content_length_ == 0u) {
      consumed_ = true;
      return std::string();
    }
    if (!reader_)
      return Fail(Code::kIoError, fmt::format("http: the body of a {} request is not read", method_));
    std::string body;
    bool over = false, late = false;
    const auto deadline = std::chrono::steady_clock::now() + read_timeout_;
    bool ok = false;
    try {
      ok = (*reader_)([&](const char* data, size_t n) {
        if (std::chrono::steady_clock::now() > deadline) {
          late = true;
          return false;
        }
        if (body.size() + n > limit) {
          const size_t take = limit - body.size();
          body.append(data, take);
          body_read_ += take;
          over = true;
          return false;
        }
        body.append(data, n);
        body_read_ += n;
        return true;
      });
    } catch (const std::exception&) {
      ok = false;
    }
    if (over) return Fail(Error(kErrBodyTooLarge));
    if (late) return Fail(Code::kIoError, "http: reading the request body took too long");
    if (!ok) return Fail(Code::kIoError, "http: the request body ended early");
    consumed_ = true;
    return body;
  }

  const httplib::ContentReader* reader_;
  Duration read_timeout_;
  std::optional<Result<std::string>> outcome_;
  bool consumed_ = false;
};

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> splitAddr(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  HostPort hp;
  hp.host = host.empty() ? "0.0.0.0" : std::string(host);
  if (port.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  if (ec != std::errc() || end != port.data() + port.size() || hp.port < 0 || hp.port > 65535)
    return std::nullopt;
  return hp;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string_view Request::raw_path() const {
  const size_t q = target_.find('?');
  return std::string_view(target_).substr(0, q);
}

std::string_view Request::raw_query() const {
  const size_t q = target_.find('?');
  if (q == std::string::npos) return {};
  return std::string_view(target_).substr(q + 1);
}

struct Server::Impl {
  // An SSLServer when the options name a certificate.
  std::unique_ptr<httplib::Server> svr;
  Handler handler;
  ServerOptions options;
  std::string addr;
  int port = 0;
  // Done once the shutdown deadline passed with calls still running.
  ContextAndCancel calls = WithCancel(Context::Background());
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  Signal served;
  std::mutex mu;
  std::optional<Status> shutdown;  // guarded by mu

  void Call(const httplib::Request& r, httplib::Response& res, const httplib::ContentReader* reader) {
    ServedRequest req(r, reader, calls.ctx, options.read_timeout);
    Response out;
    try {
      handler(req, out);
    } catch (const std::exception& e) {
      Log(fmt::format("http: {} {}: the handler failed: {}", r.method, r.path, e.what()));
      out = Response();
      out.SetStatus(500);
      out.SetHeader("Content-Type", "text/plain; charset=utf-8");
      out.Write("internal error\n");
    } catch (...) {
      Log(fmt::format("http: {} {}: the handler failed", r.method, r.path));
      out = Response();
      out.SetStatus(500);
      out.Write("internal error\n");
    }
    auto& lib_req = const_cast<httplib::Request&>(r);
    // The handler's reply is the whole reply: no byte ranges cut from it.
    lib_req.ranges.clear();
    const bool unread = !req.Drain();
    const bool now_stopping = stopping.load();
    const bool close = out.close_after() || unread || now_stopping;
    res.status = out.status();
    for (const Header& h : out.headers()) res.set_header(h.name, h.value);
    if (close) {
      lib_req.headers.erase("Connection");
      lib_req.headers.emplace("Connection", "close");
    }
    // The library writes no provider's bytes once it is stopping, so a call
    // that finishes during a shutdown is answered from a plain body (the
    // stopping server reads no next request).
    if ((out.close_after() || unread) && !now_stopping) {
      // A provider that reports failure once it has written everything makes
      // the library close the connection instead of reading the rest of the
      // body as a next request.
      auto body = std::make_shared<std::string>(out.body());
      const std::string type(HeaderValue(out.headers(), "Content-Type"));
      if (body->empty()) {
        res.set_content_provider(type.empty() ? "text/plain" : type,
                                 [](size_t, httplib::DataSink&) { return false; });
      } else {
        res.set_content_provider(body->size(), type.empty() ? "text/plain" : type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   sink.write(body->data() + offset, body->size() - offset);
                                   return false;
                                 });
      }
    } else {
      res.body = out.body();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // The library closes its bound socket only as its listener loop ends, so
  // a server never served runs that loop once, stopped at once.
  if (impl_ && !impl_->serving.exchange(true)) {
    std::atomic<bool> ended{false};
    std::thread loop([&] {
      impl_->svr->listen_after_bind();
      ended = true;
    });
    while (!ended.load()) {
      impl_->svr->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.join();
  }
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler,
                                               ServerOptions options) {
  const std::optional<HostPort> hp = splitAddr(addr);
  if (!hp) return Fail(Code::kInvalidArgument, fmt::format("listen tcp {}: missing or bad port", addr));
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  Impl* self = impl.get();
  if (options.tls_cert_file.empty() != options.tls_key_file.empty())
    return Fail(Code::kInvalidArgument, fmt::format("listen tcp {}: TLS needs both a certificate and a key", addr));
  if (!options.tls_cert_file.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tls_cert_file.c_str(), options.tls_key_file.c_str());
    if (!tls->is_valid())
      return Fail(Code::kInvalidArgument,
                  fmt::format("listen tcp {}: the certificate {} or its key could not be loaded", addr,
                              options.tls_cert_file));
    impl->svr = std::move(tls);
  } else {
    impl->svr = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl->svr;
  const int threads = options.threads < 1 ? 1 : options.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  const auto secs = [](Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d);
  };
  svr.set_read_timeout(secs(options.read_header_timeout));
  svr.set_write_timeout(secs(options.write_timeout));
  svr.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count()));
  svr.set_keep_alive_max_count(100);
  const auto plain = [self](const httplib::Request& r, httplib::Response& res) {
    self->Call(r, res, nullptr);
  };
  const auto with_body = [self](const httplib::Request& r, httplib::Response& res,
                                const httplib::ContentReader& reader) { self->Call(r, res, &reader); };
  svr.Get(".*", plain);
  svr.Options(".*", plain);
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);
  svr.Delete(".*", with_body);

  // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, which would
  // let a second service share a port already in use.
  int listener = -1;
  svr.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  int port = hp->port;
  if (port == 0) {
    port = svr.bind_to_any_port(hp->host);
    if (port < 0) return Fail(Code::kUnavailable, fmt::format("listen tcp {}: cannot bind", addr));
  } else if (!svr.bind_to_port(hp->host, port)) {
    return Fail(Code::kUnavailable,
                fmt::format("listen tcp {}: cannot bind (the port may be in use)", addr));
  }
  // The library listens with a backlog of 5, which drops the connections
  // of a burst of callers for a second or more; listening again sets it.
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  impl->port = port;
  impl->addr = joinHostPort(hp->host, port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::string& Server::addr() const { return impl_->addr; }
int Server::port() const { return impl_->port; }

Status Server::Serve() {
  impl_->serving.store(true);
  Status out;
  if (!impl_->stopping.load()) {
    const bool ok = impl_->svr->listen_after_bind();
    if (!ok && !impl_->stopping.load()) out = Fail(Code::kIoError, "http: serving stopped: the listener failed");
  }
  impl_->served.Close();
  return out;
}

Status Server::Shutdown(Duration deadline) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->shutdown) return *impl_->shutdown;
  impl_->stopping.store(true);
  const auto until = std::chrono::steady_clock::now() + deadline;
  Status out;
  if (impl_->serving.load()) {
    // stop() does nothing before the listener loop runs; ask again until
    // serving has ended.
    for (;;) {
      impl_->svr->stop();
      if (impl_->served.WaitFor(10 * kMillisecond)) break;
      if (std::chrono::steady_clock::now() >= until) {
        impl_->calls.cancel();
        out = Fail(Error(kErrDeadlineExceeded));
        break;
      }
    }
  }
  impl_->shutdown = out;
  return out;
}

}  // namespace kesh::http
