/*
 * Sends a batch of spans as one gRPC call on a new HTTP/2 connection, with nghttp2 doing the
 * framing and OpenSSL the TLS. GrpcSender::Export encodes the batch, takes the lock, settles the
 * time limit and hands over to call, which dials through Conn, submits the request, and then takes
 * turns sending what nghttp2 has ready and feeding it what arrives. The nghttp2 callbacks gather
 * the answer in a Call, which is judged after the stream has closed. Conn does its waiting in
 * wait, which also watches an eventfd written when the context ends.
 */
#include "otlp/grpc_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "otlp/encode.h"
#include "otlp/errors.h"

namespace kesh::otlp {
namespace {

using Steady = std::chrono::steady_clock;

// The sender's own bound of one call; the caller's context bounds it too.
constexpr Duration kCallTimeout = 10 * kSecond;
// An answer is one small message; more than this is not kept.
constexpr size_t kMaxAnswer = 4 << 20;
// The most of a grpc-message kept for an error's text.
constexpr size_t kMaxStatusText = 256;

struct Address {
  std::string host;       // without brackets
  std::string port;       // digits
  std::string authority;  // host:port, brackets kept for IPv6
  bool tls = false;
};

// Keeps the scheme, host and port. A path or query is dropped, since the call uses
// kGrpcExportPath.
Result<Address> parseAddress(std::string_view rest) {
  Address a;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    a.tls = true;
  } else {
    return Fail(Code::kInvalidArgument, "otlp: the trace address is not an http(s) address");
  }
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last @ counts, so one inside the user part does not cut the host short. User information
  // is neither kept nor sent.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host, port;
  bool v6 = false;
  // Brackets come first: the colons of an IPv6 address would otherwise be taken for the one before
  // the port.
  if (auth.starts_with("[")) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos)
      return Fail(Code::kInvalidArgument, "otlp: the trace address has an unclosed [");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Code::kInvalidArgument, "otlp: the trace address has a bad port");
      port = after.substr(1);
    }
    v6 = true;
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  } else {
    host = auth;
  }
  if (host.empty()) return Fail(Code::kInvalidArgument, "otlp: the trace address has no host");
  // Also covers a colon with nothing after it. The host collector without TLS and without a port
  // gets the authority collector:80.
  if (port.empty()) port = a.tls ? "443" : "80";
  unsigned long n = 0;
  for (char c : port) {
    // Testing n before it grows keeps a long row of digits from overflowing. 655360 is refused
    // here at its last digit; 65536 gets through the loop and is refused after it.
    if (c < '0' || c > '9' || n > 65535) return Fail(Code::kInvalidArgument, "otlp: the trace address has a bad port");
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return Fail(Code::kInvalidArgument, "otlp: the trace address has a bad port");
  a.host = std::string(host);
  // Written from the number, so 0443 becomes 443.
  a.port = std::to_string(n);
  a.authority = (v6 ? "[" + a.host + "]" : a.host) + ":" + a.port;
  return a;
}

// The characters HTTP allows in a field name, less the capitals: names are lowered before they get
// here, as HTTP/2 requires.
bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Lowers, checks and filters the caller's headers. A bad name or value refuses the whole set, even
// for a header that would be skipped further down. A colon is no token character, so
// pseudo-headers such as :path cannot be given.
Result<HeaderList> requestHeaders(const std::map<std::string, std::string>& given) {
  static constexpr std::string_view kOwnOrForbidden[] = {
      "content-type", "te", "connection", "host", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  HeaderList out;
  for (const auto& [raw, value] : given) {
    std::string name = ToLower(raw);
    bool token = !name.empty();
    for (unsigned char c : name) token = token && isTokenChar(c);
    if (!token) return Fail(Code::kInvalidArgument, "otlp: the header name " + Quote(raw) + " cannot be sent");
    // Control characters other than tab are not allowed in a field value.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return Fail(Code::kInvalidArgument, "otlp: the value of the header " + Quote(raw) + " cannot be sent");
    bool skip = false;
    // These are dropped without an error: call sets content-type and te itself, and the rest
    // either belong to HTTP/1 connections or are replaced by :authority.
    for (std::string_view r : kOwnOrForbidden) skip = skip || name == r;
    if (skip) continue;
    // Two spellings of one name become one field: the later in map order wins.
    std::erase_if(out, [&](const auto& h) { return h.first == name; });
    out.emplace_back(std::move(name), value);
  }
  return out;
}

std::string errnoText(int e) { return std::strerror(e); }

// Takes the oldest error of this thread's OpenSSL queue and empties the rest, so that leftovers do
// not colour a later SSL_get_error.
std::string tlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A host's addresses, looked up on a thread of its own so that a slow
// resolver cannot outlast the call's bound; the lookup, once abandoned,
// finishes on its own and frees what it holds.
class Lookup {
 public:
  // The Lookup is shared between the caller and the thread, and whichever lets go last closes the
  // eventfd and frees the list. A caller that gives up thus leaves the thread a live descriptor to
  // write to.
  static Result<std::shared_ptr<Lookup>> Start(const Address& a) {
    auto l = std::shared_ptr<Lookup>(new Lookup());
    l->fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (l->fd_ < 0) return Fail(Code::kUnavailable, "otlp: " + errnoText(errno));
    // host and port are captured as copies, because the thread may outlive the Address.
    Status started = StartDetached("trace address lookup", [l, host = a.host, port = a.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      {
        // The result is stored before the eventfd is written, so a caller woken by it finds the
        // result in place.
        std::lock_guard lock(l->mu_);
        l->rc_ = rc;
        l->res_ = res;
      }
      const uint64_t one = 1;
      (void)!::write(l->fd_, &one, sizeof one);
    });
    if (!started) return Fail(started.error());
    return l;
  }
  ~Lookup() {
    if (res_) ::freeaddrinfo(res_);
    if (fd_ >= 0) ::close(fd_);
  }
  // Readable once the lookup has finished.
  int fd() const { return fd_; }
  // After fd() was readable: the addresses, or the resolver's error.
  Result<const addrinfo*> Take(const Address& a) {
    std::lock_guard lock(mu_);
    if (rc_ != 0)
      return Fail(Code::kUnavailable, fmt::format("otlp: looking up {}: {}", a.host, ::gai_strerror(rc_)));
    // The list still belongs to this Lookup; the caller must hold its shared pointer while walking
    // it.
    return static_cast<const addrinfo*>(res_);
  }

 private:
  Lookup() = default;
  int fd_ = -1;
  std::mutex mu_;
  // Starts as a failure, so that taking a result too early gives an error and not an empty list.
  int rc_ = EAI_AGAIN;       // guarded by mu_
  addrinfo* res_ = nullptr;  // guarded by mu_
};

// One connection, cleartext or TLS, whose every wait ends at the call's
// bound or when the caller's context ends. TLS runs over memory buffers, so
// all socket writes go through send(MSG_NOSIGNAL) and a collector that
// hangs up cannot raise SIGPIPE in the daemon.
class Conn {
 public:
  // own_bound: until is the sender's own bound, not the context's deadline.
  Conn(const Context& ctx, Steady::time_point until, bool own_bound, int cancel_fd)
      : ctx_(ctx), until_(until), own_bound_(own_bound), cancel_fd_(cancel_fd) {}
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Tries a.host as a literal address first, which needs no resolver; only a name costs a thread
  // and a wait. Then connects to the addresses in turn until one answers.
  Status Dial(const Address& a) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* numeric = nullptr;
    std::shared_ptr<Lookup> lookup;
    const addrinfo* list = nullptr;
    if (::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &numeric) == 0) {
      list = numeric;
    } else {
      KESH_ASSIGN_OR_RETURN(lookup, Lookup::Start(a));
      KESH_TRY(wait(lookup->fd(), POLLIN));
      KESH_ASSIGN_OR_RETURN(list, lookup->Take(a));
    }
    // What is returned if the list turns out empty.
    Status last = Fail(Code::kUnavailable, "otlp: " + a.host + " has no address");
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      last = connectTo(a, ai);
      // Once the context has ended or the time is up, the remaining addresses would fail the same
      // way.
      if (last || HasCode(last.error(), Code::kCancelled) || HasCode(last.error(), Code::kDeadlineExceeded)) break;
    }
    // The early returns above lie on the lookup path, where numeric was not filled in; the
    // looked-up list is freed with its Lookup.
    if (numeric) ::freeaddrinfo(numeric);
    return last;
  }

  Status StartTls(SSL_CTX* tls, const Address& a) {
    ERR_clear_error();
    ssl_ = SSL_new(tls);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || !in || !out) {
      // The buffers are not yet attached to ssl_, so they are freed by hand; BIO_free accepts
      // null. The destructor sees to ssl_.
      BIO_free(in);
      BIO_free(out);
      return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    }
    // An empty input buffer means "read more", not the end.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_bio_ = out;
    in6_addr v6;
    in_addr v4;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // A literal address is matched against the certificate's IP entries. A name is matched against
    // its host names and also sent as the server name, which may not be a literal address.
    if (::inet_pton(AF_INET, a.host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, a.host.c_str()) != 1)
        return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    } else {
      if (SSL_set_tlsext_host_name(ssl_, a.host.c_str()) != 1 || SSL_set1_host(ssl_, a.host.c_str()) != 1)
        return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      // Sent before r is looked at: the last handshake message after a success, or the alert after
      // a failure, is still in the output buffer.
      KESH_TRY(Flush());
      if (r == 1) break;
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) {
        KESH_TRY(fill());
        continue;
      }
      // The verification result says what is wrong with a certificate, where the error queue would
      // only say that verification failed.
      const long verify = SSL_get_verify_result(ssl_);
      const std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tlsErrorText();
      return Fail(Code::kUnavailable, fmt::format("otlp: TLS with {}: {}", a.authority, why));
    }
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    // gRPC needs HTTP/2. A server that picked no protocol leaves proto null, which gives an empty
    // view and is refused as well.
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2")
      return Fail(Code::kUnavailable, fmt::format("otlp: {} does not offer HTTP/2 over TLS", a.authority));
    return Ok();
  }

  // Queues bytes for the peer; Flush sends them.
  Status Queue(const uint8_t* p, size_t n) {
    // Cleartext goes straight to pending_. With TLS the encrypted records gather in out_bio_ until
    // Flush moves them.
    if (!ssl_) {
      pending_.append(reinterpret_cast<const char*>(p), n);
      return Ok();
    }
    // The output buffer is in memory and grows as needed, so this does not wait for the socket.
    while (n > 0) {
      ERR_clear_error();
      size_t done = 0;
      if (SSL_write_ex(ssl_, p, n, &done) != 1) return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
      p += done;
      n -= done;
    }
    return Ok();
  }

  Status Flush() {
    if (ssl_) {
      char buf[16384];
      for (int n; (n = BIO_read(out_bio_, buf, sizeof buf)) > 0;) pending_.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    // off counts what the socket has taken. A short send goes round again for the rest, an
    // interrupted one is repeated, and a full socket buffer waits until there is room.
    while (off < pending_.size()) {
      const ssize_t n = ::send(fd_, pending_.data() + off, pending_.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        KESH_TRY(wait(fd_, POLLOUT));
      } else {
        pending_.erase(0, off);
        return Fail(Code::kUnavailable, "otlp: sending to the collector: " + errnoText(errno));
      }
    }
    pending_.clear();
    return Ok();
  }

  // Some bytes from the peer, waiting for them; the peer's end of the
  // connection is an error (the call is not finished when it is read for).
  Result<size_t> Read(uint8_t* buf, size_t cap) {
    if (!ssl_) return recvSome(buf, cap);
    for (;;) {
      ERR_clear_error();
      size_t got = 0;
      // Decrypted or buffered data comes first. One fill can bring several records, and waiting on
      // the socket while some are still unread could last until the time limit.
      if (SSL_read_ex(ssl_, buf, cap, &got) == 1) return got;
      // 0 is what SSL_read_ex returned, and SSL_get_error needs the return value of the failed
      // call.
      const int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return Fail(Code::kUnavailable, "otlp: the collector closed the connection");
      if (e != SSL_ERROR_WANT_READ) return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
      // A key update or session ticket may want an answer first.
      KESH_TRY(Flush());
      KESH_TRY(fill());
    }
  }

  // A last TLS close notice, if it goes without waiting.
  void Close() {
    // SSL_shutdown is an error before the handshake has finished.
    if (!ssl_ || !SSL_is_init_finished(ssl_)) return;
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    char buf[1024];
    for (int n; (n = BIO_read(out_bio_, buf, sizeof buf)) > 0;)
      (void)!::send(fd_, buf, static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    ERR_clear_error();
  }

 private:
  Status connectTo(const Address& a, const addrinfo* ai) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return Fail(Code::kUnavailable, "otlp: " + errnoText(errno));
    // Drops the socket of the address tried before. fd_ takes the new one at once, so every later
    // return leaves it to the destructor or the next try.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    int r;
    do r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS)
      return Fail(Code::kUnavailable, fmt::format("otlp: connecting to {}: {}", a.authority, errnoText(errno)));
    if (r < 0) {
      // The socket turns writable whether the connection was made or refused; SO_ERROR tells
      // which.
      KESH_TRY(wait(fd, POLLOUT));
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
      if (soerr != 0)
        return Fail(Code::kUnavailable, fmt::format("otlp: connecting to {}: {}", a.authority, errnoText(soerr)));
    }
    // Small frames should leave at once instead of waiting to be joined with later ones. A failure
    // only costs time, so it is ignored.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Ok();
  }

  Result<size_t> recvSome(uint8_t* buf, size_t cap) {
    for (;;) {
      // Reads first and waits only when nothing is there, which saves a poll when data has already
      // arrived.
      const ssize_t n = ::recv(fd_, buf, cap, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Code::kUnavailable, "otlp: the collector closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Code::kUnavailable, "otlp: reading from the collector: " + errnoText(errno));
      KESH_TRY(wait(fd_, POLLIN));
    }
  }

  // Moves what the socket has into the TLS input buffer.
  Status fill() {
    uint8_t buf[16384];
    KESH_ASSIGN_OR_RETURN(size_t n, recvSome(buf, sizeof buf));
    if (BIO_write(in_, buf, static_cast<int>(n)) != static_cast<int>(n))
      return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    return Ok();
  }

  // Until fd is ready for events, the call's bound passes or the context ends.
  Status wait(int fd, short events) {
    for (;;) {
      const auto now = Steady::now();
      if (now >= until_) {
        // own_bound_ picks the text: the caller's deadline gives the plain error, while the
        // sender's own limit is named with its length.
        if (!own_bound_) return Fail(kErrDeadlineExceeded);
        return Fail(Wrap(kErrDeadlineExceeded, "otlp: the collector did not answer within " +
                                                   FormatDuration(kCallTimeout)));
      }
      // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and spin until
      // the time was up.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - now).count();
      pollfd p[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
      // Clamped to poll's int. A timeout returns 0 with no events set, and the check at the top of
      // the loop then decides.
      const int r = ::poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Code::kUnavailable, "otlp: " + errnoText(errno));
      // Looked at before fd, so a busy socket cannot hide a cancelled context.
      if (p[1].revents != 0) {
        Status err = ctx_.Err();
        // A Status is true when it is Ok. If the eventfd has fired but the context names no error,
        // the wait still ends as cancelled.
        return err ? Fail(kErrCanceled) : err;
      }
      if (p[0].revents != 0) return Ok();
    }
  }

  // Borrowed, so a Conn must not outlive the context it was given.
  const Context& ctx_;
  const Steady::time_point until_;
  const bool own_bound_;
  const int cancel_fd_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;       // owned by ssl_
  BIO* out_bio_ = nullptr;  // owned by ssl_
  std::string pending_;     // bytes for the socket
};

// What one call heard back on its stream.
struct Call {
  // -1 matches no stream, so the callbacks ignore events until the request has an id.
  int32_t stream = -1;
  std::string body;  // the request's gRPC message
  // Bytes of body already handed to nghttp2.
  size_t sent = 0;
  std::string status;  // :status
  // Kept apart from the text, so that a missing status can be told from an empty one.
  bool has_grpc_status = false;
  std::string grpc_status, grpc_message;
  std::string answer;
  bool too_large = false;
  bool closed = false;
  uint32_t error_code = 0;
};

ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  Call* c = static_cast<Call*>(source->ptr);
  // nghttp2 calls this as often as it has room. With a body of 40000 bytes and a length of 16384
  // each time, it gives 16384, 16384 and 7232 bytes.
  const size_t n = std::min(length, c->body.size() - c->sent);
  std::memcpy(buf, c->body.data() + c->sent, n);
  c->sent += n;
  // Set along with the last bytes, this ends the request's side of the stream, so the collector
  // knows that no more is coming.
  if (c->sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  Call* c = static_cast<Call*>(user);
  // Trailers are HEADERS frames too, so grpc-status is found whether it comes with the first
  // headers or after the body.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != c->stream) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    c->status = v;
  } else if (n == "grpc-status") {
    c->has_grpc_status = true;
    c->grpc_status = v;
  } else if (n == "grpc-message") {
    // Cut while still encoded; an escape split by the cut is kept as it stands by statusText.
    c->grpc_message = v.substr(0, kMaxStatusText);
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  Call* c = static_cast<Call*>(user);
  if (stream != c->stream) return 0;
  // The chunk is dropped but the call goes on, since the status that decides the result comes
  // after the body. too_large then keeps readAnswer from parsing what was kept.
  if (c->answer.size() + len > kMaxAnswer) {
    c->too_large = true;
    return 0;
  }
  c->answer.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onClose(nghttp2_session*, int32_t stream, uint32_t error_code, void* user) {
  Call* c = static_cast<Call*>(user);
  if (stream != c->stream) return 0;
  c->closed = true;
  c->error_code = error_code;
  return 0;
}

// gRPC's percent-encoded status message, decoded; undecodable escapes kept.
// Callers quote it: it is the collector's text.
std::string statusText(std::string_view m) {
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    auto hex = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    // An escape needs two hex digits after the percent sign: a%20b%2 becomes "a b%2", the broken
    // one left alone.
    if (m[i] == '%' && i + 2 < m.size() && hex(m[i + 1]) >= 0 && hex(m[i + 2]) >= 0) {
      out += static_cast<char>(hex(m[i + 1]) * 16 + hex(m[i + 2]));
      i += 2;
    } else {
      out += m[i];
    }
  }
  return out;
}

// The OK answer's message: rejected spans go to the error handler.
void readAnswer(const Call& c) {
  // Nothing here changes the result of the call: grpc-status was already 0, so trouble with the
  // message goes to ReportError. An empty answer counts as full acceptance.
  if (c.too_large) {
    ReportError(Error(Code::kUnavailable, "otlp: the collector's answer was too large to read"));
    return;
  }
  const std::string_view a = c.answer;
  if (a.empty()) return;
  if (a.size() < 5) {
    ReportError(Error(Code::kInvalidArgument, "otlp: the collector's answer is not a gRPC message"));
    return;
  }
  // A gRPC message starts with a compression flag of one byte and a length of four, highest byte
  // first.
  const uint32_t len = (uint32_t(uint8_t(a[1])) << 24) | (uint32_t(uint8_t(a[2])) << 16) |
                       (uint32_t(uint8_t(a[3])) << 8) | uint32_t(uint8_t(a[4]));
  // A flag other than 0 means a compressed message, which is not read. The size is known to be at
  // least 5 here, so the subtraction cannot wrap.
  if (a[0] != 0 || a.size() - 5 < len) {
    ReportError(Error(Code::kInvalidArgument, "otlp: the collector's answer is not a gRPC message"));
    return;
  }
  Result<PartialSuccess> ps = DecodeTraceResponse(a.substr(5, len));
  if (!ps) {
    ReportError(ps.error());
  } else if (ps->rejected_spans > 0) {
    ReportError(
        Error(Code::kUnavailable, fmt::format("otlp: the collector rejected {} spans", ps->rejected_spans)));
  }
}

// Holds pointers, not copies, so both strings must live until the request is submitted; with these
// flags nghttp2 then copies them. That is why call keeps its header texts in named variables.
nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// One call at a time, each on its own connection: inFlight_ is held for the whole call, and just
// the TLS context is kept between calls.
class GrpcSender final : public SpanExporter {
 public:
  GrpcSender(Address a, HeaderList headers) : a_(std::move(a)), headers_(std::move(headers)) {}
  ~GrpcSender() override {
    if (tls_) SSL_CTX_free(tls_);
  }

  Status Export(const Context& ctx, std::span<const SpanData> spans) override {
    if (shut_.load()) return Fail(kErrExporterShutDown);
    // Encoded before the lock, so that callers queueing for the connection do this part side by
    // side.
    const std::string message = EncodeTraceRequest(spans);
    std::lock_guard lock(inFlight_);
    // Asked after the lock is won, since the context may have ended during the wait.
    KESH_TRY(ctx.Err());
    Steady::time_point until = Steady::now() + std::chrono::nanoseconds(kCallTimeout.count());
    bool own_bound = true;
    if (std::optional<Time> d = ctx.Deadline()) {
      // The deadline is a wall-clock time while the waits use the steady clock, so what is left of
      // it is carried over. With three seconds left, theirs replaces the ten-second limit and
      // own_bound turns false.
      const auto left = *d - SystemClock().Now();
      const Steady::time_point theirs = Steady::now() + std::chrono::duration_cast<Steady::duration>(left);
      if (theirs < until) {
        until = theirs;
        own_bound = false;
      }
    }
    // Turns the end of the context into something poll can watch.
    const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel < 0) return Fail(Code::kUnavailable, "otlp: " + errnoText(errno));
    Status s;
    {
      // sub is destroyed at the end of this block, before cancel is closed. In the other order the
      // callback could write to a descriptor number that already belongs to something else.
      Signal::Subscription sub = ctx.Done().OnClose([cancel] {
        const uint64_t one = 1;
        (void)!::write(cancel, &one, sizeof one);
      });
      s = call(ctx, until, own_bound, cancel, message);
    }
    ::close(cancel);
    return s;
  }

  Status Shutdown(const Context&) override {
    // Sets the flag and returns at once; an Export that has already passed its check runs on to
    // its end.
    shut_.store(true);
    return Ok();
  }

 private:
  // Caller holds inFlight_.
  Result<SSL_CTX*> tlsContext() {
    if (tls_) return tls_;
    ERR_clear_error();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    // A list of names, each led by its length: 2 for h2.
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    // SSL_CTX_set_alpn_protos answers 0 on success.
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(c) != 1 ||
        SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) != 0) {
      SSL_CTX_free(c);
      return Fail(Code::kUnavailable, "otlp: " + tlsErrorText());
    }
    // Makes the handshake fail on a certificate that does not verify, including against the host
    // set in StartTls.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Kept only once every step has worked, so a failed setup is tried afresh by the next call.
    tls_ = c;
    return tls_;
  }

  // Caller holds inFlight_.
  Status call(const Context& ctx, Steady::time_point until, bool own_bound, int cancel, const std::string& message) {
    Conn conn(ctx, until, own_bound, cancel);
    KESH_TRY(conn.Dial(a_));
    if (a_.tls) {
      KESH_ASSIGN_OR_RETURN(SSL_CTX * tls, tlsContext());
      KESH_TRY(conn.StartTls(tls, a_));
    }

    Call c;
    // The gRPC prefix of 0 for no compression and the length, highest byte first, then the
    // message. For 300 bytes the prefix is 00 00 00 01 2c.
    c.body.reserve(5 + message.size());
    const uint32_t len = static_cast<uint32_t>(message.size());
    c.body += '\0';
    for (int shift = 24; shift >= 0; shift -= 8) c.body += static_cast<char>((len >> shift) & 0xff);
    c.body += message;

    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Code::kUnavailable, "otlp: out of memory");
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session* session = nullptr;
    const int made = nghttp2_session_client_new(&session, cbs, &c);
    // The session has its own copy of the callbacks, so they can go at once, whether or not it was
    // made.
    nghttp2_session_callbacks_del(cbs);
    if (made != 0) return Fail(Code::kUnavailable, "otlp: out of memory");
    // Frees the session on every return below. Declared after c, it is destroyed first, which
    // matters because the session points at c.
    struct SessionFree {
      nghttp2_session* s;
      ~SessionFree() { nghttp2_session_del(s); }
    } owned{session};

    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) != 0)
      return Fail(Code::kUnavailable, "otlp: HTTP/2 settings could not be made");
    const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kAuthority = ":authority",
                      kPath = ":path", kType = "content-type", kGrpc = "application/grpc", kTe = "te",
                      kTrailers = "trailers";
    const std::string scheme = a_.tls ? "https" : "http";
    const std::string path(kGrpcExportPath);
    // HTTP/2 wants the pseudo-headers, those with a colon, ahead of all others, so the caller's
    // headers are appended after them.
    std::vector<nghttp2_nv> nva = {field(kMethod, kPost), field(kScheme, scheme), field(kAuthority, a_.authority),
                                   field(kPath, path),    field(kType, kGrpc),    field(kTe, kTrailers)};
    for (const auto& [name, value] : headers_) nva.push_back(field(name, value));
    nghttp2_data_provider body{};
    body.source.ptr = &c;
    body.read_callback = readBody;
    // Only queues the request and gives its stream id, or a negative error; the first bytes come
    // out of the loop below.
    c.stream = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &body, &c);
    if (c.stream < 0)
      return Fail(Code::kUnavailable, std::string("otlp: ") + nghttp2_strerror(c.stream));

    uint8_t buf[16384];
    for (;;) {
      for (;;) {
        const uint8_t* out = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &out);
        if (n < 0) return Fail(Code::kUnavailable, std::string("otlp: HTTP/2: ") + nghttp2_strerror(int(n)));
        if (n == 0) break;
        // out is valid only until the next nghttp2_session_mem_send, so Queue has to take the
        // bytes now.
        KESH_TRY(conn.Queue(out, static_cast<size_t>(n)));
      }
      // Everything goes out before the read; otherwise the collector could be waiting for the
      // request while this side waits for the answer.
      KESH_TRY(conn.Flush());
      // Tested before the read: after the stream has closed, the collector may send nothing more
      // and Read would wait for the time limit.
      if (c.closed) break;
      // The session is over although the stream did not close, so there is no answer left to wait
      // for.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
        return Fail(Code::kUnavailable, "otlp: the collector ended the HTTP/2 connection before answering");
      KESH_ASSIGN_OR_RETURN(size_t got, conn.Read(buf, sizeof buf));
      // Runs the callbacks that fill c, and may queue replies such as a settings acknowledgement,
      // which the next round sends.
      const ssize_t used = nghttp2_session_mem_recv(session, buf, got);
      if (used < 0)
        return Fail(Code::kUnavailable,
                    std::string("otlp: the collector does not speak HTTP/2: ") + nghttp2_strerror(int(used)));
    }
    // Say goodbye without waiting to be heard.
    if (nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR) == 0) {
      const uint8_t* out = nullptr;
      // Failures are ignored here, as the outcome is already in c.
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &out)) > 0;)
        if (!conn.Queue(out, static_cast<size_t>(n))) break;
    }
    conn.Close();

    // Checked from the outside in: a reset stream, then the HTTP status, then the gRPC one. A
    // proxy's error page, say, is reported by its HTTP status and not as a missing grpc-status.
    if (c.error_code != NGHTTP2_NO_ERROR)
      return Fail(Code::kUnavailable,
                  fmt::format("otlp: the collector reset the call ({})", nghttp2_http2_strerror(c.error_code)));
    if (c.status != "200")
      return Fail(Code::kUnavailable, fmt::format("otlp: the collector answered HTTP status {}",
                                                  c.status.empty() ? "(none)" : c.status));
    if (!c.has_grpc_status) return Fail(Code::kUnavailable, "otlp: the collector's answer carried no grpc-status");
    if (c.grpc_status != "0") {
      std::string text = fmt::format("otlp: the collector answered gRPC status {}", Quote(c.grpc_status));
      if (!c.grpc_message.empty()) text += ": " + Quote(statusText(c.grpc_message));
      return Fail(Code::kUnavailable, std::move(text));
    }
    readAnswer(c);
    return Ok();
  }

  const Address a_;
  const HeaderList headers_;
  std::mutex inFlight_;
  SSL_CTX* tls_ = nullptr;  // guarded by inFlight_; made at the first https call
  std::atomic<bool> shut_{false};
};

void discard(const char*, va_list) {}

}  // namespace

// Checks the address and headers but connects to nothing, so an unreachable collector shows only
// at the first Export.
Result<std::unique_ptr<SpanExporter>> NewGrpcSender(std::string endpoint,
                                                    std::map<std::string, std::string> headers) {
  KESH_ASSIGN_OR_RETURN(Address a, parseAddress(endpoint));
  KESH_ASSIGN_OR_RETURN(HeaderList h, requestHeaders(headers));
  return std::unique_ptr<SpanExporter>(new GrpcSender(std::move(a), std::move(h)));
}

// The callback is global to nghttp2, not set per session, so this covers the whole process.
void SilenceGrpcLog() { nghttp2_set_debug_vprintf_callback(discard); }

}  // namespace kesh::otlp
