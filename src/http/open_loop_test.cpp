#include "http/testing/open_loop.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.h"
#include "http/testing/served.h"

namespace kesh::http::testing {
namespace {

using kesh::testing::Served;

// Each request names the status it wants and carries a body the server
// checks, so an outcome shows the reply of its own request.
TEST(OpenLoop, EachRequestGetsItsOwnReplyByIndex) {
  std::atomic<int> calls{0};
  Served s([&](Request& req, Response& res) {
    ++calls;
    Result<std::string> body = req.ReadBody(1 << 20);
    const bool intact = body && *body == "body of " + std::string(req.Header("X-Index"));
    res.SetStatus(intact ? std::stoi(req.path().substr(1)) : 400);
    res.Write(std::string(30000, 'x'));  // a reply read in many pieces
  });
  const int kStatuses[] = {200, 503, 404, 201};
  std::vector<ClientRequest> made;
  for (int i = 0; i < 40; ++i) {
    ClientRequest r;
    r.method = "POST";
    r.url = s.url(fmt::format("/{}", kStatuses[i % 4]));
    r.headers = {{"X-Index", std::to_string(i)}};
    r.body = fmt::format("body of {}", i);
    made.push_back(r);
  }
  OpenLoopPlan plan;
  plan.rate = 4000;
  plan.total = 40;
  plan.threads = 3;
  Result<std::vector<OpenLoopOutcome>> out =
      RunOpenLoop(plan, [&](int64_t i) -> const ClientRequest& { return made[static_cast<size_t>(i)]; });
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 40u);
  for (size_t i = 0; i < out->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE((*out)[i].sent);
    EXPECT_EQ((*out)[i].status, kStatuses[i % 4]);
    EXPECT_GE((*out)[i].latency, (*out)[i].late);
  }
  EXPECT_EQ(calls.load(), 40);
}

// What ends without a reply counts as none: a refused connection, a reply
// past the cap, a URL the sender cannot reach by address alone.
TEST(OpenLoop, ARequestWithoutAReplyHasNoStatus) {
  Served s([](Request&, Response& res) { res.Write(std::string(5000, 'x')); });
  kesh::testing::Listening gone = kesh::testing::ListenLoopback();
  ASSERT_GE(gone.fd, 0);
  ::close(gone.fd);
  struct Case {
    const char* name;
    std::string url;
    uint64_t max_reply;
    int status;
  };
  const std::vector<Case> cases = {
      {"answered", s.url("/"), 1 << 20, 200},
      {"refused", fmt::format("http://127.0.0.1:{}/", gone.port), 1 << 20, 0},
      {"past the cap", s.url("/"), 100, 0},
      {"a name, not an address", "http://localhost:1/", 1 << 20, 0},
  };
  std::vector<ClientRequest> made;
  for (const Case& c : cases) {
    ClientRequest r;
    r.url = c.url;
    r.max_reply = c.max_reply;
    made.push_back(r);
  }
  OpenLoopPlan plan;
  plan.rate = 1000;
  plan.total = static_cast<int64_t>(cases.size());
  Result<std::vector<OpenLoopOutcome>> out =
      RunOpenLoop(plan, [&](int64_t i) -> const ClientRequest& { return made[static_cast<size_t>(i)]; });
  ASSERT_TRUE(out) << out.error().text();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE((*out)[i].sent);
    EXPECT_EQ((*out)[i].status, cases[i].status);
  }
}

// Past max_open in flight a request is not sent: with one loop and every
// request due at once, the first is still in flight as the others come due.
TEST(OpenLoop, PastMaxOpenARequestIsNotSent) {
  Served s([](Request&, Response& res) { res.Write("ok"); });
  ClientRequest r;
  r.url = s.url("/");
  OpenLoopPlan plan;
  plan.rate = 1e9;
  plan.total = 5;
  plan.threads = 1;
  plan.max_open = 1;
  Result<std::vector<OpenLoopOutcome>> out = RunOpenLoop(plan, [&](int64_t) -> const ClientRequest& { return r; });
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE((*out)[0].sent);
  EXPECT_EQ((*out)[0].status, 200);
  for (size_t i = 1; i < out->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE((*out)[i].sent);
    EXPECT_EQ((*out)[i].status, 0);
  }
}

TEST(OpenLoop, RefusesAFirstURLItCannotSendTo) {
  for (const char* url : {"https://127.0.0.1:1/", "http://localhost:80/", "http://127.0.0.1/", "127.0.0.1:80/"}) {
    SCOPED_TRACE(url);
    ClientRequest r;
    r.url = url;
    OpenLoopPlan plan;
    plan.total = 3;
    Result<std::vector<OpenLoopOutcome>> out = RunOpenLoop(plan, [&](int64_t) -> const ClientRequest& { return r; });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), Code::kInvalidArgument);
    EXPECT_NE(out.error().text().find("http://<IP>:<port>"), std::string::npos);
  }
}

}  // namespace
}  // namespace kesh::http::testing
