/*
 * Runs the HTTP sender against real local servers and checks both the Status it returns and what
 * reached the other side. Most tests pair a Collector, which records requests and plays back a
 * chosen status, delay and body, with a Served that runs its handler and a sender aimed at that
 * server's address. RawListener and a bare socket stand in where the peer must break HTTP or
 * refuse the connection. The Collector is declared before its Served in each test, so the server
 * is destroyed first and its handler never outlives the fields it uses.
 */
#include "otlp/http_sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/testing/served.h"
#include "otlp/errors.h"
#include "otlp/testing/decode.h"
#include "otlp/testing/raw_listener.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::otlp {
namespace {

using kesh::testing::DecodeTraceRequest;

// A stand-in collector: keeps each request and answers as told.
struct Collector {
  struct Got {
    std::string method, target;
    http::Headers headers;
    std::string body;
  };
  // Guards got, which the handler appends to while a test may be counting. Tests index got
  // directly only after Export has returned, when the handler has already stored the request.
  std::mutex mu;
  std::vector<Got> got;
  std::atomic<int> status{200};
  std::atomic<int> delay_ms{0};
  // Neither locked nor atomic, so tests change it only between exports.
  std::string answer;  // the response body

  http::Handler Handler() {
    return [this](http::Request& req, http::Response& res) {
      // The body is capped at 1 << 24 bytes (16 MiB). A failed read is stored as "?", so the
      // request still counts.
      Result<std::string> body = req.ReadBody(1 << 24);
      {
        // The request is recorded before the delay, so it counts even when the client gives up
        // waiting; the inner scope frees the lock before the sleep, so Count does not block
        // meanwhile.
        std::lock_guard l(mu);
        got.push_back({req.method(), req.target(), req.headers(), body ? *body : "?"});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      res.SetStatus(status.load());
      res.SetHeader("Content-Type", "application/x-protobuf");
      res.Write(answer);
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// All n spans share one resource and one scope but get their own ids; times stay at their defaults
// because these tests do not look at them.
std::vector<SpanData> Batch(int n) {
  auto res = std::make_shared<const Resource>(Resource{{Text("service.name", "kesh-daemon")}, ""});
  auto scope = std::make_shared<const Scope>(Scope{"kesh/otelexport"});
  std::vector<SpanData> out(n);
  for (SpanData& s : out) {
    s.trace_id = NewTraceId();
    s.span_id = NewSpanId();
    s.name = "invoke_agent builder";
    s.resource = res;
    s.scope = scope;
  }
  return out;
}

std::unique_ptr<SpanExporter> Sender(const std::string& url,
                                     std::map<std::string, std::string> headers = {}) {
  auto s = NewHttpSender(url, std::move(headers));
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // result.
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

TEST(OtlpHttpSender, PostsTheProtobufRequestToTheWholeAddressWithTheHeaders) {
  Collector c;
  kesh::testing::Served served(c.Handler());
  auto sender = Sender(served.url("/v1/traces"), {{"Authorization", "Bearer k1"}, {"X-Team", "t"}});
  ASSERT_TRUE(sender->Export(Context::Background(), Batch(3)));
  ASSERT_EQ(c.Count(), 1u);
  const Collector::Got& g = c.got[0];
  EXPECT_EQ(g.method, "POST");
  EXPECT_EQ(g.target, "/v1/traces");
  EXPECT_EQ(http::HeaderValue(g.headers, "Content-Type"), "application/x-protobuf");
  EXPECT_EQ(http::HeaderValue(g.headers, "Authorization"), "Bearer k1");
  EXPECT_EQ(http::HeaderValue(g.headers, "X-Team"), "t");
  EXPECT_EQ(http::HeaderValue(g.headers, "Content-Encoding"), "");
  const std::string text = DecodeTraceRequest(g.body);
  size_t spans = 0;
  // Each span carries the name once in the text form, so counting its occurrences counts the
  // spans; at + 1 moves the search past the match just found.
  for (size_t at = text.find("invoke_agent builder"); at != std::string::npos;
       at = text.find("invoke_agent builder", at + 1))
    ++spans;
  EXPECT_EQ(spans, 3u) << text;

  // An address without a path posts to "/".
  auto bare = Sender(served.url(""));
  ASSERT_TRUE(bare->Export(Context::Background(), Batch(1)));
  ASSERT_EQ(c.Count(), 2u);
  EXPECT_EQ(c.got[1].target, "/");
}

TEST(OtlpHttpSender, OnlyA2xxAnswerIsSuccessAndNothingIsRetried) {
  Collector c;
  kesh::testing::Served served(c.Handler());
  auto sender = Sender(served.url("/v1/traces"));
  struct Case {
    int status;
    bool ok;
  };
  // 202 shows that success is not limited to 200, and 301 lies just past the accepted range of 200
  // to 299. One sender serves all the cases, so an export also has to work after an earlier one
  // failed.
  for (Case k : {Case{200, true}, Case{202, true}, Case{500, false}, Case{400, false},
                 Case{301, false}, Case{404, false}}) {
    c.status = k.status;
    const size_t before = c.Count();
    Status s = sender->Export(Context::Background(), Batch(2));
    EXPECT_EQ(bool(s), k.ok) << k.status;
    // Exactly one more request per export, after a 500 too, is what shows that nothing was sent
    // again.
    EXPECT_EQ(c.Count(), before + 1) << k.status;
  }
}

TEST(OtlpHttpSender, RejectedSpansAndGarbageAnswersGoToTheErrorHandler) {
  std::atomic<int> errors{0};
  // The handler holds a reference to the local counter, so the previous handler is kept here and
  // put back at the end of the test.
  ErrorHandler prev = SetErrorHandler([&](const Error&) { ++errors; });
  Collector c;
  kesh::testing::Served served(c.Handler());
  auto sender = Sender(served.url("/v1/traces"));
  ASSERT_TRUE(sender->Export(Context::Background(), Batch(1)));
  EXPECT_EQ(errors.load(), 0);
  // partial_success { rejected_spans: 2 }
  c.answer = std::string("\x0a\x02\x08\x02", 4);
  ASSERT_TRUE(sender->Export(Context::Background(), Batch(2)));
  EXPECT_EQ(errors.load(), 1);
  // These bytes do not decode as a response. The status is still 200, so the export succeeds and
  // the counter goes from 1 to 2.
  c.answer = "\xff\xff";
  ASSERT_TRUE(sender->Export(Context::Background(), Batch(2)));
  EXPECT_EQ(errors.load(), 2);
  SetErrorHandler(prev);
}

TEST(OtlpHttpSender, ASlowCollectorIsBoundedByTheCallersContext) {
  Collector c;
  c.delay_ms = 1500;
  kesh::testing::Served served(c.Handler());
  auto sender = Sender(served.url("/v1/traces"));
  // 300 ms is far below both the collector's 1500 ms delay and the sender's own 10 s bound, so
  // only the caller's deadline can end this export in time.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
  const auto t0 = std::chrono::steady_clock::now();
  Status s = sender->Export(ctx, Batch(1));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kDeadlineExceeded) << s.error().text();
  // The limit leaves slack for a slow machine yet stays under 1500 ms, which proves that Export
  // did not wait for the answer.
  EXPECT_LT(took, std::chrono::milliseconds(1200));
  cancel();
}

using kesh::testing::RawListener;

TEST(OtlpHttpSender, AGarbageAnswerOrAnEarlyCloseIsAFailedExport) {
  // The three replies are a close without a single byte, a first line that is not HTTP, and a 200
  // that promises 50 body bytes but delivers 5. The last shows that a good status is not enough
  // when the body is cut short.
  for (std::string reply : {std::string(), std::string("garbage\r\n\r\n"),
                            std::string("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort")}) {
    RawListener l(reply);
    auto sender = Sender("http://127.0.0.1:" + std::to_string(l.port) + "/v1/traces");
    Status s = sender->Export(Context::Background(), Batch(1));
    EXPECT_FALSE(s) << reply;
  }
  // A bound port nobody listens on: the connection is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind and getsockname then tells which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);
  auto sender = Sender("http://127.0.0.1:" + std::to_string(port) + "/v1/traces");
  // The socket stays open until this export is done, so no other program can be given the port in
  // the meantime.
  EXPECT_FALSE(sender->Export(Context::Background(), Batch(1)));
  ::close(fd);
}

TEST(OtlpHttpSender, RefusesAddressesItCannotSendToAndExportsAfterShutdown) {
  for (const char* bad : {"", "127.0.0.1:4318/v1/traces", "ftp://h/x", "http://", "https:///v1"}) {
    auto s = NewHttpSender(bad, {});
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().code(), Code::kInvalidArgument) << bad;
  }
  Collector c;
  kesh::testing::Served served(c.Handler());
  auto sender = Sender(served.url("/v1/traces"));
  ASSERT_TRUE(sender->Shutdown(Context::Background()));
  Status s = sender->Export(Context::Background(), Batch(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrExporterShutDown));
  // No request arrived, so the refusal comes before anything is sent.
  EXPECT_EQ(c.Count(), 0u);
}

// HTTPS against certificates the test makes: trusted through SSL_CERT_FILE,
// and one made for another host name refused.
TEST(OtlpHttpSender, HttpsVerifiesTheCertificateAndTheHostName) {
  kesh::testing::TempDir dir;
  // Makes a self-signed certificate and key named after stem, valid for the address or name in
  // san. It returns nothing because ASSERT_EQ may only be used in a void function.
  auto make = [&](const std::string& stem, const std::string& san) {
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.Sub(stem + ".key"),
         "-out", dir.Sub(stem + ".pem"), "-days", "2", "-subj", "/CN=kesh-test",
         "-addext", "subjectAltName=" + san},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  make("good", "IP:127.0.0.1");
  make("other", "DNS:collector.example");
  for (const std::string stem : {"good", "other"}) {
    Collector c;
    http::ServerOptions opts;
    opts.tls_cert_file = dir.Sub(stem + ".pem");
    opts.tls_key_file = dir.Sub(stem + ".key");
    kesh::testing::Served served(c.Handler(), opts);
    // The served certificate is made trusted in both rounds, so in the "other" round the name
    // mismatch is the only reason left to refuse it.
    kesh::testing::ScopedEnv env("SSL_CERT_FILE", dir.Sub(stem + ".pem"));
    auto sender = Sender("https://" + served.server().addr() + "/v1/traces", {{"X-Key", "k2"}});
    Status s = sender->Export(Context::Background(), Batch(1));
    if (stem == "good") {
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_EQ(c.Count(), 1u);
      EXPECT_EQ(http::HeaderValue(c.got[0].headers, "X-Key"), "k2");
    } else {
      EXPECT_FALSE(s);
      // The handler never ran: the connection failed in the handshake, before the request and its
      // headers were sent.
      EXPECT_EQ(c.Count(), 0u);
    }
  }
}

}  // namespace
}  // namespace kesh::otlp
