#include "http/testing/open_loop.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/wire.h"

namespace kesh::http::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using beast::error_code;

Duration since(Steady::time_point at, Steady::time_point now) { return std::chrono::duration_cast<Duration>(now - at); }

struct Where {
  tcp::endpoint at;
  std::string authority, path;
};

// http://<IP>:<port>/...: the load is for a server on a known address, with
// no name to look up on the sending threads.
std::optional<Where> whereOf(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  const std::string_view rest = url.substr(7);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  error_code bad;
  const asio::ip::address ip = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return Where{tcp::endpoint(ip, number), std::string(authority),
               slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
}

// One request on its connection, kept alive by its pending operation; its
// outcome is written once, as it ends.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, OpenLoopOutcome& out, std::atomic<int64_t>& open, Steady::time_point at)
      : stream_(io), out_(out), open_(open), at_(at) {}

  void Start(const ClientRequest& req, const Where& w) {
    request_.version(11);
    request_.method_string(req.method);
    request_.target(w.path);
    request_.set(bhttp::field::host, w.authority);
    for (const Header& h : req.headers) request_.insert(h.name, h.value);
    request_.set(bhttp::field::connection, "close");
    request_.body() = req.body;
    request_.prepare_payload();
    // The reply's body is counted, not kept: only its end is timed.
    parser_.sink() = wire::BodySink{nullptr, req.max_reply, 0, false};
    stream_.expires_at(at_ + std::chrono::duration_cast<Steady::duration>(req.timeout));
    stream_.async_connect(w.at, [self = shared_from_this()](error_code ec) {
      if (ec) return self->End(0);
      bhttp::async_write(self->stream_, self->request_, [self](error_code ec, size_t) {
        if (ec) return self->End(0);
        bhttp::async_read(self->stream_, self->buffer_, self->parser_,
                          [self](error_code ec, size_t) { self->End(ec ? 0 : self->parser_.status()); });
      });
    });
  }

 private:
  void End(int status) {
    out_.status = status;
    out_.latency = since(at_, Steady::now());
    error_code ignored;
    stream_.socket().close(ignored);
    open_.fetch_sub(1);
  }

  beast::tcp_stream stream_;
  bhttp::request<bhttp::string_body> request_;
  beast::flat_buffer buffer_{wire::kReadBufferMost};
  wire::ReplyParser parser_;
  OpenLoopOutcome& out_;
  std::atomic<int64_t>& open_;
  const Steady::time_point at_;
};

// One sending thread's share: the requests first, first + step, ... each
// started when due, all on one event loop.
class Sender {
 public:
  Sender(const OpenLoopPlan& plan, const std::function<const ClientRequest&(int64_t)>& request,
         std::vector<OpenLoopOutcome>& out, std::atomic<int64_t>& open, Steady::time_point start, int64_t first,
         int64_t step)
      : plan_(plan), request_(request), out_(out), open_(open), start_(start), next_(first), step_(step) {}

  void Run() {
    Arm();
    io_.run();
  }

 private:
  Steady::time_point due(int64_t i) const {
    return start_ + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(i) * 1e9 / plan_.rate));
  }

  // Starts every request that is due, then waits for the next one's time.
  void Arm() {
    for (; next_ < plan_.total; next_ += step_) {
      const Steady::time_point at = due(next_), now = Steady::now();
      if (at > now) {
        timer_.expires_at(at);
        timer_.async_wait([this](error_code) { Arm(); });
        return;
      }
      Launch(next_, at, now);
    }
  }

  void Launch(int64_t i, Steady::time_point at, Steady::time_point now) {
    OpenLoopOutcome& o = out_[static_cast<size_t>(i)];
    o.late = since(at, now);
    if (open_.load() >= plan_.max_open) return;
    o.sent = true;
    const ClientRequest& req = request_(i);
    const std::optional<Where> w = whereOf(req.url);
    if (!w) return;
    open_.fetch_add(1);
    try {
      std::make_shared<Exchange>(io_, o, open_, at)->Start(req, *w);
    } catch (const std::exception&) {
      // Out of descriptors or memory: this one is not answered.
      o.latency = since(at, Steady::now());
    }
  }

  const OpenLoopPlan& plan_;
  const std::function<const ClientRequest&(int64_t)>& request_;
  std::vector<OpenLoopOutcome>& out_;
  std::atomic<int64_t>& open_;
  const Steady::time_point start_;
  int64_t next_;
  const int64_t step_;
  asio::io_context io_{1};
  asio::steady_timer timer_{io_};
};

}  // namespace

Result<std::vector<OpenLoopOutcome>> RunOpenLoop(const OpenLoopPlan& plan,
                                                 const std::function<const ClientRequest&(int64_t)>& request) {
  if (plan.total <= 0) return std::vector<OpenLoopOutcome>{};
  if (!(plan.rate > 0)) return Fail(Code::kInvalidArgument, "http: an open-loop rate must be above zero");
  if (!whereOf(request(0).url))
    return Fail(Code::kInvalidArgument, "http: an open-loop load is sent to http://<IP>:<port>/... only");
  std::vector<OpenLoopOutcome> out(static_cast<size_t>(plan.total));
  std::atomic<int64_t> open{0};
  const int threads = plan.threads < 1 ? 1 : plan.threads;
  const Steady::time_point start = Steady::now() + std::chrono::duration_cast<Steady::duration>(plan.start_in);
  std::vector<std::unique_ptr<Sender>> senders;
  for (int t = 0; t < threads; ++t)
    senders.push_back(std::make_unique<Sender>(plan, request, out, open, start, t, threads));
  std::vector<std::thread> running;
  for (const std::unique_ptr<Sender>& s : senders)
    running.emplace_back([&s] {
      try {
        s->Run();
      } catch (const std::exception&) {
        // The requests it had not ended yet keep the outcome they had.
      }
    });
  for (std::thread& t : running) t.join();
  return out;
}

}  // namespace kesh::http::testing
