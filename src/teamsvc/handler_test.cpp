#include "teamsvc/handler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "http/client.h"
#include "http/testing/served.h"
#include "sqldb/testing/postgres_cluster.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/keys.h"
#include "teamsvc/mailers.h"
#include "teamsvc/replies.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/plant.h"
#include "teamsvc/testing/service_fixture.h"

namespace kesh::teamsvc {
namespace {

using testing::Call;
using testing::Reply;

class HandlerTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    handler_ = std::make_unique<Handler>(*svc_);
    auto k = testing::PlantKey(svc_->db());
    ASSERT_TRUE(k);
    key_ = *k;
  }
  std::unique_ptr<Handler> handler_;
  testing::PlantedKey key_;
};

const std::string kNoKey =
    "{\"error\":\"this call carried no key the team service recognises. Sign in on this machine with `kesh login` — "
    "the key it is given is how the service knows which person and which machine is calling.\"}\n";

TEST_P(HandlerTest, HealthAnswersWithoutAKey) {
  Reply r = Call(*handler_, "GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::HeaderValue(r.headers, "Content-Type"), "application/json");
  EXPECT_TRUE(r.body.starts_with("{\"service\":\"kesh team serve\",\"ok\":true,\"commit\":")) << r.body;
  EXPECT_NE(r.body.find(",\"schema\":4,\"database\":\"" + std::string(sqldb::DialectWord(GetParam())) + "\"}\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("\"platform\":\"linux/"), std::string::npos);
  EXPECT_EQ(Call(*handler_, "HEAD", "/healthz").status, 200);
  Reply post = Call(*handler_, "POST", "/healthz");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"/healthz answers GET.\"}\n");
}

TEST_P(HandlerTest, TheJoinPageShowsALiveCodeAndOnlyThat) {
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "INSERT INTO invites (code_hash, team_id, github_login, made_by, created_at, expires_at) "
                              "VALUES (?, 't_1', 'octo', 'p', ?, ?)",
                              {HashOf(NormalizeCode("AB12-CD34-EF56")), Stamp(clock_.Now()), Stamp(clock_.Now() + kHour)}));
  Reply live = Call(*handler_, "GET", "/join/ab12-cd34-ef56/");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(http::HeaderValue(live.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(live.body.find("<div class=\"code\">AB12-CD34-EF56</div>"), std::string::npos);
  EXPECT_NE(live.body.find("kesh team join AB12-CD34-EF56"), std::string::npos);
  EXPECT_NE(live.body.find("<title>Join a team on Kesh</title>"), std::string::npos);
  clock_.Advance(2 * kHour);
  for (const char* target : {"/join/ab12-cd34-ef56/", "/join/ZZZZ-ZZZZ-ZZZZ", "/join/", "/join/<script>"}) {
    SCOPED_TRACE(target);
    Reply dead = Call(*handler_, "GET", target);
    EXPECT_EQ(dead.status, 404);
    EXPECT_NE(dead.body.find("<div class=\"code\">that code is no longer live — ask for another</div>"),
              std::string::npos);
    EXPECT_NE(dead.body.find("kesh team join that code is no longer live"), std::string::npos);
    EXPECT_EQ(dead.body.find("<script>"), std::string::npos);
  }
  EXPECT_EQ(Call(*handler_, "DELETE", "/join/x").body, "{\"error\":\"/join/\\u003ccode\\u003e answers GET.\"}\n");
}

TEST_P(HandlerTest, EveryOtherCallNeedsALiveKey) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {{"GET", "/v1/nope"}, {"GET", "/v1/login"}, {"POST", "/v1/teams"}, {"GET", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Call(*handler_, c.method, c.target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kNoKey);
    EXPECT_EQ(Call(*handler_, c.method, c.target, "ksh_notakey").status, 401);
  }
  Reply routed = Call(*handler_, "GET", "/v1/nope", key_.key);
  EXPECT_EQ(routed.status, 404);
  EXPECT_EQ(routed.body, "{\"error\":\"GET /v1/nope is not a team-service call.\"}\n");
  ASSERT_TRUE(testing::RevokeKey(svc_->db(), key_.key));
  EXPECT_EQ(Call(*handler_, "GET", "/v1/nope", key_.key).status, 401);
  auto other = testing::PlantKey(svc_->db(), {.machine_name = "desk"});
  ASSERT_TRUE(other);
  EXPECT_EQ(Call(*handler_, "GET", "/v1/nope", other->key).status, 404);
  ASSERT_TRUE(testing::MachineLeft(svc_->db(), other->machine_id));
  EXPECT_EQ(Call(*handler_, "GET", "/v1/nope", other->key).body, kNoKey);
}

TEST_P(HandlerTest, TheRouterSplitsTeamAndPersonPaths) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/v1/teams/t_1:archive", std::nullopt, 404,
       "`archive` is not a team action. The actions are: checkin · rename · delete."},
      {"GET", "/v1/teams/t_1:rename", std::nullopt, 404, "GET /v1/teams/t_1:rename is not a team-service call."},
      {"PATCH", "/v1/teams/t_1/repos", std::nullopt, 405, "PATCH /v1/teams/t_1/repos is not a team-service call."},
      {"GET", "/v1/teams/t_1/repos/github.com%2Fo%2Fr", std::nullopt, 405,
       "GET /v1/teams/t_1/repos/github.com/o/r is not a team-service call."},
      {"POST", "/v1/people/octo:fire", std::string(R"({"team":""})"), 422,
       "that call is about one team — send `team` with the team's id."},
      {"POST", "/v1/people/octo:fire", std::string(R"({"TEAM":"t_1","extra":1})"), 404,
       "`fire` is not something an owner does to a person. They are: remove · promote · demote · unsuspend."},
      {"POST", "/v1/people/octo", std::nullopt, 404, "POST /v1/people/octo is not a team-service call."},
      {"GET", "/v1/people/octo:remove", std::nullopt, 404, "GET /v1/people/octo:remove is not a team-service call."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Reply r = Call(*handler_, c.method, c.target, key_.key, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "{\"error\":" + json::Encode(std::string(c.error)).value() + "}\n");
  }
}

// The person-verb path reads a JSON body through the service's own bound.
TEST_P(HandlerTest, BodiesAreBoundedAndParsedAsOneJSONValue) {
  const std::string prefix = R"({"team":"t_1"})";
  const std::string at_bound = prefix + std::string(kMaxBody - prefix.size(), ' ');
  ASSERT_EQ(at_bound.size(), 1048576u);
  const std::string verb_error = "is not something an owner does to a person";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error_part;
  };
  const Case cases[] = {
      {"exactly the bound", at_bound, 404, verb_error},
      {"one byte more", at_bound + " ", 413, "larger than the 1048576 bytes this service reads"},
      {"broken", "{\"team\":", 422, "the request body did not parse as JSON: "},
      {"wrong type", R"({"team":5})", 422, "the request body did not parse as JSON: json: cannot unmarshal number"},
      {"trailing text ignored", prefix + " and then some", 404, verb_error},
      {"empty body", "", 422, "that call is about one team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(*handler_, "POST", "/v1/people/octo:fire", key_.key, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.error_part), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1);
  }
  Reply wrong = Call(*handler_, "POST", "/v1/people/octo:fire", key_.key, R"({"team":5})");
  EXPECT_NE(wrong.body.find("team"), std::string::npos);
  // A declared length of zero reaches the route as empty fields.
  testing::FakeRequest empty("POST", "/v1/people/octo:fire", {{"Authorization", "Bearer " + key_.key}}, "");
  http::Response res;
  handler_->ServeHTTP(empty, res);
  EXPECT_EQ(res.status(), 422);
}

TEST_P(HandlerTest, RawRemotesDecodeOnce) {
  testing::FakeRequest escaped("DELETE", "/v1/teams/t_1/repos/github.com%2FOcto%2Fr%2520x");
  EXPECT_EQ(RawRemote(escaped), "github.com/Octo/r%20x");
  testing::FakeRequest plain("DELETE", "/v1/teams/t_1/repos/github.com/Octo/r");
  EXPECT_EQ(RawRemote(plain), "github.com/Octo/r");
  testing::FakeRequest none("DELETE", "/v1/teams/t_1");
  EXPECT_EQ(RawRemote(none), "");
  testing::FakeRequest bad("DELETE", "/v1/teams/t_1/repos/a%zz");
  EXPECT_EQ(RawRemote(bad), "");
}

// A NUL in a text is refused with a 400 on both databases, and nothing of
// the call is kept; the same text without it is taken.
TEST_P(HandlerTest, ATextHoldingANulIsRefusedWithA400) {
  struct Case {
    const char* method;
    std::string target, body;
  };
  const Case cases[] = {
      {"POST", "/v1/teams", R"({"name":"Alpha\u0000Beta","repos":[]})"},
      {"POST", "/v1/teams", R"({"name":"\u0000","repos":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call(*handler_, c.method, c.target, key_.key, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("NUL character"), std::string::npos) << r.body;
  }
  EXPECT_EQ(svc_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM teams")->Int64(0), 0);
  Reply ok = Call(*handler_, "POST", "/v1/teams", key_.key, R"({"name":"AlphaBeta","repos":[]})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(svc_->db().QueryRow(ctx_, "SELECT name FROM teams")->Text(0), "AlphaBeta");
}

// The service as it is served: past its threads a flood of calls is
// refused at once with the busy 503, its sentence and Retry-After, without
// any of them reaching the database; /healthz still asks the database and
// answers; the calls within capacity are served.
// The server asks, as each header is read, whether a check-in is to be
// refused there: never another call, and never a check-in while room is
// free, however long it took to arrive.
TEST_P(HandlerTest, OnlyACheckInWithNoHopeOfItsTurnIsRefusedAsItsHeaderIsRead) {
  const http::ServerOptions o = ServerOptionsFor(*svc_);
  ASSERT_TRUE(o.refuse_at_once);
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {{"POST", "/v1/teams/t_1:checkin"}, {"POST", "/v1/teams/t_1:checkin?x=1"},
                        {"POST", "/v1/teams/t_1:rename"},  {"GET", "/v1/teams/t_1:checkin"},
                        {"POST", "/v1/teams/t_1/repos:checkin"}, {"GET", "/healthz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (Duration waited : {Duration::zero(), 10 * kSecond}) EXPECT_FALSE(o.refuse_at_once(c.method, c.target, waited));
  }
}

TEST_P(HandlerTest, PastItsThreadsTheServiceRefusesAtOnceAndStillAnswersItsHealth) {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool open = false;
  http::ServerOptions o = ServerOptionsFor(*svc_);
  EXPECT_GT(o.queue_wait, Duration{});
  EXPECT_LT(o.queue_wait, svc_->CallDeadline());
  // The handlers run below the I/O threads, which accept and refuse.
  EXPECT_GT(o.handler_niceness, 0);
  o.threads = 2;
  o.queue_wait = 200 * kMillisecond;
  Handler* h = handler_.get();
  // The calls marked X-Hold wait, once at work, until the flood had its
  // answers: only then are both threads known to be busy.
  kesh::testing::Served served(
      [&](http::Request& req, http::Response& res) {
        if (!req.Header("X-Hold").empty()) {
          std::unique_lock<std::mutex> lock(mu);
          ++holding;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        }
        h->ServeHTTP(req, res);
      },
      o);
  const auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                        bool hold = false) {
    http::ClientRequest req;
    req.method = method;
    req.url = served.url(target);
    req.body = body;
    if (!body.empty()) http::SetHeader(req.headers, "Content-Type", "application/json");
    http::SetHeader(req.headers, "Authorization", "Bearer " + key_.key);
    if (hold) http::SetHeader(req.headers, "X-Hold", "1");
    req.timeout = 15 * kSecond;
    return http::Exchange(Context(), req);
  };
  std::vector<Result<http::ClientReply>> held(2);
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i)
    busy.emplace_back([&, i] {
      held[i] = send("POST", "/v1/teams", fmt::format(R"({{"name":"Held {}","repos":[]}})", i), true);
    });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding == 2; }));
  }
  constexpr int kFlood = 6;
  std::vector<Result<http::ClientReply>> flood(kFlood);
  std::vector<std::thread> callers;
  for (int i = 0; i < kFlood; ++i)
    callers.emplace_back([&, i] { flood[i] = send("POST", "/v1/teams", R"({"name":"Flood","repos":[]})"); });
  for (std::thread& t : callers) t.join();
  Result<http::ClientReply> health = send("GET", "/healthz", "");
  {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  for (std::thread& t : busy) t.join();

  for (const Result<http::ClientReply>& r : flood) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(http::HeaderValue(r->headers, "Retry-After"), "1");
    EXPECT_EQ(http::HeaderValue(r->headers, "Content-Type"), "application/json");
    EXPECT_TRUE(r->body.starts_with("{\"error\":\"the team service is at capacity")) << r->body;
  }
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200) << health->body;
  EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
  for (const Result<http::ClientReply>& r : held) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  Result<http::ClientReply> after = send("POST", "/v1/teams", R"({"name":"After","repos":[]})");
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->status, 200) << after->body;
  Result<sqldb::Rows> teams = svc_->db().Query(ctx_, "SELECT name FROM teams ORDER BY name");
  ASSERT_TRUE(teams) << teams.error().text();
  std::vector<std::string> names;
  for (const sqldb::Row& row : teams->rows) names.push_back(row.Text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"After", "Held 0", "Held 1"}));
}

// Past capacity a check-in already whole when its connection is taken is
// refused before any I/O thread sees it: its client reads the service's
// whole 503 with Retry-After and a clean close, while the health check and
// an admitted call, come in the same moment, are served.
TEST_P(HandlerTest, ACheckInRefusedAsItsConnectionIsTakenReadsTheWhole503) {
  http::ServerOptions o = ServerOptionsFor(*svc_);
  // Stands for a turn with no hope left: every check-in is refused.
  o.refuse_at_once = [](std::string_view method, std::string_view target, Duration) {
    return method == "POST" && target.ends_with(":checkin");
  };
  Handler* h = handler_.get();
  auto listened = http::Server::Listen(
      "127.0.0.1:0", [h](http::Request& req, http::Response& res) { h->ServeHTTP(req, res); }, o);
  ASSERT_TRUE(listened) << listened.error().text();
  http::Server& server = **listened;
  const auto request = [&](std::string_view method, std::string_view target, std::string_view body) {
    return fmt::format(
        "{} {} HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        method, target, key_.key, body.size(), body);
  };
  const std::string sent[] = {
      request("POST", "/v1/teams/t_none:checkin", R"({"summary":null,"cursor":"c"})"),
      request("GET", "/healthz", ""),
      request("POST", "/v1/teams", R"({"name":"Admitted","repos":[]})"),
  };
  std::vector<int> fds;
  for (const std::string& bytes : sent) {
    const int fd = kesh::testing::DialLoopback(server.port(), 10);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    fds.push_back(fd);
  }
  std::thread serving([&] { (void)server.Serve(); });
  std::vector<std::string> got;
  for (const int fd : fds) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the reply ended in an error, not a close";
    ::close(fd);
    got.push_back(out);
  }
  EXPECT_EQ(server.refused_at_accept(), 1);
  EXPECT_TRUE(server.Shutdown(5 * kSecond));
  serving.join();

  http::Response busy;
  ReplyError(busy, Error(sqldb::kErrBusy));
  EXPECT_EQ(got[0], fmt::format("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                busy.body().size(), busy.body()));
  EXPECT_TRUE(busy.body().starts_with("{\"error\":\"the team service is at capacity")) << busy.body();
  EXPECT_TRUE(got[1].starts_with("HTTP/1.1 200 OK\r\n")) << got[1];
  EXPECT_NE(got[1].find("\"ok\":true"), std::string::npos) << got[1];
  EXPECT_TRUE(got[2].starts_with("HTTP/1.1 200 OK\r\n")) << got[2];
  Result<sqldb::Rows> teams = svc_->db().Query(ctx_, "SELECT name FROM teams");
  ASSERT_TRUE(teams) << teams.error().text();
  ASSERT_EQ(teams->rows.size(), 1u);
  EXPECT_EQ(teams->rows[0].Text(0), "Admitted");
}

INSTANTIATE_TEST_SUITE_P(Dialects, HandlerTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

TEST(TeamHandler, HealthSays503WhileTheDatabaseIsDown) {
  testing::OnPrivateCluster pg;
  ASSERT_TRUE(pg.Start());
  Handler h(*pg.svc);
  EXPECT_EQ(Call(h, "GET", "/healthz").status, 200);
  ASSERT_TRUE(pg.cluster->Stop());
  Reply down = Call(h, "GET", "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with("{\"service\":\"kesh team serve\",\"ok\":false,\"commit\":")) << down.body;
  EXPECT_TRUE(down.body.ends_with(",\"schema\":4,\"database\":\"postgres\",\"error\":\"the team database did not "
                                  "answer within 2s.\"}\n"))
      << down.body;
  EXPECT_EQ(Call(h, "GET", "/v1/nope", "ksh_x").status, 503);
  ASSERT_TRUE(pg.cluster->Start());
  EXPECT_EQ(Call(h, "GET", "/healthz").status, 200);
}

// A stalled database (every server process stopped, nothing closed) holds
// no call past its deadline: over real HTTP /healthz says 503 with a
// sentence within its own deadline, every keyed call and the join page end
// within the call deadline with a 503 and Retry-After, and once the server
// runs again the service answers as before.
TEST(TeamHandler, AStalledDatabaseEndsEveryCallWithinItsDeadline) {
  auto cluster = sqldb::testing::PostgresCluster::StartPrivate();
  ASSERT_TRUE(cluster) << cluster.error().text();
  kesh::testing::TempDir dir;
  Options o;
  o.forge = std::make_shared<FakeForge>();
  auto mailer = DirMailer::New(dir.Sub("mail"));
  ASSERT_TRUE(mailer);
  o.mailer = std::move(*mailer);
  o.call_deadline = 800 * kMillisecond;
  o.health_deadline = 300 * kMillisecond;
  o.db_connections = 4;
  auto svc = Service::Open((*cluster)->Dsn("postgres"), std::move(o));
  ASSERT_TRUE(svc) << svc.error().text();
  auto key = testing::PlantKey((*svc)->db());
  ASSERT_TRUE(key);
  Handler h(**svc);
  kesh::testing::Served served([&h](http::Request& req, http::Response& res) { h.ServeHTTP(req, res); });
  const auto send = [&](const std::string& method, const std::string& target, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = served.url(target);
    req.body = body;
    if (!body.empty()) http::SetHeader(req.headers, "Content-Type", "application/json");
    http::SetHeader(req.headers, "Authorization", "Bearer " + key->key);
    req.timeout = 10 * kSecond;
    return http::Exchange(Context(), req);
  };
  Result<http::ClientReply> made = send("POST", "/v1/teams", R"({"name":"Stall","repos":[]})");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
  ASSERT_TRUE(send("GET", "/healthz", "")->status == 200);

  ASSERT_TRUE((*cluster)->Freeze());
  ScopeExit thaw([c = cluster->get()] { (void)c->Thaw(); });
  struct Case {
    std::string method, target, body;
    std::chrono::milliseconds within;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "", std::chrono::milliseconds(1000)},
      {"POST", "/v1/teams", R"({"name":"During","repos":[]})", std::chrono::milliseconds(1800)},
      {"GET", "/join/AB12-CD34-EF56", "", std::chrono::milliseconds(1800)},
  };
  // More calls at once than the pool has connections.
  std::vector<std::thread> calls;
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      calls.emplace_back([&] {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto start = std::chrono::steady_clock::now();
        Result<http::ClientReply> r = send(c.method, c.target, c.body);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_LT(took, c.within);
        if (c.target.starts_with("/join/")) {
          EXPECT_EQ(r->status, 404);
          return;
        }
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_FALSE(http::HeaderValue(r->headers, "Retry-After").empty());
        if (c.target == "/healthz") {
          EXPECT_NE(r->body.find("\"ok\":false"), std::string::npos) << r->body;
          EXPECT_NE(r->body.find("\"error\":\"the team database"), std::string::npos) << r->body;
        } else {
          EXPECT_NE(r->body.find("again in a moment"), std::string::npos) << r->body;
        }
      });
    }
  }
  for (std::thread& t : calls) t.join();

  ASSERT_TRUE((*cluster)->Thaw());
  int health = 0;
  for (int i = 0; i < 50 && health != 200; ++i) {
    Result<http::ClientReply> r = send("GET", "/healthz", "");
    health = r ? r->status : 0;
  }
  EXPECT_EQ(health, 200);
  Result<http::ClientReply> after = send("POST", "/v1/teams", R"({"name":"After","repos":[]})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
}

// Past the check-ins' admission a check-in waits its turn only so long and
// is refused as busy before it touches the database: with the one slot
// held by a check-in stuck on a stalled database, the next is refused
// within the wait bound, not at its own deadline.
TEST(TeamHandler, ACheckInPastTheAdmissionIsRefusedBeforeItsDatabaseWork) {
  auto cluster = sqldb::testing::PostgresCluster::StartPrivate();
  ASSERT_TRUE(cluster) << cluster.error().text();
  kesh::testing::TempDir dir;
  Options o;
  o.forge = std::make_shared<FakeForge>();
  auto mailer = DirMailer::New(dir.Sub("mail"));
  ASSERT_TRUE(mailer);
  o.mailer = std::move(*mailer);
  o.checkins_at_once = 1;
  o.db_wait = 200 * kMillisecond;
  o.queue_wait = 200 * kMillisecond;
  auto svc = Service::Open((*cluster)->Dsn("postgres"), std::move(o));
  ASSERT_TRUE(svc) << svc.error().text();
  auto key = testing::PlantKey((*svc)->db());
  ASSERT_TRUE(key);
  Result<Caller> caller = (*svc)->Authenticate(Context(), "Bearer " + key->key);
  ASSERT_TRUE(caller);
  CreateTeamReq made;
  made.name = "Queue";
  Result<TeamView> team = (*svc)->CreateTeam(Context(), made, *caller);
  ASSERT_TRUE(team) << team.error().text();
  const CheckInReq req{json::Raw::Trusted("null"), ""};
  ASSERT_TRUE((*svc)->CheckIn(Context(), team->id, *caller, req));

  ASSERT_TRUE((*cluster)->Freeze());
  ScopeExit thaw([c = cluster->get()] { (void)c->Thaw(); });
  std::thread stuck([&] {
    auto [ctx, cancel] = WithTimeout(Context(), 1500 * kMillisecond);
    EXPECT_FALSE((*svc)->CheckIn(ctx, team->id, *caller, req));
    cancel();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto [ctx, cancel] = WithTimeout(Context(), 5 * kSecond);
  const auto start = std::chrono::steady_clock::now();
  Result<Board> next = (*svc)->CheckIn(ctx, team->id, *caller, req);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_FALSE(next);
  EXPECT_TRUE(Is(next.error(), sqldb::kErrBusy)) << next.error().text();
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  stuck.join();
  ASSERT_TRUE((*cluster)->Thaw());
  Result<Board> after = Fail(Code::kUnknown, "not tried");
  for (int i = 0; i < 50 && !after; ++i) {
    auto [c, end] = WithTimeout(Context(), 2 * kSecond);
    after = (*svc)->CheckIn(c, team->id, *caller, req);
    end();
  }
  EXPECT_TRUE(after) << after.error().text();
}

}  // namespace
}  // namespace kesh::teamsvc
