#pragma once
// An HTTP/1.1 server on one TCP listener that hands every request, whatever
// its path or method, to one handler, each on a thread of a bounded pool (so
// that many calls run at once), and stops gracefully within a deadline.
//
// Connections are read and written asynchronously: an idle connection, or
// one still sending its header, holds no thread. What comes before a body is
// bounded: the request line and each header line at 64 KiB, at most 256
// header lines, the whole header at 1 MiB (a request past these is answered
// 431 and closed; one that does not parse, 400), and the whole header must
// arrive within read_header_timeout of its first byte, however slowly it
// trickles in (then the connection closes).
//
// The handler sees the request target as it was sent beside its
// percent-decoded path, and reads the body itself through a reader that
// counts what it read and stops at a limit the handler gives, chunked
// bodies included; a body left unread closes the connection after the
// reply.
//
// Threads: a Server is made and served by its owner; Shutdown may be called
// from any thread, once Serve runs or before. The handler runs on many
// threads at once and must be safe for that.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "http/message.h"

namespace kesh::http {

// The body held more bytes than the reader's limit.
inline constexpr Sentinel kErrBodyTooLarge{"http: request body too large",
                                           Code::kInvalidArgument};

// One request as the handler sees it; lives for the call.
class Request {
 public:
  virtual ~Request() = default;

  const std::string& method() const { return method_; }
  // The request target exactly as sent: "/v1/teams/t_1/repos/a%2Fb?x=1".
  const std::string& target() const { return target_; }
  // The target's path, percent-decoded once.
  const std::string& path() const { return path_; }
  // The target before any "?", still encoded, and what follows the "?".
  std::string_view raw_path() const;
  std::string_view raw_query() const;
  const Headers& headers() const { return headers_; }
  std::string_view Header(std::string_view name) const { return HeaderValue(headers_, name); }
  const std::string& remote_addr() const { return remote_addr_; }

  // A request has a body when it declares a length (0 included) or is
  // chunked; one with neither has none.
  bool has_body() const { return has_body_; }
  // The declared length; none for a chunked body or no body.
  std::optional<uint64_t> content_length() const { return content_length_; }

  // Reads the whole body, at most limit bytes: a body longer than that
  // fails with kErrBodyTooLarge once limit bytes were read; a body that
  // stops early, or takes longer than the server's read timeout, fails with
  // kIoError. No body reads as empty. It can be read once; a second call
  // gives the first one's outcome again.
  [[nodiscard]] virtual Result<std::string> ReadBody(uint64_t limit) = 0;
  // How many body bytes were read so far.
  uint64_t body_bytes_read() const { return body_read_; }

  // Done when the client goes away (its connection closed once the request
  // was read), when the server's request_timeout passes, when the server
  // gives up on calls still running at its shutdown deadline, and once the
  // reply is written. A handler passes it to the slow work it starts (a
  // database call) so that work ends with the call.
  const Context& context() const { return context_; }

 protected:
  std::string method_, target_, path_, remote_addr_;
  Headers headers_;
  bool has_body_ = false;
  std::optional<uint64_t> content_length_;
  uint64_t body_read_ = 0;
  Context context_;
};

// The reply the handler fills; written once the handler returns.
class Response {
 public:
  // A run of the body: bytes of this reply's own, or bytes shared with
  // other replies (held, never copied, until the reply is written).
  struct Piece {
    std::string own;
    std::shared_ptr<const std::string> shared;
    std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(own); }
  };

  void SetStatus(int status) { status_ = status; }
  void SetHeader(std::string_view name, std::string_view value) {
    http::SetHeader(headers_, name, value);
  }
  void Write(std::string_view bytes) { body_.append(bytes); }
  // Appends bytes that other replies share: the reply holds them as they
  // are until it is written, so many replies of one large text cost one
  // copy of it.
  void WriteShared(std::shared_ptr<const std::string> bytes);
  // Closes the connection once the reply is written.
  void CloseAfter() { close_ = true; }

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The whole body. A body with shared pieces is joined into a copy here,
  // for tests and small replies; the server never asks for it.
  const std::string& body() const;
  size_t body_size() const;
  // Gives the body up, leaving it empty: the server sends it without a copy.
  std::vector<Piece> TakePieces();
  bool close_after() const { return close_; }

 private:
  int status_ = 200;
  Headers headers_;
  std::vector<Piece> pieces_;  // what came before body_, when anything shared did
  std::string body_;           // the bytes written since the last shared piece
  mutable std::string joined_;
  bool close_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  // Handlers run at once; a connection holds a thread only while its
  // handler runs. Requests past this wait for a thread.
  int threads = 128;
  // When positive, a request that gets no thread within this long of its
  // arrival (below), or that joins a queue longer than the threads lately
  // started within a third of it (past capacity a longer queue only adds
  // its wait to every call served), is
  // answered at once by shed_reply and its handler never runs: past
  // capacity its client learns at once to come back, instead of waiting
  // out its own timeout for work done too late to be of use.
  Duration queue_wait{};
  // Fills the reply of a request refused so; empty: 503 with Retry-After: 1
  // and a sentence. It must give the same reply each time: with
  // refuse_at_once it is asked once, as the server starts, for the bytes
  // the accepting thread sends.
  std::function<void(Response&)> shed_reply;
  // When set, asked on the connection's I/O thread as soon as a request's
  // header is read, with its method, its target as sent and how long ago
  // it arrived (as request_timeout counts): true refuses it there and then,
  // as a request past its queue wait is (shed_reply), with no thread taken
  // and its handler never run, so that past capacity a refusal costs no
  // hand-off to a thread and back. A plain-TCP request whole within a
  // moment of its connection's accept, asking for the connection to close
  // after it, is asked on the accepting thread instead, with the wait its
  // header's read would see (its own so far and the I/O threads' recent
  // lag), and refused there with the same bytes, before any I/O thread
  // sees it; so is one the pool would refuse (queue_wait). It must be quick
  // and safe to call from many threads.
  std::function<bool(std::string_view method, std::string_view target, Duration waited)> refuse_at_once;
  // How much lower than the server's I/O threads the handler threads run
  // (their niceness raised by this much, at most to 19; 0: level). When
  // the handlers hold every core, the I/O threads still accept, read
  // headers, send refusals and write replies at once, so a request's wait
  // stays where its queue wait counts it and a reply made is not held.
  // The lane's threads (below) stay level.
  int handler_niceness = 0;
  // Requests to these paths (decoded, exact) run on two threads of their
  // own, so that a health check answers whatever queue the others have.
  std::vector<std::string> lane_paths;
  // The longest a request's whole header takes to arrive, from its first
  // byte (on a new connection: from the accept, TLS handshake included).
  Duration read_header_timeout = 10 * kSecond;
  // The longest the writing of one reply takes.
  Duration write_timeout = 30 * kSecond;
  // The longest a handler's ReadBody takes in all.
  Duration read_timeout = 30 * kSecond;
  // How long an idle kept-alive connection stays open.
  Duration idle_timeout = 5 * kSecond;
  // When positive, each request's context() is done this long after its
  // arrival (the handler's reply is still written): when the kernel took
  // its last bytes before its header was read, so that a wait in the listen
  // backlog or for the server's I/O counts too, and a client that connects
  // ahead of its request is not charged for the time between.
  Duration request_timeout{};
  // PEM files of a certificate and its key: the server speaks HTTPS. Both
  // or neither.
  std::string tls_cert_file, tls_key_file;
};

class Server {
 public:
  // Binds addr ("host:port", ":port" for every interface, "[::1]:port";
  // port 0 takes a free one) and prepares to serve handler. Fails with the
  // address in the message when the address does not parse or cannot be
  // bound.
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                              ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, with the port taken: "127.0.0.1:41234".
  const std::string& addr() const;
  int port() const;
  // Requests refused on the accepting thread so far (refuse_at_once), for
  // tests and benchmarks.
  int64_t refused_at_accept() const;

  // Serves until Shutdown; Ok once Shutdown stopped it (also when Shutdown
  // came first), else the failure that ended serving. Serve must have
  // returned before the Server is destroyed.
  [[nodiscard]] Status Serve();

  // Stops accepting, lets kept-alive connections go once idle, and waits
  // for the calls in flight until the deadline; then the calls still
  // running see their context done and the result is kErrDeadlineExceeded.
  // Later calls return the first one's outcome at once.
  [[nodiscard]] Status Shutdown(Duration deadline);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kesh::http
