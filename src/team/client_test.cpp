/*
 * Drives the client over loopback sockets against services scripted here, and checks both what it
 * sent and what it made of the answer. One helper service answers from a route table and records
 * requests, handlers written inside a test count attempts and compare idempotency keys, and a raw
 * socket server breaks replies off midway. Handlers share their records with the test body under a
 * mutex. A test sets its answers first, makes its calls, and then reads the record. Address,
 * key-form and sentence rules are checked by direct calls.
 */
#include "team/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strconv.h"
#include "http/testing/served.h"
#include "team/gate.h"

namespace kesh::team {
namespace {

using std::chrono::milliseconds;

// One request as the handler saw it, copied so that it outlives the request. The tests take an
// empty idem or type to mean that the header was not sent.
struct seen {
  std::string method, target, body, idem, auth, type;
};

// A service that answers each route from a table and remembers what came.
class scriptedService {
 public:
  // The handler captures this, so the object must stay where it was built.
  scriptedService()
      : served_([this](http::Request& req, http::Response& resp) { handle(req, resp); }) {}
  // The route is the method, a space and the target exactly as sent, escapes included; "*" answers
  // what no other route matches. A second answer for a route replaces the first.
  void answer(std::string route, int status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[std::move(route)] = {status, std::move(body)};
  }
  // Gives a copy made under the lock, so the caller can walk it while the service still runs.
  std::vector<seen> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string url() const { return served_.url(); }

 private:
  void handle(http::Request& req, http::Response& resp) {
    // Read before the lock is taken, so a slow body does not hold up other requests or the test. A
    // body that could not be read is recorded as empty.
    Result<std::string> body = req.ReadBody(1 << 20);
    std::lock_guard lock(mu_);
    // Recorded before the reply is looked up: a request with no scripted answer is still counted,
    // and a client that has its reply is sure to be in calls().
    calls_.push_back({req.method(), req.target(), body ? *body : "",
                      std::string(req.Header("Idempotency-Key")),
                      std::string(req.Header("Authorization")),
                      std::string(req.Header("Content-Type"))});
    auto it = replies_.find(req.method() + " " + req.target());
    if (it == replies_.end()) it = replies_.find("*");
    // Without a match the answer is a 404 with no body, so a call sent to a wrong path fails its
    // test instead of passing by chance.
    if (it == replies_.end()) {
      resp.SetStatus(404);
      return;
    }
    resp.SetStatus(it->second.first);
    resp.Write(it->second.second);
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;  // guarded by mu_
  std::vector<seen> calls_;                                     // guarded by mu_
  // Declared last, so the lock and the tables exist before the handler can run and are destroyed
  // only after the server is.
  testing::Served served_;
};

// The created_at of "x" is no time at all, yet the calls that decode this record must succeed.
constexpr std::string_view kTeamJSON =
    R"({"id":"t1","name":"Core","role":"owner","repos":[{"remote":"github.com/acme/app","visibility":"private"}],"member_count":2,"access":"write","access_note":"","created_at":"x"})";

TEST(TeamClient, DialRefusesWhatCannotCarryTheKey) {
  struct dialCase {
    std::string address;
    bool ok;
    std::string base;
  };
  const dialCase cases[] = {
      {"https://team.example.test/", true, "https://team.example.test"},
      {" https://team.example.test/base// ", true, "https://team.example.test/base/"},
      {"http://127.0.0.1:7788", true, "http://127.0.0.1:7788"},
      {"http://127.9.9.9:7788", true, "http://127.9.9.9:7788"},
      {"http://[::1]:7788", true, "http://[::1]:7788"},
      {"http://localhost:7788", true, "http://localhost:7788"},
      {"http://192.0.2.10:7788", false, ""},
      {"http://team.example.test", false, ""},
      {"team.example.test", false, ""},
      {"", false, ""},
  };
  for (const dialCase& c : cases) {
    SCOPED_TRACE(c.address);
    Result<Client> cl = Client::Dial(c.address, "k");
    ASSERT_EQ(cl.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cl->Base(), c.base);
      continue;
    }
    ASSERT_NE(AsRefusal(cl.error()), nullptr);
    // The key is looked for with quotes around it, because a bare letter k also occurs in the
    // refusal's own words, such as "like".
    EXPECT_EQ(cl.error().text().find("\"k\""), std::string::npos);
  }
  EXPECT_EQ(Client::Dial("http://192.0.2.10:7788", "k").error().text(),
            "\"http://192.0.2.10:7788\" is a plain-HTTP address on another machine, and this "
            "machine's key would cross the network in clear — use https://, or http:// on this "
            "machine only.");
  EXPECT_EQ(Client::Dial("team.example.test", "k").error().text(),
            "\"team.example.test\" is not a team service address — it needs a scheme and a host, "
            "like `https://team.kesh.dev` or `http://127.0.0.1:7788`.");
  // Host keeps the port and drops the path.
  EXPECT_EQ(Client::Dial("https://team.example.test:8443/x", "k")->Host(), "team.example.test:8443");
}

TEST(TeamClient, OnlyAKeyOfTheMintedFormIsWellFormed) {
  const std::string hex(64, 'c');
  // A good key is 4 + 64 = 68 characters. The cases miss by one digit either way, by letter case,
  // by a "g", or by the prefix. The one ending in "\r\n" has 62 digits and two control characters,
  // so it is the right length and only a check of each character rejects it.
  const std::pair<std::string, bool> cases[] = {
      {"ksh_" + hex, true},
      {"ksh_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"ksh_" + hex.substr(1), false},
      {"ksh_" + hex + "0", false},
      {"ksh_" + std::string(64, 'C'), false},
      {"ksh_" + std::string(63, 'c') + "g", false},
      {"kesh_" + hex, false},
      {"KSH_" + hex, false},
      {"ksh_" + hex.substr(2) + "\r\n", false},
      {" ksh_" + hex, false},
      {"", false},
  };
  for (const auto& [key, ok] : cases) {
    // Quoted, so that control characters and a leading blank show in a failure message.
    SCOPED_TRACE(Quote(key));
    EXPECT_EQ(WellFormedKey(key), ok);
  }
}

TEST(TeamClient, EveryCallReachesItsRoute) {
  scriptedService svc;
  svc.answer("POST /v1/login", 200,
             R"({"login_id":"l1","user_code":"ABCD-EFGH","verification_uri":"https://github.com/login/device","interval":5,"expires_in":900,"sentence":"type it"})");
  // The reply carries person_id, which LoginFinish has no field for, and lacks machine_id; neither
  // may stop the decode. The key has the minted form because a confirmed reply with any other is
  // refused.
  svc.answer("POST /v1/login:finish", 200,
             R"({"state":"confirmed","key":"ksh_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","login":"ana","name":"Ana","email":"a@x","sentence":"","interval":5,"person_id":"p"})");
  svc.answer("GET /v1/teams", 200, "[" + std::string(kTeamJSON) + "]");
  // A 201 must be taken as success just like a 200.
  svc.answer("POST /v1/teams", 201, std::string(kTeamJSON));
  svc.answer("POST /v1/teams/t1:checkin", 200,
             R"({"team_id":"t1","team":"Core","repos":[],"people":[],"at":"2026-05-01T09:00:00Z","status":"ok"})");
  // The candidates come wrapped in an object under "repos", while teams and invitations are bare
  // lists. Fields that Candidate does not declare, such as on_this_machine, are passed over.
  svc.answer("GET /v1/repos:candidates", 200,
             R"({"repos":[{"remote":"github.com/acme/app","visibility":"private","access":"write","app_installed":true,"on_this_machine":true}],"sentence":"","checked_at":"2026-05-01T09:00:00Z"})");
  svc.answer("POST /v1/teams/t1/repos", 200, std::string(kTeamJSON));
  // The remote's slashes are sent as %2F, so that it stays one segment of the path; a request with
  // plain slashes would not match this route.
  svc.answer("DELETE /v1/teams/t1/repos/github.com%2Facme%2Fapp", 200, std::string(kTeamJSON));
  svc.answer("GET /v1/invites", 200, R"([{"team":"Core","team_id":"t1","from":"ana","github_login":"bo","repos":["github.com/acme/app"],"access":"write","sentence":"s","code":"c1","emailed":true}])");
  svc.answer("POST /v1/invites", 201, R"({"team":"Core","team_id":"t1","from":"ana","github_login":"bo","repos":[],"access":"","sentence":"sent","code":"c2","emailed":false})");
  svc.answer("POST /v1/join", 200, std::string(kTeamJSON));
  svc.answer("POST /v1/leave", 200, R"({"sentence":"left"})");
  svc.answer("POST /v1/people/bo:promote", 200, R"({"sentence":"promoted"})");
  svc.answer("POST /v1/teams/t1:rename", 200, std::string(kTeamJSON));
  svc.answer("POST /v1/teams/t1:delete", 200, R"({"sentence":"deleted"})");

  // Dial does not ask for the minted form: this key is accepted and sent as it stands.
  Result<Client> c = Client::Dial(svc.url(), "mk_secret");
  ASSERT_TRUE(c.has_value()) << c.error().text();
  const Context ctx = Context::Background();
  EXPECT_EQ(c->LoginStart(ctx)->user_code, "ABCD-EFGH");
  EXPECT_EQ(c->LoginFinish(ctx, "l1", "m_1", "laptop", "abc")->key.Reveal(),
            "ksh_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The membership keeps the id, name, role and the repositories' remotes, and leaves out the
  // rest, such as their visibility.
  EXPECT_EQ(c->Teams(ctx)->at(0).Membership(),
            (Membership{"t1", "Core", "owner", {"github.com/acme/app"}}));
  EXPECT_EQ(c->Create(ctx, "Core", {"github.com/acme/app"})->member_count, 2);
  const Membership m{"t1", "Core", "owner", {"github.com/acme/app"}};
  Summary s;
  s.team = "Core";
  // Set only so that the check of the sent body below can show that this count stays on the
  // machine.
  s.local.withheld = 7;
  Result<Board> b = c->Checkin(ctx, m, s);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(b->status, "ok");
  EXPECT_TRUE(c->Candidates(ctx)->at(0).app_installed);
  EXPECT_TRUE(c->AddRepo(ctx, "t1", "github.com/acme/app").has_value());
  EXPECT_TRUE(c->RemoveRepo(ctx, "t1", "github.com/acme/app").has_value());
  EXPECT_EQ(c->Invites(ctx)->at(0).code, "c1");
  EXPECT_EQ(c->Invite(ctx, "t1", "bo", "")->code, "c2");
  EXPECT_TRUE(c->Join(ctx, "c1").has_value());
  EXPECT_TRUE(c->Leave(ctx, "t1").has_value());
  EXPECT_TRUE(c->Person(ctx, "t1", "bo", "promote").has_value());
  EXPECT_TRUE(c->Rename(ctx, "t1", "Core 2").has_value());
  EXPECT_TRUE(c->Delete(ctx, "t1").has_value());

  const std::vector<seen> calls = svc.calls();
  // One request per call, in the order made above; the body checks below rely on these positions,
  // such as 4 for the check-in and 12 for Person.
  ASSERT_EQ(calls.size(), 15u);
  std::vector<std::string> idems;
  for (const seen& s : calls) {
    SCOPED_TRACE(s.method + " " + s.target);
    EXPECT_EQ(s.auth, "Bearer mk_secret");
    // The two sign-in calls are POSTs but carry no idempotency key, so they count with the reads
    // here. That leaves ten writes: fifteen calls less three GETs and two sign-ins.
    const bool writes = s.method != "GET" && s.target.find("/v1/login") != 0;
    if (writes) {
      EXPECT_EQ(s.idem.size(), 32u);
      idems.push_back(s.idem);
    } else {
      EXPECT_EQ(s.idem, "");
    }
    // The content type goes out only with a body.
    EXPECT_EQ(s.type, s.body.empty() ? "" : "application/json");
  }
  std::sort(idems.begin(), idems.end());
  EXPECT_EQ(std::unique(idems.begin(), idems.end()), idems.end());  // a fresh key each write
  EXPECT_EQ(calls[4].body, R"({"summary":)" + json::Encode(s).value() + "}");
  EXPECT_EQ(calls[4].body.find("withheld"), std::string::npos);
  EXPECT_EQ(calls[1].body, R"({"login_id":"l1","machine":"m_1","machine_name":"laptop","build":"abc"})");
  // The empty email is left out of the body, not sent as an empty string.
  EXPECT_EQ(calls[9].body, R"({"team":"t1","github_login":"bo"})");
  // Person sends only the team in its body; the login and the action travel in the path, as
  // "bo:promote".
  EXPECT_EQ(calls[12].body, R"({"team":"t1"})");
}

TEST(TeamClient, NothingIsSentWithoutAKeyOrPastTheGate) {
  scriptedService svc;
  // Any request would be answered and recorded, so the empty record at the end proves that nothing
  // was sent.
  svc.answer("*", 200, "{}");
  // A key of blanks alone counts as no key; Dial accepts it, and each call then refuses by itself.
  Result<Client> c = Client::Dial(svc.url(), "  ");
  ASSERT_TRUE(c.has_value());
  const Context ctx = Context::Background();
  const Membership m{"t1", "Core", "owner", {"github.com/acme/app"}};
  // Holds every call tried without a key. The two sign-in calls are absent, as they are how a
  // machine gets one.
  std::vector<Error> errs;
  errs.push_back(c->Teams(ctx).error());
  errs.push_back(c->Create(ctx, "x", {}).error());
  errs.push_back(c->Checkin(ctx, m, Summary{}).error());
  errs.push_back(c->Candidates(ctx).error());
  errs.push_back(c->AddRepo(ctx, "t1", "r").error());
  errs.push_back(c->RemoveRepo(ctx, "t1", "r").error());
  errs.push_back(c->Invites(ctx).error());
  errs.push_back(c->Invite(ctx, "t1", "bo", "").error());
  errs.push_back(c->Join(ctx, "c").error());
  errs.push_back(c->Leave(ctx, "t1").error());
  errs.push_back(c->Person(ctx, "t1", "bo", "remove").error());
  errs.push_back(c->Rename(ctx, "t1", "y").error());
  errs.push_back(c->Delete(ctx, "t1").error());
  for (const Error& e : errs) {
    ASSERT_NE(AsRefusal(e), nullptr) << e.text();
    // rfind with position 0 tests for a prefix: it can match only at the very start.
    EXPECT_EQ(e.text().rfind("this machine is not signed in, and ", 0), 0u) << e.text();
  }
  // The third error is the check-in's, and it names the action that needed the key.
  EXPECT_NE(errs[2].text().find("checking in needs a key"), std::string::npos);

  Result<Client> keyed = Client::Dial(svc.url(), "mk_1");
  Summary bad;
  // A line break in the team's name fails the summary gate. The client has a key here, so the gate
  // is what stops the call.
  bad.team = "Core\nsecret";
  const Result<Board> refused = keyed->Checkin(ctx, m, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrShape));
  EXPECT_FALSE(Is(refused.error(), kErrUnreachable));
  // An unknown action is refused on this machine, before any request, in a sentence that lists the
  // four allowed.
  const Status action = keyed->Person(ctx, "t1", "bo", "fire");
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().text(),
            "\"fire\" is not something an owner can do to a teammate. The four are: remove, "
            "promote, demote, unsuspend.");
  EXPECT_TRUE(svc.calls().empty());
}

TEST(TeamClient, RefusalsAndUnreachableAreToldApart) {
  // For a refusal, cause is the whole error text; otherwise it is what must follow the method and
  // URL at the start of the text.
  struct errorCase {
    int status;
    std::string body;
    bool refusal;
    std::string cause;
  };
  // 9001 bytes in all, of which the error shows the first 8192: the "x" and 8191 of the "y".
  const std::string big = "x" + std::string(9000, 'y');
  // A 4xx is a refusal only if it brings a sentence, and one of blanks alone does not count; a
  // real sentence keeps its blanks. A 5xx is unreachable even with a sentence, which then becomes
  // the cause. A 200 that is not JSON is no usable answer, so it is unreachable too.
  const errorCase cases[] = {
      {409, R"({"error":" that name is taken "})", true, " that name is taken "},
      {409, "", false, "the service answered 409 Conflict with no sentence in it"},
      {404, R"({"error":"  "})", false, "the service answered 404 Not Found with no sentence in it"},
      {503, R"({"error":"down for an upgrade"})", false, "down for an upgrade"},
      {502, "<html>bad gateway</html>", false, "502 Bad Gateway: <html>bad gateway</html>"},
      {500, "", false, "500 Internal Server Error"},
      {500, big, false, "500 Internal Server Error: " + big.substr(0, 8192)},
      {200, "not json", false, "the reply did not decode: "},
  };
  for (const errorCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    scriptedService svc;
    svc.answer("*", c.status, c.body);
    Result<Client> cl = Client::Dial(svc.url(), "mk_secret_key");
    const Result<TeamRecord> r = cl->Join(Context::Background(), "c");
    ASSERT_FALSE(r.has_value());
    const Error& e = r.error();
    // No error may show the key, whichever way the call failed.
    EXPECT_EQ(e.text().find("mk_secret_key"), std::string::npos);
    if (c.refusal) {
      ASSERT_NE(AsRefusal(e), nullptr);
      EXPECT_EQ(e.text(), c.cause);
      EXPECT_FALSE(Is(e, kErrUnreachable));
      continue;
    }
    EXPECT_TRUE(Is(e, kErrUnreachable));
    EXPECT_EQ(AsRefusal(e), nullptr);
    // Only the start is compared, since the decoder's own words follow "the reply did not decode:
    // ".
    EXPECT_EQ(e.text().rfind("POST " + svc.url() + "/v1/join: " + c.cause, 0), 0u) << e.text();
  }
}

// A busy service's 503 sends a write again under the key of its first
// attempt, so the service runs it at most once; each call has a key of its
// own, and a read is not sent again.
TEST(TeamClient, AWriteIsSentAgainUnderItsOwnKeyWhileTheServiceIsBusy) {
  // Declared before the server, so that they are destroyed after it and the handler never uses a
  // dead variable.
  std::mutex mu;
  std::vector<std::string> keys;  // guarded by mu
  int writes = 0, reads = 0;      // guarded by mu
  testing::Served served([&](http::Request& req, http::Response& resp) {
    (void)req.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    if (req.method() == "GET") {
      ++reads;
    } else {
      // Recorded before the busy check, so refused attempts leave their keys as well.
      keys.emplace_back(req.Header("Idempotency-Key"));
      // The first call's first two attempts find the service busy.
      if (++writes <= 2) {
        resp.SetStatus(503);
        // A Retry-After of 0 asks for no wait, which keeps the test short.
        resp.SetHeader("Retry-After", "0");
        resp.Write(R"({"error":"the service is at capacity"})");
        return;
      }
      resp.SetStatus(201);
      resp.Write(std::string(kTeamJSON));
      return;
    }
    // A GET is told the same thing as a busy write, so the method alone explains why it is not
    // repeated.
    resp.SetStatus(503);
    resp.SetHeader("Retry-After", "0");
    resp.Write(R"({"error":"the service is at capacity"})");
  });
  Result<Client> c = Client::Dial(served.url(), "mk_1");
  ASSERT_TRUE(c.has_value());
  const Context ctx = Context::Background();
  // The first Create takes three attempts: 503, 503, then 201. The second takes one, so the
  // service sees four keys, of which the first three are equal.
  Result<TeamRecord> made = c->Create(ctx, "Core", {"github.com/acme/app"});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ASSERT_TRUE(c->Create(ctx, "Core", {"github.com/acme/app"}).has_value());
  const Result<std::vector<TeamRecord>> listed = c->Teams(ctx);
  EXPECT_FALSE(listed.has_value());
  std::lock_guard lock(mu);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_FALSE(keys[0].empty());
  EXPECT_EQ(keys[1], keys[0]);
  EXPECT_EQ(keys[2], keys[0]);
  EXPECT_NE(keys[3], keys[0]);
  // The read failed on its first 503 and was not tried again.
  EXPECT_EQ(reads, 1);
}

// A 409 "in flight" on the write's own key is "not yet": the write is asked
// about again under that key until its reply comes; a call whose time ends
// first says the write may have been made and where to look, not that it
// failed.
TEST(TeamClient, AWriteInFlightOnItsOwnKeyIsAskedAgainAndNeverReportedFailed) {
  std::mutex mu;
  std::vector<std::string> keys;  // guarded by mu
  // A positive value counts down by one per request, 0 gives the reply, and a negative value stays
  // as it is, so the write never finishes.
  int in_flight = 0;              // guarded by mu: answers "in flight" before the reply
  testing::Served served([&](http::Request& req, http::Response& resp) {
    (void)req.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    keys.emplace_back(req.Header("Idempotency-Key"));
    if (in_flight != 0) {
      if (in_flight > 0) --in_flight;
      // Unlike the 409 that says a name is taken, this one must not reach the caller as a refusal.
      resp.SetStatus(409);
      resp.SetHeader("Retry-After", "0");
      resp.Write(R"({"error":"the idempotency key \"k\" names a request that is still in flight, so this one was not run again."})");
      return;
    }
    resp.SetStatus(200);
    // Marks the reply as the kept answer of the earlier attempt; the client must take it as an
    // ordinary success.
    resp.SetHeader("Idempotent-Replay", "true");
    resp.Write(std::string(kTeamJSON));
  });
  Result<Client> c = Client::Dial(served.url(), "mk_1");
  ASSERT_TRUE(c.has_value());
  {
    std::lock_guard lock(mu);
    // The braces release the lock before Create is called; held any longer, it would block the
    // handler and with it the call. Three answers of "in flight" and then the reply make the four
    // requests checked below.
    in_flight = 3;  // as many as a busy service's attempts in all
  }
  Result<TeamRecord> made = c->Create(Context::Background(), "Core", {"github.com/acme/app"});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(keys.size(), 4u);
    for (const std::string& k : keys) EXPECT_EQ(k, keys[0]);
    // Emptied so that the count at the end covers the second call alone.
    keys.clear();
    in_flight = -1;  // never done within the call
  }
  // The context ends this call, well within the client's default bound of 15 seconds.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(700));
  Result<TeamRecord> late = c->Create(ctx, "Core", {"github.com/acme/app"});
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kErrMaybeWritten)) << late.error().text();
  // The error matches both sentinels: a caller that knows only kErrUnreachable still handles it,
  // and one that looks closer learns that the write may exist.
  EXPECT_TRUE(Is(late.error(), kErrUnreachable));
  EXPECT_EQ(AsRefusal(late.error()), nullptr) << "never a refusal: the write may have been made";
  EXPECT_NE(late.error().text().find("so it may have been. `kesh team` shows what the team service holds now."),
            std::string::npos)
      << late.error().text();
  std::lock_guard lock(mu);
  // How many attempts fit in 700 milliseconds depends on timing, so only a repeat is required.
  EXPECT_GE(keys.size(), 2u);
}

TEST(TeamClient, ASilentServiceOrACancelledCallIsUnreachable) {
  // Accepts connections and never answers.
  const kesh::testing::Listening l = kesh::testing::ListenLoopback();
  // Nothing calls accept: the kernel completes the connection from the listen queue, so the client
  // connects and then waits for a reply that never comes.
  ASSERT_GE(l.fd, 0);
  const int fd = l.fd;
  const std::string url = "http://127.0.0.1:" + std::to_string(l.port);
  Result<Client> c = Client::Dial(url, "mk_1");
  ASSERT_TRUE(c.has_value());
  // The context has no deadline here, so the client's own bound is what ends the call.
  c->SetTimeout(milliseconds(300));
  const Result<std::vector<TeamRecord>> silent = c->Teams(Context::Background());
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(Is(silent.error(), kErrUnreachable));
  EXPECT_EQ(silent.error().text().rfind("GET " + url + "/v1/teams: ", 0), 0u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Raised to 60 seconds so that the bound cannot be what ends the next call: returning within 30
  // shows that the cancelled context did.
  c->SetTimeout(std::chrono::seconds(60));
  const auto started = std::chrono::steady_clock::now();
  const Result<std::vector<TeamRecord>> cancelled = c->Teams(ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), kErrUnreachable));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ::close(fd);
}

// Answers the i-th connection with replies[i] as raw bytes (the last one
// for any after it), then closes it; counts the connections.
class rawService {
 public:
  // The socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit rawService(std::vector<std::string> replies) : replies_(std::move(replies)) {
    const kesh::testing::Listening l = kesh::testing::ListenLoopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    url_ = "http://127.0.0.1:" + std::to_string(l.port);
    // Started last, because serve reads fd_ and must find it set.
    thread_ = std::thread([this] { serve(); });
  }
  ~rawService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // shutdown makes the waiting accept fail, which ends serve. The join then keeps the members
    // alive until the thread has finished with them.
    thread_.join();
  }
  const std::string& url() const { return url_; }
  int connections() const { return connections_.load(); }

 private:
  // Handles one connection at a time, gives it one reply and closes it, so the number of
  // connections is also the number of attempts. It returns when accept fails.
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request: its header, then as many bytes as it declares.
      std::string got;
      char buf[4096];
      size_t end = std::string::npos;
      // Reads up to the blank line that ends the header. If the client closes first, end stays
      // npos and the loop for the body is skipped.
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Stays 0 for a request without the header, such as a GET; the 16 below is the length of
      // "Content-Length: ".
      size_t length = 0;
      if (const size_t at = got.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(got.substr(at + 16));
      // The whole request is 4 bytes of blank line and the declared length past end: with end at
      // 100 and a length of 20, reading goes on to 124 bytes. Closing a socket with unread bytes
      // can reset the connection and lose the reply.
      while (end != std::string::npos && got.size() < end + 4 + length) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const int i = connections_++;
      // With two replies, connections 0, 1 and 2 get replies 0, 1 and 1. The list must not be
      // empty, or size() - 1 would wrap round.
      const std::string& reply = replies_[std::min<size_t>(i, replies_.size() - 1)];
      for (size_t at = 0; at < reply.size();) {
        // send may take only part of the reply, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a client that hung up early into an error here instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::vector<std::string> replies_;
  int fd_ = -1;
  std::string url_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The declared length is separate from the body, so that a reply can promise more than it sends;
// the close that follows then looks like a broken connection.
std::string okReply(std::string_view body, size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
         "\r\n\r\n" + std::string(body);
}

// A board of `people` teammates, each with a machine and its summary.
std::string boardText(int people) {
  std::string text = R"({"team_id":"t1","team":"Core","repos":[{"remote":"github.com/acme/app","visibility":"private"}],"people":[)";
  for (int p = 0; p < people; ++p) {
    if (p) text += ",";
    // Doubled braces are literal ones in a fmt string; {0} is the teammate's number and {1} a goal
    // of 3000 characters.
    const std::string summary = fmt::format(
        R"({{"team":"Core","person":{{"login":"dev{0}","machine":"box"}},"capacity":"available","agents":[{{"name":"agent-{0}","repo":"github.com/acme/app","goal":"{1}","state":"working"}}]}})",
        p, std::string(3000, 'g'));
    // The summary appears twice, under the machine and under the person, so each teammate takes
    // over 6000 bytes and forty of them exceed 200 KiB.
    text += fmt::format(
        R"({{"person_id":"p{0}","login":"dev{0}","role":"member","presence":"online","access":"write","received_at":"2026-05-01T09:00:00Z","machines":[{{"id":"m{0}","name":"box","presence":"online","received_at":"2026-05-01T09:00:00Z","summary":{1}}}],"summary":{1}}})",
        p, summary);
  }
  return text + R"(],"at":"2026-05-01T09:00:00Z","status":"fine"})";
}

// A check-in's board is decoded as the reply arrives, giving what the whole
// text decodes to; an attempt whose connection broke mid-board is thrown
// away and the next starts afresh; a board that does not decode is said so
// in the whole text's words and is not asked for again.
TEST(TeamClient, ACheckinsBoardIsDecodedAsItArrives) {
  const Membership m{"t1", "Core", "member", {"github.com/acme/app"}};
  Summary mine;
  mine.team = "Core";
  const std::string text = boardText(40);
  ASSERT_GT(text.size(), 200u * 1024) << "many pieces";
  // The whole text decoded in one go is the standard the piecewise decode is held to.
  Result<Board> want = json::DecodeOwned<Board>(text);
  ASSERT_TRUE(want) << want.error().text();
  ASSERT_EQ(want->people.size(), 40u);
  {
    // The first attempt's connection closes two thirds of the way through.
    rawService svc({okReply(text.substr(0, text.size() * 2 / 3), text.size()), okReply(text, text.size())});
    Result<Client> c = Client::Dial(svc.url(), "ksh_1");
    ASSERT_TRUE(c);
    // One state serves both attempts, so nothing the broken one left in it may show in the board.
    json::DecodeState st;
    Result<Board> got = c->Checkin(Context::Background(), m, mine, &st);
    ASSERT_TRUE(got) << got.error().text();
    // The first connection broke off and the second brought the whole board.
    EXPECT_EQ(svc.connections(), 2);
    EXPECT_TRUE(*got == *want);
  }
  std::string broken = text;
  // Swaps the colon for a blank, eight characters for eight, so the length stays the same. The
  // first match is teammate 20 of 0 to 39, so the fault lies deep in the text, after many good
  // pieces.
  broken.replace(broken.find(R"("login":"dev20")"), 8, R"("login" )");
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a syntax fault in a teammate", broken},
      {"a teammate of the wrong kind", R"({"team":"Core","people":[{"login":"a"},"b"]})"},
      {"people not a list", R"({"team":"Core","people":{}})"},
      {"cut short", text.substr(0, 5000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Result<Board> whole = json::DecodeOwned<Board>(k.body);
    // Each body must also fail as a whole, since its error text is the one expected from the
    // check-in.
    ASSERT_FALSE(whole);
    // The declared length matches the body, even in the case cut short, so the exchange itself is
    // complete and only the JSON is at fault.
    rawService svc({okReply(k.body, k.body.size())});
    Result<Client> c = Client::Dial(svc.url(), "ksh_1");
    ASSERT_TRUE(c);
    Result<Board> got = c->Checkin(Context::Background(), m, mine);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrUnreachable));
    EXPECT_EQ(got.error().text(),
              "POST " + svc.url() + "/v1/teams/t1:checkin: the reply did not decode: " + whole.error().text());
    // A reply that arrived whole but did not decode ends the call, unlike the broken connection
    // above.
    EXPECT_EQ(svc.connections(), 1);
  }
}

TEST(TeamClient, ReadSentenceTable) {
  EXPECT_EQ(readSentence(503, R"({"error":"busy"})"), "busy");
  EXPECT_EQ(readSentence(500, "  \n"), "500 Internal Server Error");
  // 599 has no standard reason phrase, so the status line is the bare number; the blank body
  // before it adds nothing, not even a colon.
  EXPECT_EQ(readSentence(599, "oops"), "599: oops");
  EXPECT_EQ(statusLine(429), "429 Too Many Requests");
}

}  // namespace
}  // namespace kesh::team
