#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing/served.h"
#include "testing/process.h"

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

// A body read from what came with its header takes no more than its own
// bytes: two requests sent in one write are answered each with its own
// body, and a body whose rest comes only once its handler runs is read
// whole.
TEST(HttpServer, ABodyBufferedWithItsHeaderEndsWhereItsLengthSays) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  Served s([&](Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      ++entered;
    }
    cv.notify_all();
    Result<std::string> body = req.ReadBody(1 << 20);
    res.Write(body ? req.path() + "=" + *body : req.path() + " failed");
  });
  const std::string two =
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nvwxyz";
  const std::string both = rawExchange(s.server().port(), two, Duration{});
  const size_t a = both.find("/a=abc"), b = both.find("/b=vwxyz");
  EXPECT_NE(a, std::string::npos) << both;
  EXPECT_NE(b, std::string::npos) << both;
  EXPECT_LT(a, b) << both;

  const int fd = kesh::testing::DialLoopback(s.server().port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nConnection: close\r\n\r\nfir";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered == 3; });
  }
  ASSERT_EQ(write(fd, "st!", 3), 3);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(reply.ends_with("/c=first!")) << reply;
}

// A request's wait counts from its arrival, when its bytes came: a client
// that connects ahead of its request is served after idling past the
// queue's bound, its deadline whole but for what came after its bytes,
// while requests that came in one write behind a call held past the bound
// have waited that long already and are refused without running, a body
// that came whole dropped so that the connection goes on to the next.
TEST(HttpServer, ARequestsWaitCountsFromWhenItsBytesCame) {
  ServerOptions o;
  // Bounds far over a loaded machine's hand-off, so that only a wait
  // counted from the wrong instant is refused.
  o.queue_wait = 500 * kMillisecond;
  o.request_timeout = 30 * kSecond;
  std::atomic<int64_t> left_ms{-1};
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, holding = false;
  Served s(
      [&](Request& req, Response& res) {
        ++ran;
        if (req.path() == "/hold") {
          std::unique_lock lock(mu);
          holding = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*req.context().Deadline() - Now()).count();
        res.Write("served " + req.path());
      },
      o);
  const auto readAll = [](int fd) {
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
  };
  int fd = kesh::testing::DialLoopback(s.server().port());
  ASSERT_GE(fd, 0);
  // Idle twice the bound: the time passes, nothing is timed by it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string late = "GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  const std::string served = readAll(fd);
  EXPECT_NE(served.find("HTTP/1.1 200"), std::string::npos) << served;
  EXPECT_TRUE(served.ends_with("served /late")) << served;
  // More than the idle spell is left of the 30 s: it was not counted.
  EXPECT_GT(left_ms.load(), 30000 - 1000);

  fd = kesh::testing::DialLoopback(s.server().port());
  ASSERT_GE(fd, 0);
  const std::string two =
      "GET /hold HTTP/1.1\r\nHost: h\r\n\r\nPOST /behind HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
      "GET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const std::string both = readAll(fd);
  EXPECT_NE(both.find("served /hold"), std::string::npos) << both;
  const size_t refused = both.find("HTTP/1.1 503");
  ASSERT_NE(refused, std::string::npos) << both;
  EXPECT_NE(both.find("HTTP/1.1 503", refused + 1), std::string::npos) << both;
  EXPECT_EQ(both.find("served /behind"), std::string::npos) << both;
  EXPECT_EQ(both.find("served /third"), std::string::npos) << both;
  EXPECT_EQ(ran.load(), 2);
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

TEST(HttpServer, ARequestWithMoreThanOneHostIsRefusedBeforeTheHandler) {
  std::atomic<int> handled{0};
  Served s([&](Request&, Response& res) {
    ++handled;
    res.Write("fine");
  });
  const struct {
    const char* name;
    std::string request;
    bool refused;
  } cases[] = {
      {"one", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false},
      {"loopback first", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", true},
      {"the same twice", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\nConnection: close\r\n\r\n", true},
      {"apart", "GET /x HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nHOST: b\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled.load();
    const std::string reply = rawExchange(s.server().port(), c.request);
    if (c.refused) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
      EXPECT_EQ(handled.load(), before);
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
      EXPECT_EQ(handled.load(), before + 1);
    }
  }
}

TEST(HttpServer, ServesSixtyFourCallsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, want = 0;
  Served s([&](Request&, Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    // Each call answers only once all of its round are in at once.
    const bool all = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= want; });
    res.Write(all ? "all" : "alone");
  });
  // The later round finds the earlier one's threads idle and needs more
  // than those: a thread not yet awake is no thread for a second call.
  for (const int calls : {8, 64}) {
    SCOPED_TRACE(calls);
    {
      std::lock_guard<std::mutex> lock(mu);
      inside = 0;
      want = calls;
    }
    std::vector<std::thread> callers;
    std::atomic<int> all{0};
    for (int i = 0; i < calls; ++i) {
      callers.emplace_back([&] {
        ClientRequest r;
        r.url = s.url("/wait");
        r.timeout = 30 * kSecond;
        Result<ClientReply> reply = Exchange(Context::Background(), r);
        if (reply && reply->body == "all") ++all;
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(all.load(), calls);
  }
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
  Signal entered, returned;
  auto s = Server::Listen("127.0.0.1:0", [&](Request& req, Response& res) {
    entered.Close();
    saw_cancel = req.context().Done().WaitFor(10 * kSecond);
    returned.Close();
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
  // Shutdown does not wait for the calls it gave up on.
  ASSERT_TRUE(returned.WaitFor(20 * kSecond));
  EXPECT_TRUE(saw_cancel.load());
}

// Connections still arriving while the server shuts down, accepted or
// not, see their connections close once it is gone, and Shutdown returns
// in time. (In the ThreadSanitizer tree this also runs a new connection's
// first steps beside the shutdown's closing of it and of the acceptor.)
TEST(HttpServer, ConnectionsArrivingWhileItShutsDownAreClosed) {
  auto s = Server::Listen("127.0.0.1:0", [](Request&, Response& res) { res.Write("ok"); });
  ASSERT_TRUE(s);
  std::unique_ptr<Server> server = std::move(*s);
  Status served;
  std::thread serving([&] { served = server->Serve(); });
  const int port = server->port();
  std::atomic<bool> stop{false};
  std::atomic<int> dialed{0};
  std::vector<std::vector<int>> fds(4);
  std::vector<std::thread> dialers;
  for (std::vector<int>& mine : fds) {
    dialers.emplace_back([&, port] {
      while (!stop.load() && mine.size() < 100) {
        const int fd = kesh::testing::DialLoopback(port);
        if (fd < 0) break;  // the listener is gone
        mine.push_back(fd);
        ++dialed;
      }
    });
  }
  while (dialed.load() < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  Status down = server->Shutdown(5 * kSecond);
  EXPECT_TRUE(down) << down.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  serving.join();
  EXPECT_TRUE(served);
  stop = true;
  for (std::thread& t : dialers) t.join();
  server.reset();
  int open = 0;
  for (const std::vector<int>& mine : fds) {
    for (int fd : mine) {
      // A byte first: a handshake the kernel dropped as the listener closed
      // leaves the client connected to no socket at all, silent until it
      // sends, and then reset; a socket the server kept open takes it.
      (void)send(fd, "\n", 1, MSG_NOSIGNAL);
      char c;
      const ssize_t n = read(fd, &c, 1);
      // Closed (EOF), or reset when it was still in the listener's queue;
      // a read that times out is a connection left open.
      if (n != 0 && !(n < 0 && errno == ECONNRESET)) ++open;
      close(fd);
    }
  }
  EXPECT_EQ(open, 0) << "of " << dialed.load() << " connections";
}

// What comes before a body is bounded however it is sent: the server
// refuses the request, stops reading, keeps its memory, and serves on.
TEST(HttpServer, EndlessOrCountlessHeaderLinesAreRefusedAndTheMemoryStaysSmall) {
  Served s([](Request&, Response& res) { res.Write("fine"); });
  const std::string line(4096, 'a');
  int n = 0;
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string()> more;
  };
  const Case cases[] = {
      {"an endless request line", "GET /", [&] { return line; }},
      {"an endless header line", "GET / HTTP/1.1\r\nHost: h\r\nX-Long: ", [&] { return line; }},
      {"endless header lines", "GET / HTTP/1.1\r\nHost: h\r\n",
       [&] { return "X-" + std::to_string(n++) + ": " + line.substr(0, 1000) + "\r\n"; }},
      {"10,000 short header lines", "GET / HTTP/1.1\r\nHost: h\r\n",
       [&] {
         if (n >= 10000) return std::string("\r\n");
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
    const auto [sent, reply] = kesh::testing::FloodUntilRefused(s.server().port(), c.first, c.more, kMost);
    EXPECT_LT(sent, kMost) << "the server read on";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply.substr(0, 200);
  }
  EXPECT_LT(kesh::testing::SelfStatusKB("VmHWM") - idle, 100 * 1024) << "peak kB above idle";
  const std::string after = rawExchange(s.server().port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(after.ends_with("fine")) << after;
  // Within the bounds, a header of a few hundred lines is served.
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  for (int i = 0; i < 250; ++i) many += "X-" + std::to_string(i) + ": " + line.substr(0, 200) + "\r\n";
  const std::string served = rawExchange(s.server().port(), many + "\r\n");
  EXPECT_TRUE(served.ends_with("fine")) << served.substr(0, 200);
}

// Slow peers hold no thread: with two hundred connections trickling their
// headers in and a handler pool of four, a probe is answered at once; and
// the header's deadline is for the whole header, not each read.
TEST(HttpServer, TwoHundredSlowConnectionsLeaveAProbeAnsweredAndEachIsCutAtItsDeadline) {
  ServerOptions o;
  o.threads = 4;
  o.read_header_timeout = 3 * kSecond;
  Served s([](Request&, Response& res) { res.Write("ok"); }, o);
  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = kesh::testing::DialLoopback(s.server().port(), 10);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "GET / HTTP/1.1\r\n", 16), 16);
    slow.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> cut_all{false};
  // Each connection sends one more header byte every 100 ms: every read is
  // quick, the header never ends.
  std::thread trickle([&] {
    std::vector<bool> open(kSlow, true);
    for (int round = 0; round < 100; ++round) {
      int left = 0;
      for (int i = 0; i < kSlow; ++i) {
        if (!open[i]) continue;
        if (::send(slow[i], "X", 1, MSG_NOSIGNAL) != 1) {
          open[i] = false;
          continue;
        }
        char c;
        if (::recv(slow[i], &c, 1, MSG_DONTWAIT) == 0) open[i] = false;
        if (open[i]) ++left;
      }
      if (left == 0) {
        cut_all = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    ClientRequest r;
    r.url = s.url("/healthz");
    r.timeout = 1 * kSecond;
    Result<ClientReply> reply = Exchange(Context::Background(), r);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "ok");
  }
  trickle.join();
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(cut_all.load()) << "a trickling header outlived its deadline";
  // Cut at the header's deadline (3 s), well before the trickle's 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

// A request's context ends when its client goes away, and when the
// server's per-request deadline passes (the reply is still written).
TEST(HttpServer, ARequestsContextEndsWhenItsClientGoesOrItsDeadlinePasses) {
  struct Case {
    const char* name;
    Duration request_timeout;
    std::string request;
    bool client_leaves;
    // Sent once the handler runs, so that the body comes after the header
    // was read: the watch then begins only once the handler has read it.
    std::string later;
  };
  const std::string get = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string post = "POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  const Case cases[] = {
      {"the client closes its connection", {}, get, true, ""},
      {"the client closes after its body", {}, post, true, ""},
      {"the client closes after a body sent late", {}, post.substr(0, post.size() - 3), true, "abc"},
      {"the request's deadline passes", 200 * kMillisecond, get, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.request_timeout = c.request_timeout;
    Signal entered;
    std::atomic<bool> done{false};
    std::string why;
    Signal left, started;
    Served s(
        [&](Request& req, Response& res) {
          started.Close();
          (void)req.ReadBody(100);
          entered.Close();
          done = req.context().Done().WaitFor(20 * kSecond);
          if (done) why = req.context().Err().error().text();
          left.Close();
          res.Write("after");
        },
        o);
    const int fd = kesh::testing::DialLoopback(s.server().port(), 10);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
    if (!c.later.empty()) {
      ASSERT_TRUE(started.WaitFor(10 * kSecond));
      ASSERT_EQ(::write(fd, c.later.data(), c.later.size()), static_cast<ssize_t>(c.later.size()));
    }
    ASSERT_TRUE(entered.WaitFor(10 * kSecond));
    if (c.client_leaves) ::close(fd);
    ASSERT_TRUE(left.WaitFor(20 * kSecond));
    EXPECT_TRUE(done.load());
    EXPECT_NE(why.find(c.client_leaves ? "canceled" : "deadline exceeded"), std::string::npos) << why;
    if (!c.client_leaves) {
      std::string reply;
      char buf[4096];
      while (!reply.ends_with("after")) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(reply.ends_with("after")) << reply;
      ::close(fd);
    }
  }
}

// A client that asks before sending its body is told to go on when the
// handler reads it, and is not asked when the handler does not.
TEST(HttpServer, AnExpectContinueRequestIsAskedForItsBodyOnlyWhenItIsRead) {
  {
    Served s([](Request&, Response& res) { res.Write("unread"); });
    const std::string reply = rawExchange(
        s.server().port(), "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("unread")) << reply;
  }
  Served s([](Request& req, Response& res) {
    Result<std::string> body = req.ReadBody(100);
    res.Write(body ? *body : "failed");
  });
  const int fd = kesh::testing::DialLoopback(s.server().port(), 10);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  std::string reply;
  for (;;) {
    const ssize_t m = ::read(fd, buf, sizeof buf);
    if (m <= 0) break;
    reply.append(buf, static_cast<size_t>(m));
  }
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("hello")) << reply;
}

// A handler's reply cannot split itself: a header holding a line break is
// left out, and a status the protocol cannot carry is a 500.
TEST(HttpServer, AReplyHeaderWithALineBreakIsLeftOutAndABadStatusIsA500) {
  Served s([](Request& req, Response& res) {
    if (req.path() == "/status") res.SetStatus(1000);
    res.SetHeader("X-Fine", "yes");
    res.SetHeader("X-Split", "a\r\nSet-Cookie: stolen=1");
    // Names no header line can carry: a control character, DEL.
    res.SetHeader("X-Bell\a", "1");
    res.SetHeader("X-Del\x7f", "1");
    res.Write("body");
  });
  const std::string split =
      rawExchange(s.server().port(), "GET /split HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(split.starts_with("HTTP/1.1 200")) << split;
  EXPECT_NE(split.find("X-Fine: yes"), std::string::npos) << split;
  EXPECT_EQ(split.find("X-Split"), std::string::npos) << split;
  EXPECT_EQ(split.find("Set-Cookie"), std::string::npos) << split;
  EXPECT_EQ(split.find("X-Bell"), std::string::npos) << split;
  EXPECT_EQ(split.find("X-Del"), std::string::npos) << split;
  const std::string status =
      rawExchange(s.server().port(), "GET /status HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 500")) << status;
}

// A handler that holds each call until released (all at once) or let
// through (one per Pass), counting the calls it took; for floods past a
// pool's threads and for pacing its handovers.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  int permits = 0;
  bool open = false;

  void Hold() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open || permits > 0; });
    if (permits > 0) --permits;
  }
  void Pass() {
    std::lock_guard<std::mutex> lock(mu);
    ++permits;
    cv.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  int Entered() {
    std::lock_guard<std::mutex> lock(mu);
    return entered;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

Result<ClientReply> get(const Served& s, const std::string& target, const std::string& body = "") {
  ClientRequest r;
  r.method = body.empty() ? "GET" : "POST";
  r.url = s.url(target);
  r.body = body;
  r.timeout = 15 * kSecond;
  return Exchange(Context::Background(), r);
}

// Past the threads, a request that waits its bound is answered 503 without
// its handler running, whatever its body; the health lane answers while
// every thread is busy, and once they free up calls are served again.
TEST(HttpServer, AFloodPastThePoolIsRefusedAtOnceAndTheHealthLaneStillAnswers) {
  Holder hold;
  ServerOptions o;
  o.threads = 2;
  o.queue_wait = 200 * kMillisecond;
  o.lane_paths = {"/healthz"};
  Served s(
      [&](Request& req, Response& res) {
        if (req.path() == "/healthz") return res.Write("up");
        hold.Hold();
        res.Write("served");
      },
      o);
  std::vector<std::thread> busy;
  std::vector<Result<ClientReply>> held(2);
  for (int i = 0; i < 2; ++i) busy.emplace_back([&, i] { held[i] = get(s, "/hold"); });
  ASSERT_TRUE(hold.WaitEntered(2));

  struct Case {
    const char* target;
    std::string body;
  };
  const Case cases[] = {{"/a", ""}, {"/b?x=1", std::string(64 * 1024, 'b')}, {"/c", "{}"}};
  std::vector<std::thread> flood;
  std::vector<Result<ClientReply>> refused(std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    flood.emplace_back([&, i] { refused[i] = get(s, cases[i].target, cases[i].body); });
  // The held calls are released only after the flood had its answers: a
  // request left queued would wait for them and fail its client's timeout.
  for (std::thread& t : flood) t.join();
  Result<ClientReply> health = get(s, "/healthz");
  hold.Release();
  for (std::thread& t : busy) t.join();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    ASSERT_TRUE(refused[i]) << refused[i].error().text();
    EXPECT_EQ(refused[i]->status, 503);
    EXPECT_EQ(HeaderValue(refused[i]->headers, "Retry-After"), "1");
    EXPECT_NE(refused[i]->body.find("at capacity"), std::string::npos) << refused[i]->body;
  }
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "up");
  for (const Result<ClientReply>& r : held) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "served");
  }
  EXPECT_EQ(hold.Entered(), 2);
  Result<ClientReply> after = get(s, "/after");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(hold.Entered(), 3);
}

// Once the threads have shown their pace, a request joining a queue they
// could not start within the bound is refused on arrival, while the calls
// queued before it still wait their turn; the reply is the one the owner
// gives.
TEST(HttpServer, ARequestJoiningAQueueTooLongForTheBoundIsRefusedOnArrival) {
  Holder hold;
  ServerOptions o;
  o.threads = 1;
  o.queue_wait = 3 * kSecond;
  o.shed_reply = [](Response& res) {
    res.SetStatus(503);
    res.SetHeader("Retry-After", "7");
    res.Write("busy, come back\n");
  };
  Served s(
      [&](Request&, Response& res) {
        hold.Hold();
        res.Write("served");
      },
      o);
  // Three calls, one running and two queued, finished 700 ms apart: the
  // thread takes a queued call about every 700 ms.
  std::vector<std::thread> warm;
  for (int i = 0; i < 3; ++i) {
    warm.emplace_back([&] { (void)get(s, "/warm"); });
    if (i == 0) {
      ASSERT_TRUE(hold.WaitEntered(1));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    hold.Pass();
  }
  for (std::thread& t : warm) t.join();

  // One running and then more queued than 3 s can start at that pace.
  std::atomic<int> order{0};
  constexpr int kCalls = 10;
  std::vector<int> done_at(kCalls, -1);
  std::vector<Result<ClientReply>> got(kCalls);
  std::vector<std::thread> calls;
  calls.emplace_back([&] {
    got[0] = get(s, "/first");
    done_at[0] = order++;
  });
  ASSERT_TRUE(hold.WaitEntered(4));
  for (int i = 1; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      got[i] = get(s, "/more");
      done_at[i] = order++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The late ones come back with no thread freed.
  for (int i = kCalls - 3; i < kCalls; ++i) calls[static_cast<size_t>(i)].join();
  for (int i = 0; i < kCalls; ++i) hold.Pass();
  for (int i = 1; i < kCalls - 3; ++i) calls[static_cast<size_t>(i)].join();
  calls[0].join();

  for (int i = kCalls - 3; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i]) << got[i].error().text();
    EXPECT_EQ(got[i]->status, 503);
    EXPECT_EQ(HeaderValue(got[i]->headers, "Retry-After"), "7");
    EXPECT_EQ(got[i]->body, "busy, come back\n");
    EXPECT_LT(done_at[i], done_at[1]) << "refused only once the first queued call was done";
  }
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->body, "served");
  ASSERT_TRUE(got[1]);
  EXPECT_EQ(got[1]->body, "served");
}

// A request the owner refuses as its header is read gets the shed reply
// without its handler running, its body dropped, and the connection goes
// on to the next request, which is served.
TEST(HttpServer, ARequestRefusedAtOnceNeverReachesItsHandlerAndItsConnectionGoesOn) {
  ServerOptions o;
  o.shed_reply = [](Response& res) {
    res.SetStatus(503);
    res.SetHeader("Retry-After", "3");
    res.Write("busy now\n");
  };
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<Duration> waits;
  o.refuse_at_once = [&](std::string_view method, std::string_view target, Duration waited) {
    std::lock_guard lock(mu);
    asked.push_back(std::string(method) + " " + std::string(target));
    waits.push_back(waited);
    return target.starts_with("/refuse");
  };
  std::atomic<int> handled{0};
  Served s(
      [&](Request& req, Response& res) {
        ++handled;
        res.Write("served " + req.path());
      },
      o);
  const std::string reply = rawExchange(s.server().port(),
                                        "POST /refuse?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                                        "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const size_t refused = reply.find("HTTP/1.1 503");
  const size_t served = reply.find("HTTP/1.1 200");
  ASSERT_NE(refused, std::string::npos) << reply;
  ASSERT_NE(served, std::string::npos) << reply;
  EXPECT_LT(refused, served) << reply;
  EXPECT_NE(reply.find("Retry-After: 3"), std::string::npos) << reply;
  EXPECT_NE(reply.find("busy now\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("served /ok")) << reply;
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"POST /refuse?x=1", "GET /ok"}));
  for (Duration w : waits) {
    EXPECT_GE(w, Duration::zero());
    EXPECT_LT(w, 5 * kSecond);
  }
}

// Connections whose requests are already in the kernel when the server
// starts taking them: a whole request that asks to close and is refused is
// answered on the accepting thread with the shed reply's own bytes, its
// request read first so that the close sends no reset that would lose the
// reply; everything else goes the usual way, a refusal there in the same
// bytes, an admitted call (a health check among them) served.
TEST(HttpServer, ARefusalOnTheAcceptingThreadIsTheWholeShedReplyAndNoReset) {
  ServerOptions o;
  o.shed_reply = [](Response& res) {
    res.SetStatus(503);
    res.SetHeader("Retry-After", "7");
    res.SetHeader("Content-Type", "text/plain");
    res.Write("busy now\n");
  };
  o.lane_paths = {"/healthz"};
  o.refuse_at_once = [](std::string_view, std::string_view target, Duration) { return target.starts_with("/refuse"); };
  std::atomic<int> handled{0};
  auto listened = Server::Listen(
      "127.0.0.1:0",
      [&](Request& req, Response& res) {
        ++handled;
        Result<std::string> body = req.ReadBody(1 << 20);
        res.Write("served " + req.path() + " " + std::to_string(body ? body->size() : 0));
      },
      o);
  ASSERT_TRUE(listened) << listened.error().text();
  Server& server = **listened;
  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
      "Connection: close\r\n\r\nbusy now\n";
  const std::string big(6000, 'b');
  struct Case {
    const char* name;
    std::string first, later;  // sent before the server takes connections, and after
    std::string want;          // the whole answer, or its start when want_prefix
    bool want_prefix = false;
  };
  const Case cases[] = {
      // Connected before, sent once the server takes connections: it waits
      // on the accepting thread for its first bytes, and is refused there.
      {"sent after the connect", "",
       "POST /refuse HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", refusal},
      {"a body whole", "POST /refuse HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 6000\r\n\r\n" + big,
       "", refusal},
      {"no body", "GET /refuse?x=1 HTTP/1.1\r\nHost: a\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", "", refusal},
      {"a body still coming", "POST /refuse HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 6\r\n\r\nabc",
       "def", refusal},
      {"kept alive", "POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
       "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\n"
       "busy now\nHTTP/1.1 200 OK\r\n",
       true},
      {"admitted", "POST /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 6000\r\n\r\n" + big, "",
       "HTTP/1.1 200 OK\r\n", true},
      {"health", "GET /healthz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "", "HTTP/1.1 200 OK\r\n", true},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    const int fd = kesh::testing::DialLoopback(server.port(), 10);
    ASSERT_GE(fd, 0) << c.name;
    if (!c.first.empty()) {
      ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.first.size()));
    }
    fds.push_back(fd);
  }
  std::thread serving([&] { (void)server.Serve(); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.later.empty()) (void)::send(fds[i], c.later.data(), c.later.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    int err = 0;
    for (;;) {
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n < 0) err = errno;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // A server that closed with the request unread sent a reset after its
    // close: the connection is then gone, not waiting for this side's close.
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(fds[i], IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT) << "reset";
    ::close(fds[i]);
    EXPECT_EQ(err, 0) << std::strerror(err);
    if (c.want_prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The two whole when taken were refused on the accepting thread, and so
  // was the one sent after (unless it came later than that thread waits
  // for first bytes: it then went the usual way, in the same bytes); the
  // others went the usual way.
  EXPECT_GE(server.refused_at_accept(), 2);
  EXPECT_LE(server.refused_at_accept(), 3);
  EXPECT_EQ(handled.load(), 3);
  EXPECT_TRUE(server.Shutdown(5 * kSecond));
  serving.join();
}

// The handlers run below the I/O threads by the niceness asked (at most
// 19), the health lane's and the I/O threads' own level: past capacity the
// handlers holding the cores do not hold up accepts, headers and replies.
TEST(HttpServer, HandlersRunAsMuchNicerThanTheIoThreadsAsAsked) {
  const auto niceness = [] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  };
  const int base = niceness();
  for (const int nicer : {0, 5, 40}) {
    SCOPED_TRACE(nicer);
    ServerOptions o;
    o.handler_niceness = nicer;
    o.lane_paths = {"/health"};
    std::atomic<int> at_io{-100};
    o.refuse_at_once = [&](std::string_view, std::string_view, Duration) {
      at_io = niceness();
      return false;
    };
    Served s([&](Request&, Response& res) { res.Write(std::to_string(niceness())); }, o);
    for (const auto& [path, want] : {std::pair<std::string, int>{"/work", std::min(19, base + nicer)},
                                     std::pair<std::string, int>{"/health", base}}) {
      SCOPED_TRACE(path);
      ClientRequest r;
      r.url = s.url(path);
      Result<ClientReply> reply = Exchange(Context::Background(), r);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->body, std::to_string(want));
      EXPECT_EQ(at_io.load(), base);
    }
  }
}

// A slow spell's pace is not held against a later arrival that finds no
// queue: it waits its turn (the shedder still bounds it) and is served,
// where a pace kept from the spell would refuse every arrival for good.
TEST(HttpServer, ASlowSpellsPaceRefusesNoArrivalThatFindsNoQueue) {
  Holder hold;
  ServerOptions o;
  o.threads = 1;
  o.queue_wait = 2 * kSecond;
  Served s(
      [&](Request&, Response& res) {
        hold.Hold();
        res.Write("served");
      },
      o);
  // Handovers 2.5 s apart, each queued call waiting well within the bound:
  // the thread's pace is now slower than the bound.
  std::vector<std::thread> spell;
  spell.emplace_back([&] { (void)get(s, "/a"); });
  ASSERT_TRUE(hold.WaitEntered(1));
  spell.emplace_back([&] { (void)get(s, "/b"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hold.Pass();
  ASSERT_TRUE(hold.WaitEntered(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  spell.emplace_back([&] { (void)get(s, "/c"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  hold.Pass();
  ASSERT_TRUE(hold.WaitEntered(3));
  hold.Pass();
  for (std::thread& t : spell) t.join();

  // The queue is empty again; a call runs, and the next one finds the
  // thread busy and no queue.
  Result<ClientReply> d, e;
  std::thread first([&] { d = get(s, "/d"); });
  ASSERT_TRUE(hold.WaitEntered(4));
  std::thread next([&] { e = get(s, "/e"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hold.Pass();
  hold.Pass();
  first.join();
  next.join();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->body, "served");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->status, 200);
  EXPECT_EQ(e->body, "served");
}

// A body of the reply's own bytes and shared texts arrives whole and in
// order, its length declared, and reads back the same from the reply.
TEST(HttpServer, SharedPiecesAreSentInOrderBesideTheReplysOwnBytes) {
  const auto big = std::make_shared<const std::string>(std::string(3 << 20, 'b'));
  const auto small = std::make_shared<const std::string>("<s>");
  struct Case {
    const char* name;
    std::function<void(Response&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"own bytes only", [](Response& r) { r.Write("a"); r.Write("c"); }, "ac"},
      {"shared only", [&](Response& r) { r.WriteShared(small); }, "<s>"},
      {"shared between own bytes, twice",
       [&](Response& r) {
         r.Write("[");
         r.WriteShared(small);
         r.Write(",");
         r.WriteShared(small);
         r.Write("]");
       },
       "[<s>,<s>]"},
      {"a large shared text and an empty one",
       [&](Response& r) {
         r.WriteShared(std::make_shared<const std::string>());
         r.Write("{");
         r.WriteShared(big);
         r.Write("}\n");
       },
       "{" + *big + "}\n"},
      // More pieces than one gathered write takes (64 buffers), some large.
      {"hundreds of pieces",
       [&](Response& r) {
         for (int i = 0; i < 150; ++i) {
           r.Write(std::to_string(i));
           r.WriteShared(i % 75 == 0 ? big : small);
         }
       },
       [&] {
         std::string w;
         for (int i = 0; i < 150; ++i) w += std::to_string(i) + (i % 75 == 0 ? *big : *small);
         return w;
       }()},
  };
  const Case* current = nullptr;
  Served s([&](Request&, Response& res) { current->write(res); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    ClientRequest r;
    r.url = s.url("/x");
    r.max_reply = 8 << 20;
    Result<ClientReply> got = Exchange(Context(), r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), c.want.size());
    EXPECT_TRUE(got->body == c.want);
    r.method = "HEAD";
    Result<ClientReply> head = Exchange(Context(), r);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(std::string(HeaderValue(head->headers, "Content-Length")), std::to_string(c.want.size()));
    Response direct;
    c.write(direct);
    EXPECT_TRUE(direct.body() == c.want);
    EXPECT_EQ(direct.body_size(), c.want.size());
  }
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
