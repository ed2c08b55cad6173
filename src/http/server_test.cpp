#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing/served.h"

namespace kesh::http {
namespace {

using kesh::testing::Served;

// A server on 127.0.0.1 serving on a thread of its own for the test's life.

// Sends raw bytes on a new TCP connection and reads until the peer closes
// or timeout passes (a zero timeout: until the peer closes).
std::string rawExchange(int port, std::string_view bytes, Duration timeout = 5 * kSecond) {
  const int fd = kesh::testing::DialLoopback(
      port, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  if (fd < 0) return "";
  (void)!write(fd, bytes.data(), bytes.size());
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(HttpServer, EveryMethodAndPathReachesTheOneHandlerWithRawAndDecodedPaths) {
  std::mutex mu;
  std::vector<std::string> seen;
  Served s([&](Request& req, Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.method() + " " + req.target() + " | " + req.path() + " | " +
                   std::string(req.raw_path()) + " | " + std::string(req.raw_query()) + " | " +
                   std::string(req.Header("x-probe")));
    res.SetHeader("Content-Type", "text/plain");
    res.Write("ok");
  });
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/v1/teams/t_1/repos/github.com%2Fa%2Fb?x=1",
       "GET /v1/teams/t_1/repos/github.com%2Fa%2Fb?x=1 | /v1/teams/t_1/repos/github.com/a/b | "
       "/v1/teams/t_1/repos/github.com%2Fa%2Fb | x=1 | P"},
      {"POST", "/v1/login:finish", "POST /v1/login:finish | /v1/login:finish | /v1/login:finish |  | P"},
      {"DELETE", "/a%20b", "DELETE /a%20b | /a b | /a%20b |  | P"},
      {"PATCH", "/", "PATCH / | / | / |  | P"},
      {"PUT", "/x", "PUT /x | /x | /x |  | P"},
      {"OPTIONS", "/y", "OPTIONS /y | /y | /y |  | P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ClientRequest r;
    r.method = c.method;
    r.url = s.url(c.target);
    r.headers = {{"X-Probe", "P"}};
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok");
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
}

TEST(HttpServer, BodyReaderStopsAtItsLimitChunkedBodiesIncluded) {
  constexpr uint64_t kLimit = 1000;
  Served s([&](Request& req, Response& res) {
    Result<std::string> body = req.ReadBody(kLimit);
    std::string line = req.has_body() ? "body " : "none ";
    if (body) {
      line += "read " + std::to_string(body->size());
    } else {
      line += Is(body.error(), kErrBodyTooLarge) ? "too large" : "failed";
      line += " after " + std::to_string(req.body_bytes_read());
    }
    res.Write(line);
  });
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  };
  const std::string at_limit(kLimit, 'a');
  const std::string over(kLimit + 1, 'a');
  const auto chunked = [](const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += 300) {
      const std::string part = body.substr(i, 300);
      char len[16];
      snprintf(len, sizeof len, "%zx\r\n", part.size());
      out += len + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const Case cases[] = {
      {"no length", "POST /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "none read 0"},
      {"zero length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "body read 0"},
      {"at the limit",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + at_limit,
       "body read 1000"},
      {"one over",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\nConnection: close\r\n\r\n" + over,
       "body too large after 1000"},
      {"chunked at the limit",
       "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunked(at_limit),
       "body read 1000"},
      {"chunked one over",
       "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
           chunked(over),
       "body too large after 1000"},
      {"cut short", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\nabc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply ends with the server's close, so it is read to the end with
    // no deadline of the client's; only the request cut short, which the
    // server goes on waiting for, is given up by the client.
    const std::string reply = rawExchange(s.server().port(), c.request, *c.want == 0 ? 2 * kSecond : Duration{});
    if (*c.want == 0) continue;  // only that the server lives on (below)
    EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with(c.want)) << reply;
  }
  const std::string after = rawExchange(s.server().port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.ends_with("none read 0")) << after;
}

TEST(HttpServer, AnUnreadBodyOrAMalformedRequestDoesNotStopTheServer) {
  ServerOptions o;
  o.idle_timeout = 1 * kSecond;
  Served s([&](Request&, Response& res) { res.Write("fine"); }, o);
  // A 4 MiB body nobody reads: the reply comes and the connection closes.
  const std::string big(4 << 20, 'z');
  const std::string reply = rawExchange(
      s.server().port(), "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 4194304\r\n\r\n" + big);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 200);
  EXPECT_TRUE(reply.ends_with("fine"));
  const std::string bad = rawExchange(s.server().port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_NE(bad.find("HTTP/1.1 400"), std::string::npos) << bad;
  ClientRequest r;
  r.url = s.url("/again");
  Result<ClientReply> ok = Exchange(Context::Background(), r);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "fine");
}

TEST(HttpServer, ServesSixtyFourCallsAtOnce) {
  constexpr int kCalls = 64;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Served s([&](Request&, Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    // Each call answers only once all of them are in at once.
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= kCalls; });
    res.Write(all ? "all" : "alone");
  });
  std::vector<std::thread> callers;
  std::atomic<int> all{0};
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&] {
      ClientRequest r;
      r.url = s.url("/wait");
      r.timeout = 30 * kSecond;
      Result<ClientReply> reply = Exchange(Context::Background(), r);
      if (reply && reply->body == "all") ++all;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(all.load(), kCalls);
}

TEST(HttpServer, ShutdownWaitsForACallInFlightAndLetsIdleConnectionsGo) {
  std::atomic<bool> finished{false};
  Signal entered;
  ServerOptions o;
  o.idle_timeout = 1 * kSecond;
  auto s = Server::Listen("127.0.0.1:0",
                          [&](Request& req, Response& res) {
                            if (req.path() == "/slow") {
                              entered.Close();
                              std::this_thread::sleep_for(std::chrono::milliseconds(500));
                              finished = true;
                            }
                            res.Write("done");
                          },
                          o);
  ASSERT_TRUE(s);
  std::unique_ptr<Server> server = std::move(*s);
  Status served;
  std::thread serving([&] { served = server->Serve(); });
  // An idle kept-alive connection: one request, then silence.
  const int port = server->port();
  std::thread idle([port] {
    rawExchange(port, "GET /idle HTTP/1.1\r\nHost: h\r\n\r\n", 10 * kSecond);
  });
  std::thread slow([&] {
    ClientRequest r;
    r.url = "http://" + server->addr() + "/slow";
    (void)Exchange(Context::Background(), r);
  });
  ASSERT_TRUE(entered.WaitFor(20 * kSecond));
  const auto start = std::chrono::steady_clock::now();
  Status down = server->Shutdown(10 * kSecond);
  EXPECT_TRUE(down) << down.error().text();
  EXPECT_TRUE(finished.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  serving.join();
  EXPECT_TRUE(served);
  slow.join();
  idle.join();
}

TEST(HttpServer, ShutdownPastItsDeadlineSaysSoAndCancelsTheCalls) {
  std::atomic<bool> saw_cancel{false};
  Signal entered;
  auto s = Server::Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    entered.Close();
    saw_cancel = req.context().Done().WaitFor(10 * kSecond);
    res.Write("late");
  });
  ASSERT_TRUE(s);
  std::unique_ptr<Server> server = std::move(*s);
  std::thread serving([&] { (void)server->Serve(); });
  std::thread caller([&] {
    ClientRequest r;
    r.url = "http://" + server->addr() + "/stuck";
    (void)Exchange(Context::Background(), r);
  });
  ASSERT_TRUE(entered.WaitFor(20 * kSecond));
  Status down = server->Shutdown(200 * kMillisecond);
  ASSERT_FALSE(down);
  EXPECT_TRUE(Is(down.error(), kErrDeadlineExceeded));
  serving.join();
  caller.join();
  EXPECT_TRUE(saw_cancel.load());
}

TEST(HttpServer, RefusesAnAddressItCannotUse) {
  for (const char* addr : {"127.0.0.1", "127.0.0.1:x", "127.0.0.1:70000", "a:b:1"}) {
    SCOPED_TRACE(addr);
    auto s = Server::Listen(addr, [](Request&, Response&) {});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(addr), std::string::npos) << s.error().text();
  }
  auto first = Server::Listen("127.0.0.1:0", [](Request&, Response&) {});
  ASSERT_TRUE(first);
  auto second = Server::Listen("127.0.0.1:" + std::to_string((*first)->port()), [](Request&, Response&) {});
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace kesh::http
