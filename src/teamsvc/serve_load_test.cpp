// `kesh team serve` under load: 50 signed-in machines of 10 people on one
// team, each checking in 40 times from a thread of its own over loopback.
// The latencies are reported, not asserted.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/checkin.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/invites.h"
#include "teamsvc/stamp.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

// Each test drives a real service process over HTTP, on a database of either dialect that outlives
// that process. The fixture builds the database and the fake forge's data, writes the forge file
// and then starts the child. Sign-ins run one at a time, because each rewrites the one forge file
// to say who confirms the login; only afterwards do threads send check-ins with the keys gathered.
// The load test ends by reading the board, while the crash test kills the child, compares the rows
// with what was acknowledged, and starts another child on the same database.
constexpr int kPeople = 10, kMachinesEach = 5, kRounds = 40;
// A round refused as busy this many times in a row fails the test.
constexpr int kBusyTries = 30;

class TeamServeLoad : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
    data_.installations["load"] = {"github.com/load/app"};
    for (int p = 0; p < kPeople; ++p) {
      const std::string login = fmt::format("person{}", p);
      data_.people[login] = FakePerson{std::to_string(100 + p), "", login};
      data_.permissions["github.com/load/app"][login] = "write";
    }
    WriteForge("person0");
    ASSERT_NO_FATAL_FAILURE(Serve());
  }
  // Port 0 lets the system pick a free port, so the address can differ after a restart and calls
  // have to go through child_. The database address stays the same, which is how a restarted
  // service finds the earlier rows.
  void Serve() {
    auto c = testing::ServeChild::Start(KESH_BINARY,
                                        {"--db", db_->address(), "--forge-file", dir_.Sub("perms.json"), "--mail-dir",
                                         dir_.Sub("mail"), "--addr", "127.0.0.1:0"},
                                        testing::ChildEnv(dir_.path()));
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
  }
  // Writes the whole of data_, not just the name, and takes no lock, so call it only while no
  // other thread is using the fixture's data.
  void WriteForge(const std::string& who) {
    data_.device_flow.auto_confirm_as = who;
    kesh::testing::WriteFile(dir_.Sub("perms.json"), json::Encode(data_).value());
  }
  // Called from many threads at once, so child_ must not be replaced until they are joined; the
  // crash test joins before it calls Serve again.
  Result<http::ClientReply> Call(const std::string& method, const std::string& target, const std::string& key,
                                 const std::string& body) {
    return testing::CallServe(*child_, method, target, key, body);
  }

  // Plays both halves of a login: the start gives a login_id, and the finish trades it for a key.
  // The forge file has to name who before the first call. A failed call or an undecodable body
  // gives an empty reply, so callers test for an empty key.
  FinishLoginReply SignInAs(const std::string& who) {
    WriteForge(who);
    Result<http::ClientReply> s = Call("POST", "/v1/login", "", "");
    if (!s) return {};
    Result<LoginStart> start = json::Decode<LoginStart>(s->body);
    if (!start) return {};
    Result<http::ClientReply> f =
        Call("POST", "/v1/login:finish", "", json::Encode(FinishLoginReq{start->login_id, "", "", ""}).value());
    if (!f) return {};
    return json::Decode<FinishLoginReply>(f->body).value_or(FinishLoginReply{});
  }
  std::string SignIn(const std::string& who) { return SignInAs(who).key; }

  FakeData data_;
  kesh::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  // Declared last so that it is destroyed first, before the database and the directory its process
  // was started on.
  std::unique_ptr<testing::ServeChild> child_;
};

TEST_P(TeamServeLoad, FiftyMachinesCheckInFortyTimesEachWithoutAFailure) {
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> keys;
  std::vector<std::string> first_keys;
  for (int p = 0; p < kPeople; ++p) {
    for (int m = 0; m < kMachinesEach; ++m) {
      std::string key = SignIn(fmt::format("person{}", p));
      ASSERT_FALSE(key.empty());
      // People join with their first machine's key only, while keys holds every machine in order:
      // person 3's machine 2 is keys[3 * 5 + 2], or keys[17].
      if (m == 0) first_keys.push_back(key);
      keys.push_back(std::move(key));
    }
  }
  Result<http::ClientReply> made =
      Call("POST", "/v1/teams", first_keys[0], R"({"name":"Load","repos":["github.com/load/app"]})");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
  Result<TeamView> team = json::Decode<TeamView>(made->body);
  ASSERT_TRUE(team);
  // Starts at 1 because person0 made the team and needs no invitation.
  for (int p = 1; p < kPeople; ++p) {
    Result<http::ClientReply> inv = Call("POST", "/v1/invites", first_keys[0],
                                         fmt::format(R"({{"team":"{}","github_login":"person{}"}})", team->id, p));
    ASSERT_TRUE(inv && inv->status == 200);
    Result<InviteView> v = json::Decode<InviteView>(inv->body);
    ASSERT_TRUE(v);
    Result<http::ClientReply> joined = Call("POST", "/v1/join", first_keys[p], "{\"code\":\"" + v->code + "\"}");
    ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : joined.error().text());
  }

  const std::string target = "/v1/teams/" + team->id + ":checkin";
  // One vector for each thread, all in place before the threads start, so each appends to its own
  // without a lock.
  std::vector<std::vector<double>> ms(keys.size());
  std::atomic<int> bad{0}, busy{0};
  std::string first_bad;
  std::mutex bad_mu;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 1; round <= kRounds; ++round) {
        // Doubled braces come out as single ones: machine 7 in round 3 sends
        // {"summary":{"machine":7,"round":3,"agents":[...]}}.
        const std::string body =
            fmt::format(R"({{"summary":{{"machine":{},"round":{},"agents":[{{"name":"a","repo":"github.com/load/app"}}]}}}})",
                        i, round);
        // A machine told the service is busy sends the round again after
        // Retry-After, as a daemon does: how many calls a machine's speed
        // lets through before the service sheds is the capacity
        // benchmark's to measure, not this test's. Every other failure,
        // and a round that never lands, is one.
        for (int tries = 1;; ++tries) {
          const auto t0 = std::chrono::steady_clock::now();
          Result<http::ClientReply> r = Call("POST", target, keys[i], body);
          // Every try is a sample, busy and failed ones too, but the one-second wait is not in it.
          // Each round gives at least one, so there are never fewer than 50 * 40 = 2000.
          ms[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          if (r && r->status == 200) break;
          // Only a 503 with Retry-After of exactly 1 is waited out, matching the sleep below.
          // Tries 1 to 29 can wait; a 503 on try 30 falls through and counts as bad.
          const bool shed = r && r->status == 503 && tries < kBusyTries &&
                            std::any_of(r->headers.begin(), r->headers.end(), [](const http::Header& h) {
                              return h.name == "Retry-After" && h.value == "1";
                            });
          if (shed) {
            ++busy;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
          }
          // Counts rounds, not calls: the break leaves the try loop and the thread goes on to its
          // next round. The lock lets one thread's text be kept as first_bad.
          ++bad;
          std::lock_guard<std::mutex> lock(bad_mu);
          if (first_bad.empty()) first_bad = r ? r->body : r.error().text();
          break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0) << first_bad;

  // The last board: every machine with its latest summary.
  Result<http::ClientReply> last = Call("POST", target, keys[0], "{}");
  ASSERT_TRUE(last && last->status == 200);
  Result<Board> board = json::Decode<Board>(last->body);
  ASSERT_TRUE(board);
  size_t machines = 0;
  for (const BoardPerson& p : board->people) {
    for (const BoardMachine& m : p.machines) {
      ++machines;
      // A machine sends its rounds in order, so the last one to land must be round 40. The closing
      // check-in from keys[0] carried no summary, and its machine must still show round 40 too.
      EXPECT_NE(m.summary.bytes().find(fmt::format("\"round\":{}", kRounds)), std::string::npos) << m.id;
    }
  }
  EXPECT_EQ(machines, keys.size());

  std::vector<double> all;
  for (const auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Multiplies before dividing, in whole numbers: 2000 samples give indexes 1000 and 1980.
  const double p50 = all[all.size() / 2], p99 = all[all.size() * 99 / 100];
  RecordProperty("p50_ms", fmt::format("{:.1f}", p50));
  RecordProperty("p99_ms", fmt::format("{:.1f}", p99));
  std::fprintf(stderr, "%s check-ins: %zu, p50 %.1f ms, p99 %.1f ms, %d sent again after a busy reply\n",
               sqldb::testing::DialectName(GetParam()).c_str(), all.size(), p50, p99, busy.load());
  // Counted from before the first sign-in, so the setup and the waits after busy replies are
  // inside the limit below.
  const auto took = std::chrono::steady_clock::now() - began;
  std::fprintf(stderr, "the run took %.1f s\n", std::chrono::duration<double>(took).count());
#if !defined(__SANITIZE_THREAD__)
  // (Under ThreadSanitizer both sides run several times slower.)
  EXPECT_LT(took, std::chrono::seconds(120));
#endif
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
  EXPECT_EQ(child_->err().find("database is locked"), std::string::npos);
}

// SIGKILL while 20 machines check in with rising counters: nothing that was
// acknowledged is lost, and the restarted service answers at once.
TEST_P(TeamServeLoad, AKilledServiceLosesNoAcknowledgedCheckIn) {
  std::vector<std::string> keys, machines;
  for (int i = 0; i < 20; ++i) {
    FinishLoginReply f = SignInAs("person0");
    ASSERT_FALSE(f.key.empty());
    keys.push_back(f.key);
    machines.push_back(f.machine_id);
  }
  Result<http::ClientReply> made =
      Call("POST", "/v1/teams", keys[0], R"({"name":"Crash","repos":["github.com/load/app"]})");
  ASSERT_TRUE(made && made->status == 200);
  const std::string team = json::Decode<TeamView>(made->body).value().id;
  const std::string target = "/v1/teams/" + team + ":checkin";
  // Highest counter acknowledged for each machine, kept across the three rounds. Zero means none
  // yet, as counters start at 1. Each thread writes only its own element, and the test reads them
  // after the joins.
  std::vector<int64_t> acked(keys.size(), 0);
  int64_t start = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i, start] {
        // The counter rises after a refusal as well, so no number is sent twice by one machine.
        for (int64_t n = start + 1; !stop.load(); ++n) {
          Result<http::ClientReply> r =
              Call("POST", target, keys[i], fmt::format(R"({{"summary":{{"counter":{}}}}})", n));
          if (!r) return;
          if (r->status == 200) acked[i] = n;
        }
      });
    }
    // Kills at 300, 1200 and 2100 ms, so the service dies at different points in its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 900 * round));
    EXPECT_EQ(child_->Stop(SIGKILL), 128 + SIGKILL);
    // Set only after the kill, so that the signal lands while machines are still sending.
    stop = true;
    for (std::thread& t : threads) t.join();
    // The kill can leave a stored counter above the last acknowledged one. The jump clears it:
    // with 340 the highest acknowledged, the next round begins at 1000341.
    start = *std::max_element(acked.begin(), acked.end()) + 1000000;
    auto db = db_->Open();
    ASSERT_TRUE(db);
    if (GetParam() == sqldb::Dialect::kSqlite) {
      Result<sqldb::Row> ok = (*db)->QueryRow(Context(), "PRAGMA integrity_check");
      ASSERT_TRUE(ok);
      EXPECT_EQ(ok->Text(0), "ok");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      // Nothing was promised to a machine that got no 200, and it may have no row.
      if (acked[i] == 0) continue;
      Result<sqldb::Row> row =
          (*db)->QueryRow(Context(), "SELECT body_json FROM summaries WHERE machine_id = ?", {machines[i]});
      ASSERT_TRUE(row) << machines[i];
      const std::string& body = row->Text(0);
      const size_t at = body.find("\"counter\":");
      ASSERT_NE(at, std::string::npos) << body;
      // At least, not equal: a check-in can be stored and its reply lost to the kill, leaving 341
      // in the row against 340 acknowledged. The offset 10 is the length of "counter": with its
      // quotes and colon.
      EXPECT_GE(std::stoll(body.substr(at + 10)), acked[i]) << machines[i];
    }
    (void)(*db)->Close();
    // Serve's own ASSERT returns only from Serve, leaving child_ on the killed process; the
    // wrapper ends the test there.
    ASSERT_NO_FATAL_FAILURE(Serve());
    Result<http::ClientReply> back = Call("POST", target, keys[0], "{}");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
  }
  // A claim the kill left is taken over once its call's deadline is past,
  // and the request runs; a claim that could still be running elsewhere
  // answers the in-flight refusal, not a 500.
  auto db = db_->Open();
  ASSERT_TRUE(db);
  // Puts the leftover claim in by hand, with no claimed_by or claim_until, instead of timing a
  // kill to leave one. The row is for machines[0], so the resend must use keys[0].
  ASSERT_TRUE((*db)->Exec(Context(),
                          "INSERT INTO idempotency (machine_id, key, route, status, body, created_at) "
                          "VALUES (?, 'left', 'POST /v1/teams', 0, '', '2026-01-01T00:00:00.000000000Z')",
                          {machines[0]}));
  ASSERT_TRUE((*db)->Exec(Context(),
                          "INSERT INTO idempotency (machine_id, key, route, status, body, created_at, claimed_by, "
                          "claim_until) VALUES (?, 'held', 'POST /v1/teams', 0, '', ?, 'another/host/1/1', "
                          "'2200-01-01T00:00:00.000000000Z')",
                          {machines[0], Stamp(kesh::Now())}));
  (void)(*db)->Close();
  Result<http::ClientReply> resent =
      testing::CallServe(*child_, "POST", "/v1/teams", keys[0], R"({"name":"Again"})", "left");
  ASSERT_TRUE(resent);
  EXPECT_EQ(resent->status, 200) << resent->body;
  // The name in the reply shows the request ran, since the row's stored body was empty.
  EXPECT_NE(resent->body.find("\"name\":\"Again\""), std::string::npos) << resent->body;
  Result<http::ClientReply> held =
      testing::CallServe(*child_, "POST", "/v1/teams", keys[0], R"({"name":"Held"})", "held");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 409);
  EXPECT_NE(held->body.find("names a request that is still in flight"), std::string::npos) << held->body;
  EXPECT_EQ(child_->Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamServeLoad, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
