#include "otlp/grpc_sender.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "http/testing/served.h"
#include "otlp/errors.h"
#include "otlp/testing/grpc_collector.h"
#include "otlp/testing/raw_listener.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::otlp {
namespace {

using kesh::testing::GrpcStandIn;

// Builds n spans that share one resource and one scope through shared pointers; each gets fresh
// ids and the same name. Since the name is repeated n times, counting it in the received text
// counts the spans that arrived.
std::vector<SpanData> Spans(int n, const std::string& name = "invoke_agent builder") {
  auto res = std::make_shared<const Resource>(Resource{{Text("service.name", "kesh-daemon")}, ""});
  auto scope = std::make_shared<const Scope>(Scope{"kesh/otelexport"});
  std::vector<SpanData> out(n);
  for (SpanData& s : out) {
    s.trace_id = NewTraceId();
    s.span_id = NewSpanId();
    s.name = name;
    s.resource = res;
    s.scope = scope;
  }
  return out;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" in "aaa" is
// found at 0 and at 1, giving 2.
size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. A failed creation
// is therefore recorded, and the caller receives a null pointer.
std::unique_ptr<SpanExporter> GrpcSender(const std::string& url, std::map<std::string, std::string> headers = {}) {
  auto s = NewGrpcSender(url, std::move(headers));
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

TEST(OtlpGrpcSender, CallsExportWithTheRequestAndTheTargetsHeadersAsMetadata) {
  GrpcStandIn col;
  // Names go lower-cased; the call's own content-type is never replaced.
  auto sender = GrpcSender(col.url() + "/v1/traces",
                           {{"Authorization", "Bearer k1"}, {"X-Team", "t"}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(sender->Export(Context::Background(), Spans(3)));
  ASSERT_EQ(col.Count(), 1u);
  // The endpoint was given with the path /v1/traces, yet the method called is the fixed one.
  EXPECT_EQ(col.Method(0), kGrpcExportPath);
  EXPECT_EQ(col.Metadata(0, "authorization"), std::vector<std::string>{"Bearer k1"});
  EXPECT_EQ(col.Metadata(0, "x-team"), std::vector<std::string>{"t"});
  EXPECT_EQ(col.Metadata(0, "content-type"), std::vector<std::string>{});
  EXPECT_EQ(Occurrences(col.Text(0), "name: \"invoke_agent builder\""), 3u) << col.Text(0);

  // A batch larger than HTTP/2's first flow-control window of 64 KiB.
  ASSERT_TRUE(sender->Export(Context::Background(), Spans(2000, "invoke_agent " + std::string(40, 'w'))));
  ASSERT_EQ(col.Count(), 2u);
  // Each name is 13 + 40 = 53 bytes, so 2000 names alone take 106000 bytes. The body cannot fit in
  // one 65535-byte window, and the sender has to go on sending once the peer grants more.
  EXPECT_GT(col.Body(1).size(), 65535u);
  EXPECT_EQ(Occurrences(col.Text(1), "name: \"invoke_agent www"), 2000u);
}

TEST(OtlpGrpcSender, OnlyGrpcStatusZeroIsSuccessAndNothingIsRetried) {
  std::atomic<int> errors{0};
  // The handler captures the local counter by reference and is installed process-wide, so the
  // previous one has to be put back before this test returns.
  ErrorHandler prev = SetErrorHandler([&](const Error&) { ++errors; });
  GrpcStandIn col;
  auto sender = GrpcSender(col.url());
  struct Case {
    const char* mode;
    bool ok;
    int errors;  // reports to the error handler
  };
  // "reject" is an OK answer that reports rejected spans: the export succeeds and the handler
  // hears of it once. The closing "ok" shows that the same sender still works after a failed call.
  for (Case k : {Case{"ok", true, 0}, Case{"unavailable", false, 0}, Case{"reject", true, 1}, Case{"ok", true, 0}}) {
    SCOPED_TRACE(k.mode);
    col.Answer(k.mode);
    const size_t before = col.Count();
    errors = 0;
    Status s = sender->Export(Context::Background(), Spans(2));
    EXPECT_EQ(bool(s), k.ok) << (s ? "" : s.error().text());
    if (!s) {
      EXPECT_EQ(s.error().code(), Code::kUnavailable);
      EXPECT_NE(s.error().text().find("gRPC status \"14\": \"the stand-in is down\""), std::string::npos)
          << s.error().text();
    }
    // Exactly one more call, even after "unavailable", is what proves that nothing was retried.
    EXPECT_EQ(col.Count(), before + 1);
    EXPECT_EQ(errors.load(), k.errors);
  }
  SetErrorHandler(prev);
}

TEST(OtlpGrpcSender, AHeldAnswerEndsWithTheCallersDeadlineOrCancel) {
  GrpcStandIn col;
  col.Answer("hang");
  auto sender = GrpcSender(col.url());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300 * kMillisecond);
    Status s = sender->Export(ctx, Spans(1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kDeadlineExceeded) << s.error().text();
    cancel();
  }
  {
    // Cancelled once the call is held (the call above may not have come so
    // far before its deadline on a loaded machine).
    const size_t held = col.Count() + 1;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The wait is bounded, so cancel runs even if the call never arrives, and both the export and
    // the join below can finish.
    std::thread canceller([&, cancel = cancel] {
      col.WaitFor(held, 60 * kSecond);
      cancel();
    });
    Status s = sender->Export(ctx, Spans(1));
    // Joined before the assertion, because a failing ASSERT returns at once and destroying a
    // joinable std::thread terminates the process.
    canceller.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kCancelled) << s.error().text();
  }
  // The sender is free again for the next batch.
  col.Answer("ok");
  const size_t before = col.Count();
  EXPECT_TRUE(sender->Export(Context::Background(), Spans(1)));
  EXPECT_EQ(col.Count(), before + 1);
}

using kesh::testing::RawListener;

TEST(OtlpGrpcSender, APeerThatIsNoGrpcCollectorIsAFailedExportNotAWait) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"closes at once", ""},
      {"answers HTTP/1.1", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
      {"writes garbage", std::string(64, '\x7f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener l(c.reply);
    auto sender = GrpcSender("http://127.0.0.1:" + std::to_string(l.port));
    // No timeout is set on this context, so the sender itself has to notice the bad peer; one that
    // kept waiting would hang the test.
    Status s = sender->Export(Context::Background(), Spans(1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kUnavailable) << s.error().text();
  }
  // A real HTTP/1 server: the answer is no gRPC answer.
  kesh::testing::Served http1([](http::Request&, http::Response& res) { res.SetStatus(200); });
  auto sender = GrpcSender(http1.url(""));
  Status s = sender->Export(Context::Background(), Spans(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kUnavailable) << s.error().text();

  // A bound port nobody listens on: the connection is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the kernel choose a free one and getsockname reads it back.
  // The socket is kept open until after the export, which keeps the port from being given to
  // someone else.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto refused = GrpcSender("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  s = refused->Export(Context::Background(), Spans(1));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kUnavailable);
  EXPECT_NE(s.error().text().find("Connection refused"), std::string::npos) << s.error().text();
  ::close(fd);
}

TEST(OtlpGrpcSender, AHostNameIsLookedUpAndEachAddressTried) {
  GrpcStandIn col;
  // localhost may give ::1 first, where nothing listens; 127.0.0.1 answers.
  auto sender = GrpcSender("http://localhost:" + col.port());
  Status s = sender->Export(Context::Background(), Spans(1));
  ASSERT_TRUE(s) << s.error().text();
  // An address that refuses the connection leaves no call behind, so trying several still delivers
  // the batch once.
  EXPECT_EQ(col.Count(), 1u);
}

TEST(OtlpGrpcSender, RefusesAddressesAndHeadersItCannotSendAndExportsAfterShutdown) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> headers;
  };
  // In order: no address, no scheme, a foreign scheme, two empty hosts, ports just outside 1 to
  // 65535, a port with a letter, an unclosed IPv6 bracket, a name with a space, and values holding
  // CR LF and NUL. The last string is given its length because a plain literal would end at the
  // NUL.
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1:4317", {}},
      {"grpc://h:4317", {}},
      {"http://", {}},
      {"https:///v1", {}},
      {"http://h:0", {}},
      {"http://h:65536", {}},
      {"http://h:43x7", {}},
      {"http://[::1:4317", {}},
      {"http://h:4317", {{"bad name", "v"}}},
      {"http://h:4317", {{"x-key", "a\r\nb"}}},
      {"http://h:4317", {{"x-key", std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto s = NewGrpcSender(c.endpoint, c.headers);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
    // A header's value never shows in the error.
    EXPECT_EQ(s.error().text().find("a\r\nb"), std::string::npos);
  }
  // Only creation is tried, so no server has to exist at h. The tab in the value is the one
  // control character shown to be accepted.
  for (const char* good : {"http://h:4317", "https://h", "http://[::1]:4317/x", "http://user@h:1"}) {
    EXPECT_TRUE(NewGrpcSender(good, {{"x-key", "tab\tok"}})) << good;
  }
  GrpcStandIn col;
  auto sender = GrpcSender(col.url());
  ASSERT_TRUE(sender->Shutdown(Context::Background()));
  Status s = sender->Export(Context::Background(), Spans(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrExporterShutDown));
  // After Shutdown the export fails before any call reaches the collector.
  EXPECT_EQ(col.Count(), 0u);
}

// TLS against certificates the test makes: trusted through SSL_CERT_FILE,
// one made for another host name refused, and a TLS server that offers no
// HTTP/2 refused.
TEST(OtlpGrpcSender, HttpsVerifiesTheCertificateAndTheHostNameAndWantsH2) {
  kesh::testing::TempDir dir;
  // Makes a self-signed certificate, so the same file can serve as the trust store. Both
  // certificates carry the same CN; only the subjectAltName differs. -nodes leaves the key
  // unencrypted, so no passphrase is needed to load it.
  auto make = [&](const std::string& stem, const std::string& san) {
    kesh::testing::ProgramResult r = kesh::testing::RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.Sub(stem + ".key"), "-out",
         dir.Sub(stem + ".pem"), "-days", "2", "-subj", "/CN=kesh-test", "-addext", "subjectAltName=" + san},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  make("good", "IP:127.0.0.1");
  make("other", "DNS:collector.example");
  for (const std::string stem : {"good", "other"}) {
    SCOPED_TRACE(stem);
    GrpcStandIn col(dir.Sub(stem + ".pem"), dir.Sub(stem + ".key"));
    kesh::testing::ScopedEnv env("SSL_CERT_FILE", dir.Sub(stem + ".pem"));
    auto sender = GrpcSender(col.url(), {{"X-Key", "k2"}});
    Status s = sender->Export(Context::Background(), Spans(1));
    if (stem == "good") {
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_EQ(col.Count(), 1u);
      EXPECT_EQ(col.Metadata(0, "x-key"), std::vector<std::string>{"k2"});
      // The connection is made anew for each batch.
      ASSERT_TRUE(sender->Export(Context::Background(), Spans(1)));
      EXPECT_EQ(col.Count(), 2u);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().text().find("TLS with 127.0.0.1:" + col.port()), std::string::npos) << s.error().text();
      // The refusal comes during the TLS handshake, so no request, and none of its headers,
      // reaches the server.
      EXPECT_EQ(col.Count(), 0u);
    }
  }
  http::ServerOptions opts;
  // The certificate that passed above is used again, so trust and host name both hold and the
  // missing "h2" in ALPN is the only reason to refuse.
  opts.tls_cert_file = dir.Sub("good.pem");
  opts.tls_key_file = dir.Sub("good.key");
  kesh::testing::Served http1([](http::Request&, http::Response& res) { res.SetStatus(200); }, opts);
  kesh::testing::ScopedEnv env("SSL_CERT_FILE", dir.Sub("good.pem"));
  auto sender = GrpcSender("https://" + http1.server().addr());
  Status s = sender->Export(Context::Background(), Spans(1));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("does not offer HTTP/2"), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace kesh::otlp
