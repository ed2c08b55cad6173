#include "http/client.h"

#include <atomic>
#include <chrono>
#include <thread>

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
  for (const char* url : {"ftp://h/x", "h:80/x", "http:///x", "http://u@h/x", "http://h/a b"}) {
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

}  // namespace
}  // namespace kesh::http
