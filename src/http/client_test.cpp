#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "http/testing/served.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::http {
namespace {

using kesh::testing::Served;


TEST(HttpClient, SendsTheRequestAndReadsTheReply) {
  Served s([](Request& req, Response& res) {
    Result<std::string> body = req.ReadBody(1 << 20);
    res.SetStatus(req.path() == "/missing" ? 404 : 201);
    res.SetHeader("X-Echo", req.Header("X-In"));
    res.Write(req.method() + ":" + (body ? *body : "?"));
  });
  ClientRequest r;
  r.method = "POST";
  r.url = s.url("/v?q=1");
  r.headers = {{"X-In", "hello"}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  Result<ClientReply> reply = Exchange(Context::Background(), r);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(HeaderValue(reply->headers, "x-echo"), "hello");
  EXPECT_EQ(reply->body, R"(POST:{"a":1})");
  r.url = s.url("/missing");
  reply = Exchange(Context::Background(), r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
}

TEST(HttpClient, CapsTheReplyAndBoundsTheExchange) {
  std::atomic<bool> release{false};
  Served s([&](Request& req, Response& res) {
    if (req.path() == "/big") res.Write(std::string(2000, 'x'));
    if (req.path() == "/slow")
      for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.Write("ok");
  });
  ClientRequest r;
  r.url = s.url("/big");
  r.max_reply = 1000;
  Result<ClientReply> big = Exchange(Context::Background(), r);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), kErrReplyTooLarge)) << big.error().text();
  r.max_reply = 2002;
  EXPECT_TRUE(Exchange(Context::Background(), r));

  r.url = s.url("/slow");
  r.timeout = 200 * kMillisecond;
  auto start = std::chrono::steady_clock::now();
  Result<ClientReply> late = Exchange(Context::Background(), r);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrDeadlineExceeded)) << late.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  r.timeout = 10 * kSecond;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    c();
  });
  start = std::chrono::steady_clock::now();
  Result<ClientReply> cancelled = Exchange(ctx, r);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  release = true;
}

TEST(HttpClient, RefusesWhatIsNotAnHttpURLAndNamesAnUnreachableHost) {
  for (const char* url : {"ftp://h/x", "h:80/x", "http:///x", "http://u@h/x", "http://h/a b",
                          // Ports: past 65535, far past any integer, signed, not decimal.
                          "http://127.0.0.1:65536/", "http://[::1]:70000/", "http://h:65536/x",
                          "http://127.0.0.1:99999999999999999999999999/", "http://h:-1/", "http://h:+80/",
                          "http://h:0x50/"}) {
    SCOPED_TRACE(url);
    ClientRequest r;
    r.url = url;
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), Code::kInvalidArgument);
  }
  // A port nobody listens on.
  auto probe = Server::Listen("127.0.0.1:0", [](Request&, Response&) {});
  ASSERT_TRUE(probe);
  const std::string addr = (*probe)->addr();
  probe->reset();
  ClientRequest r;
  r.url = "http://" + addr + "/";
  Result<ClientReply> reply = Exchange(Context::Background(), r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::kUnavailable);
  EXPECT_NE(reply.error().text().find(addr), std::string::npos) << reply.error().text();
}

// A hostile peer on 127.0.0.1: for each connection, reads the request's
// header and then answers first and whatever more() gives until the client
// stops reading or `most` bytes went.
class Flooder {
 public:
  Flooder(std::string first, std::function<std::string()> more, size_t most)
      : first_(std::move(first)), more_(std::move(more)), most_(most) {
    const testing::Listening l = testing::ListenLoopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Flooder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  size_t sent() const { return sent_.load(); }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (most_ == 0)  // silent: holds the connection until the client goes
      while (::read(c, buf, sizeof buf) > 0) {
      }
    std::string piece = first_;
    while (sent_ < most_) {
      const ssize_t n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
      piece = more_();
    }
    ::close(c);
  }

  std::string first_;
  std::function<std::string()> more_;
  size_t most_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// A hostile server's endless or countless header is refused without the
// client reading on or holding what it sent.
TEST(HttpClient, AServerAnsweringEndlessHeadersIsRefusedAndTheMemoryStaysSmall) {
  const std::string line(4096, 'a');
  int n = 0;
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string()> more;
  };
  const Case cases[] = {
      {"an endless status line", "HTTP/1.1 200 ", [&] { return line; }},
      {"an endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", [&] { return line; }},
      {"endless header lines", "HTTP/1.1 200 OK\r\n",
       [&] { return "X-" + std::to_string(n++) + ": " + line.substr(0, 1000) + "\r\n"; }},
      {"10,000 short header lines", "HTTP/1.1 200 OK\r\n",
       [&] {
         if (n >= 10000) return std::string("Content-Length: 0\r\n\r\n");
         std::string block;
         for (int i = 0; i < 100; ++i) block += "X-" + std::to_string(n++) + ": v\r\n";
         return block;
       }},
  };
  const int64_t idle = kesh::testing::SelfStatusKB("VmRSS");
  ASSERT_GT(idle, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n = 0;
    constexpr size_t kMost = 256u << 20;
    Flooder f(c.first, c.more, kMost);
    ClientRequest r;
    r.url = f.url();
    r.timeout = 20 * kSecond;
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), Code::kUnavailable) << reply.error().text();
    EXPECT_NE(reply.error().text().find("the reply's header is too large"), std::string::npos)
        << reply.error().text();
    EXPECT_LT(f.sent(), kMost);
  }
  EXPECT_LT(kesh::testing::SelfStatusKB("VmHWM") - idle, 100 * 1024) << "peak kB above idle";
}

// A header value that would break the request across lines is never sent.
TEST(HttpClient, RefusesAHeaderHoldingALineBreak) {
  std::atomic<int> calls{0};
  Served s([&](Request&, Response& res) {
    ++calls;
    res.Write("ok");
  });
  const Header bad[] = {
      {"Authorization", "Bearer ksh_1\r\nX-Injected: 1"},
      {"Authorization", "Bearer ksh_1\nX-Injected: 1"},
      {"Authorization", "Bearer ksh_1\r"},
      {"X-Zero", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  for (const Header& h : bad) {
    SCOPED_TRACE(h.name + "=" + h.value);
    ClientRequest r;
    r.url = s.url("/");
    r.headers = {{"X-Fine", "yes"}, h};
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), Code::kInvalidArgument) << reply.error().text();
  }
  EXPECT_EQ(calls.load(), 0);
  ClientRequest r;
  r.url = s.url("/");
  r.headers = {{"X-Fine", "tabs\tand spaces are fine"}};
  EXPECT_TRUE(Exchange(Context::Background(), r));
}

// A failed exchange says what failed, in the words a person knows from curl.
TEST(HttpClient, AFailedConnectionSaysWhatFailed) {
  auto probe = Server::Listen("127.0.0.1:0", [](Request&, Response&) {});
  ASSERT_TRUE(probe);
  const std::string closed = "http://" + (*probe)->addr() + "/";
  probe->reset();
  // A server that takes the request and never answers.
  Flooder silent("", [] { return std::string(); }, 0);
  struct Case {
    const char* name;
    std::string url;
    Duration timeout;
    Code code;
    const char* words;
  };
  const Case cases[] = {
      {"nobody listens", closed, 5 * kSecond, Code::kUnavailable, ": connection refused"},
      {"no answer in time", silent.url(), 300 * kMillisecond, Code::kDeadlineExceeded, "timed out while reading"},
      // A name the resolver answers from the hosts file, no name server.
      {"a name", "http://localhost:" + closed.substr(closed.rfind(':') + 1), 5 * kSecond, Code::kUnavailable,
       ": connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest r;
    r.url = c.url;
    r.timeout = c.timeout;
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code) << reply.error().text();
    EXPECT_NE(reply.error().text().find(c.words), std::string::npos) << reply.error().text();
  }
}

// An HTTPS server with a certificate made for the test: refused until
// SSL_CERT_FILE names that certificate.
TEST(HttpClient, VerifiesCertificatesAgainstTheStoreOrSslCertFile) {
  kesh::testing::TempDir dir;
  const std::string cert = dir.Sub("cert.pem"), key = dir.Sub("key.pem");
  kesh::testing::ProgramResult made = kesh::testing::RunProgram(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ServerOptions o;
  o.tls_cert_file = cert;
  o.tls_key_file = key;
  Served tls([](Request&, Response& res) { res.Write("secure"); }, o);
  ClientRequest r;
  r.url = "https://" + tls.server().addr() + "/";
  {
    kesh::testing::ScopedEnv env("SSL_CERT_FILE", dir.Sub("none.pem"));
    Result<ClientReply> refused = Exchange(Context::Background(), r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::kUnavailable);
  }
  {
    kesh::testing::ScopedEnv env("SSL_CERT_FILE", cert);
    Result<ClientReply> ok = Exchange(Context::Background(), r);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->body, "secure");
  }
}


// A 2xx body handed to the request's sink arrives whole, in pieces, with
// either framing; another status collects its body as without a sink.
TEST(HttpClient, ABodySinkGetsA2xxBodyPieceByPiece) {
  std::string body;
  for (int i = 0; body.size() < 300 * 1024; ++i) body += fmt::format("{{\"n\":{}}},", i);
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 70000) {
    const std::string_view part = std::string_view(body).substr(at, 70000);
    chunked += fmt::format("{:x}\r\n", part.size()) + std::string(part) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;  // the whole reply as sent
    bool sunk;
    std::string collected;
  };
  const Case cases[] = {
      {"Content-Length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body, true, ""},
      {"chunked", "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, true, ""},
      {"until the connection closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true, ""},
      {"an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", false, "missing"},
      {"a redirect", "HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\nthere", false, "there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flooder f(c.raw, [] { return std::string(); }, c.raw.size());
    std::string joined;
    int pieces = 0;
    ClientRequest r;
    r.url = f.url();
    r.body_sink = [&](std::string_view piece) -> Status {
      ++pieces;
      joined.append(piece);
      return Ok();
    };
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, c.collected);
    if (c.sunk) {
      EXPECT_EQ(joined, body);
      EXPECT_GT(pieces, 1);
    } else {
      EXPECT_EQ(pieces, 0);
    }
  }
}

// The reply's cap holds for a sunk body, and a sink's failure ends the
// exchange at once with its own error: the client reads no further.
TEST(HttpClient, ABodySinkIsBoundedAndItsFailureStopsTheRead) {
  const std::string block(64 * 1024, 'b');
  constexpr size_t kMost = 256u << 20;
  {
    Flooder f(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMost), [&] { return block; }, kMost);
    uint64_t got = 0;
    ClientRequest r;
    r.url = f.url();
    r.max_reply = 1 << 20;
    r.body_sink = [&](std::string_view piece) -> Status {
      got += piece.size();
      return Ok();
    };
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(Is(reply.error(), kErrReplyTooLarge)) << reply.error().text();
    EXPECT_LE(got, r.max_reply);
    EXPECT_LT(f.sent(), kMost);
  }
  {
    Flooder f(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMost), [&] { return block; }, kMost);
    int calls = 0;
    ClientRequest r;
    r.url = f.url();
    r.max_reply = kMost;
    r.timeout = 20 * kSecond;
    r.body_sink = [&](std::string_view) -> Status {
      ++calls;
      return Fail(Code::kCorruption, "the piece does not read");
    };
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), Code::kCorruption);
    EXPECT_EQ(reply.error().text(), "the piece does not read");
    EXPECT_EQ(calls, 1);
    EXPECT_LT(f.sent(), kMost);
  }
}

}  // namespace
}  // namespace kesh::http
