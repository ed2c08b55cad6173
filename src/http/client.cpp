/*
 * Carries out one HTTP or HTTPS request per call, on a connection of its own. Exchange checks the
 * URL and headers, fixes the deadline and runs an Exchanger on the calling thread. There each
 * step's handler starts the next: look-up, connect, TLS handshake for https, write, header, body;
 * a failure at any of them is stored by finish and ends the run. The look-up thread and a
 * cancelled context reach the exchanger only by posting to its io context. Exchange then turns the
 * stored result into a reply or a worded error.
 */
#include "http/client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/os/deferred_relocs.h"
#include "base/scope_exit.h"
#include "http/wire.h"
#include "base/sync/mutex.h"

namespace kesh::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using beast::error_code;

struct Target {
  bool tls = false;
  std::string authority;  // host[:port] as written, the Host header
  std::string host;       // without brackets
  std::string port;       // digits, for the look-up
  uint16_t port_number = 0;
  std::string path;       // "/..." with the query, as written
};

std::optional<Target> splitURL(std::string_view url) {
  Target t;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    t.tls = true;
  } else {
    return std::nullopt;
  }
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // The path goes into the request line as written, where a space or line break would split it.
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused as
  // control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  t.authority = std::string(authority);
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (port.empty()) port = t.tls ? "443" : "80";
  // Digits only (no sign, no space), at most 65535, however many leading
  // zeros.
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned long number = 0;
  const auto [stop, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // 65536 fails the comparison; a number too long for unsigned long already fails in ec. "00080"
  // passes as 80.
  if (ec != std::errc() || stop != port.data() + port.size() || number > 65535) return std::nullopt;
  t.host = std::string(host);
  t.port = std::string(port);
  t.port_number = static_cast<uint16_t>(number);
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (t.path.starts_with('?')) t.path.insert(0, "/");
  return t;
}

// What went wrong, in the words curl uses, for a person to read.
std::string describe(const error_code& ec, bool verifying) {
  namespace err = asio::error;
  if (ec == err::connection_refused) return "connection refused";
  if (ec == err::host_not_found || ec == err::host_not_found_try_again || ec == err::no_data ||
      ec == err::no_recovery)
    return "could not resolve host";
  if (ec == err::network_unreachable) return "network is unreachable";
  if (ec == err::host_unreachable) return "no route to host";
  if (ec == err::connection_reset) return "connection reset by peer";
  if (ec == err::timed_out || ec == beast::error::timeout) return "timed out";
  if (ec == err::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return "the server closed the connection before its reply ended";
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return "the reply's header is too large";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (verifying) return "the certificate is not trusted here (" + ec.message() + ")";
    return "TLS failed (" + ec.message() + ")";
  }
  // bad_status only serves to get at Beast's HTTP error category, so this matches any error in it.
  // The HTTP errors with words of their own must therefore be tested above.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_status).category())
    return "the reply is not HTTP (" + ec.message() + ")";
  return ec.message();
}

// One exchange on a connection of type Stream, run on io by the calling
// thread; ends at the deadline or when stop is set.
class Exchanger {
 public:
  Exchanger(const ClientRequest& request, const Target& target, std::chrono::steady_clock::time_point until)
      : request_(request), target_(target), until_(until) {
    buffer_.reserve(wire::kBodyReadRoom);
  }
  // The detached look-up thread may outlive this object. Under the lock it has either posted its
  // answer already, which is then dropped unrun with io_, or it will find io null and return.
  ~Exchanger() {
    if (!lookup_) return;
    kesh::MutexLock lock(lookup_->mu);
    lookup_->io = nullptr;
  }

  asio::io_context& io() { return io_; }
  // Ends whatever is in progress (from the io's own thread).
  void Stop() {
    // During a look-up no stream exists to cancel, so the result is set here and the guard is
    // dropped to let io_.run() return. Later, cancelling the stream makes the pending step's
    // handler finish with an error. Once the exchange has ended neither does anything.
    if (looking_up_) {
      looking_up_ = false;
      work_.reset();
      finish(asio::error::operation_aborted);
    }
    if (plain_) plain_->cancel();
    if (tls_) beast::get_lowest_layer(*tls_).cancel();
  }

  // The failure, if any; fills reply.
  error_code Run(ClientReply& reply, bool& too_large, std::optional<Error>& sink_failed, std::string& step) {
    step_ = &step;
    reply_ = &reply;
    too_large_ = &too_large;
    sink_failed_ = &sink_failed;
    *step_ = "resolving";
    error_code not_ip;
    const asio::ip::address ip = asio::ip::make_address(target_.host, not_ip);
    if (!not_ip) {
      connect({tcp::endpoint(ip, target_.port_number)});
    } else {
      lookUp();
    }
    // Returns when no handler, pending operation or work guard is left, which is why finish only
    // stores the result: a handler that starts no further step ends the run.
    io_.run();
    return result_;
  }

 private:
  // Where a look-up's answer goes; io is cleared (under mu) once the
  // exchange is over, so a late answer goes nowhere.
  struct Lookup {
    kesh::Mutex mu;
    asio::io_context* io KESH_GUARDED_BY(mu) = nullptr;
  };

  void finish(error_code ec) { result_ = ec; }

  // A host name is looked up on a thread of its own that the exchange does
  // not wait for: a stalled name server must not hold a call past its
  // deadline or its cancelling.
  void lookUp() {
    lookup_ = std::make_shared<Lookup>();
    {
      kesh::MutexLock lock(lookup_->mu);  // uncontended: the look-up has not started
      lookup_->io = &io_;
    }
    // Without this guard io_.run() would find nothing to do and return at once, with result_ still
    // saying success.
    work_.emplace(io_.get_executor());
    looking_up_ = true;
    // The host, port and Lookup are copied into the thread because it may outlive the exchanger;
    // this is only handed on to the posted handler.
    std::thread([this, lookup = lookup_, host = target_.host, port = target_.port] {
      error_code ec;
      std::vector<tcp::endpoint> found;
      {
        asio::io_context own;
        tcp::resolver resolver(own);
        for (const auto& entry : resolver.resolve(host, port, ec)) found.push_back(entry.endpoint());
      }
      // Held until the post is done, so the destructor cannot let io_ go away in the middle of it.
      kesh::MutexLock lock(lookup->mu);
      if (!lookup->io) return;
      asio::post(*lookup->io, [this, ec, found = std::move(found)] {
        // Stop came first and has set the result, so the answer is dropped. The flag needs no
        // lock: only the exchange's own thread touches it.
        if (!looking_up_) return;
        looking_up_ = false;
        work_.reset();
        if (ec) return finish(ec);
        if (found.empty()) return finish(asio::error::host_not_found);
        connect(found);
      });
    }).detach();
  }

  void connect(const std::vector<tcp::endpoint>& found) {
    *step_ = "connecting";
    if (!target_.tls) {
      plain_.emplace(io_);
      // One fixed point in time for the whole exchange: connecting, writing and reading share it,
      // and progress does not extend it.
      plain_->expires_at(until_);
      plain_->async_connect(found, [this](error_code ec, const tcp::endpoint&) {
        if (ec) return finish(ec);
        exchange(*plain_);
      });
      return;
    }
    error_code ec;
    // OpenSSL's tables may be left unrelocated by the hook's start.
    ApplyDeferredRelocations();
    tls_context_.emplace(ssl::context::tls_client);
    tls_context_->set_default_verify_paths(ec);
    tls_context_->set_verify_mode(ssl::verify_peer);
    tls_.emplace(io_, *tls_context_);
    SSL* native = tls_->native_handle();
    error_code ip_ec;
    (void)asio::ip::make_address(target_.host, ip_ec);
    // Server name indication carries host names only, so an IP literal is not sent there and is
    // checked against the certificate's addresses instead.
    if (ip_ec) {
      SSL_set_tlsext_host_name(native, target_.host.c_str());
      // verify_peer alone checks the certificate's chain; this also requires it to be issued for
      // this host.
      SSL_set1_host(native, target_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), target_.host.c_str());
    }
    beast::get_lowest_layer(*tls_).expires_at(until_);
    beast::get_lowest_layer(*tls_).async_connect(found, [this](error_code ec, const tcp::endpoint&) {
      if (ec) return finish(ec);
      *step_ = "verifying";
      tls_->async_handshake(ssl::stream_base::client, [this](error_code ec) {
        if (ec) return finish(ec);
        exchange(*tls_);
      });
    });
  }

  // stream is the object inside plain_ or tls_, so the handlers may keep a reference to it for as
  // long as the exchanger lives.
  template <class Stream>
  void exchange(Stream& stream) {
    *step_ = "sending";
    out_.version(11);
    out_.method_string(request_.method);
    out_.target(target_.path);
    out_.set(bhttp::field::host, target_.authority);
    for (const Header& h : request_.headers) out_.insert(h.name, h.value);
    if (out_.find(bhttp::field::accept) == out_.end()) out_.set(bhttp::field::accept, "*/*");
    if (!request_.body.empty() && out_.find(bhttp::field::content_type) == out_.end())
      out_.set(bhttp::field::content_type, "application/octet-stream");
    out_.set(bhttp::field::connection, "close");
    out_.body() = request_.body;
    // Takes the length from the body, so the body must be set first.
    out_.prepare_payload();
    // An empty DELETE or PATCH, for example, says Content-Length: 0 outright, while GET and HEAD
    // send no length.
    if (request_.body.empty() && request_.method != "GET" && request_.method != "HEAD")
      out_.content_length(0);
    bhttp::async_write(stream, out_, [this, &stream](error_code ec, size_t) {
      if (ec) return finish(ec);
      *step_ = "reading";
      wire::BodySink& sink = parser_.sink();
      sink.out = &reply_->body;
      sink.limit = request_.max_reply;
      // A reply to HEAD may state a length but has no body; without this the parser would wait for
      // one.
      if (request_.method == "HEAD") parser_.skip(true);
      // The header first: whether the body goes to the request's sink
      // depends on the status.
      bhttp::async_read_header(stream, buffer_, parser_, [this, &stream](error_code ec, size_t) {
        if (ec) return finish(ec);
        // Only 200 to 299 streams to the caller's sink; the body of a 404, say, still lands in
        // reply.body.
        if (request_.body_sink && parser_.status() / 100 == 2) {
          parser_.sink().out = nullptr;
          parser_.sink().to = &request_.body_sink;
        }
        bhttp::async_read(stream, buffer_, parser_, [this](error_code ec, size_t) {
          // Both are copied before ec is looked at, so Exchange learns the cause even when the
          // read ended in an error.
          if (parser_.sink().over) *too_large_ = true;
          if (parser_.sink().failed) *sink_failed_ = std::move(parser_.sink().failed);
          if (ec) return finish(ec);
          reply_->status = parser_.status();
          reply_->headers = parser_.headers();
          finish({});
        });
      });
    });
  }

  const ClientRequest& request_;
  const Target& target_;
  const std::chrono::steady_clock::time_point until_;
  // Declared before the guard and the streams, so it is destroyed after them; they use it.
  asio::io_context io_{1};
  std::shared_ptr<Lookup> lookup_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  bool looking_up_ = false;
  std::optional<beast::tcp_stream> plain_;
  std::optional<ssl::context> tls_context_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  bhttp::request<bhttp::string_body> out_;
  beast::flat_buffer buffer_{wire::kReadBufferMost};
  wire::ReplyParser parser_;
  ClientReply* reply_ = nullptr;
  bool* too_large_ = nullptr;
  std::optional<Error>* sink_failed_ = nullptr;
  std::string* step_ = nullptr;
  error_code result_;
};

}  // namespace

Result<ClientReply> Exchange(const Context& parent, const ClientRequest& request) {
  const std::optional<Target> target = splitURL(request.url);
  if (!target)
    return Fail(Code::kInvalidArgument, fmt::format("http: {:?} is not an http or https URL", request.url));
  // A header the client would send broken across lines is refused, never
  // sent.
  for (const Header& h : request.headers)
    if (!HeaderIsSafe(h))
      return Fail(Code::kInvalidArgument,
                  fmt::format("http: the header {:?} is not sent: a header name or value holds a line break or a "
                              "character a header cannot carry",
                              h.name));
  KESH_TRY(parent.Err());
  // The same timeout is set twice: until bounds the socket steps through the stream, while ctx
  // also ends a look-up, when there is no stream yet.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeout);
  auto [ctx, cancel] = WithTimeout(parent, request.timeout);
  ScopeExit cancel_on_exit([&cancel] { cancel(); });
  const std::string where = fmt::format("http: {} {}", request.method, target->authority);

  try {
    ClientReply reply;
    bool too_large = false;
    std::optional<Error> sink_failed;
    std::string step;
    Exchanger ex(request, *target, until);
    error_code ec;
    {
      // A cancelled context or a passed deadline ends a step in progress at
      // once; the subscription goes before the exchanger does.
      Signal::Subscription stop =
          ctx.Done().OnClose([&ex] { asio::post(ex.io(), [&ex] { ex.Stop(); }); });
      ec = ex.Run(reply, too_large, sink_failed, step);
      stop.Cancel();
    }
    // These two name the real cause, so they are tested before ec, which would give only a general
    // read error.
    if (sink_failed) return Fail(std::move(*sink_failed));
    if (too_large)
      return Fail(Error(kErrReplyTooLarge).WithCause(Error(fmt::format("more than {} bytes", request.max_reply))));
    if (!ec) return reply;
    // The caller's context ended the exchange; else its own timeout did (the
    // stream's deadline can end it a moment before the timer).
    if (Status done = parent.Err(); !done) return Fail(Wrap(done.error(), where));
    // A timeout shows up in three ways: ctx's timer stopped the exchanger, the stream's own expiry
    // fired, or another error came once until had passed. step tells how far it got, as in "timed
    // out while connecting".
    if (ctx.IsDone() || ec == beast::error::timeout || std::chrono::steady_clock::now() >= until)
      return Fail(Wrap(Error(kErrDeadlineExceeded), fmt::format("{}: timed out while {}", where, step)));
    return Fail(Code::kUnavailable, fmt::format("{}: {}", where, describe(ec, step == "verifying")));
  } catch (const std::exception& e) {
    return Fail(Code::kInternal, fmt::format("{}: {}", where, e.what()));
  }
}

}  // namespace kesh::http
