// Two `kesh team serve` processes over one PostgreSQL database answer
// alike whichever of them a call reaches, and when one is killed with -9
// while machines check in through both, the other serves the rest with
// nothing acknowledged lost and nothing counted twice.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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
#include "teamsvc/testing/fake_postmark.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using testing::CallServe;
using testing::ServeChild;

class TeamServeTwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(sqldb::Dialect::kPostgres);
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
    data_.installations["acme"] = {"github.com/acme/app"};
    for (const char* login : {"octo", "mona"}) {
      data_.people[login] = FakePerson{login == std::string("octo") ? "1" : "2", "", login};
      data_.permissions["github.com/acme/app"][login] = "write";
    }
    WriteForge("");
    for (auto& child : children_) {
      auto c = ServeChild::Start(KESH_BINARY,
                                 args(),
                                 testing::ChildEnv(dir_.path(), extra_env_));
      ASSERT_TRUE(c) << c.error().text();
      child = std::move(*c);
    }
  }
  void TearDown() override {
    for (auto& child : children_)
      if (child) (void)child->Stop(SIGTERM);
  }
  void WriteForge(const std::string& who) {
    data_.device_flow.auto_confirm_as = who;
    kesh::testing::WriteFile(dir_.Sub("perms.json"), json::Encode(data_).value());
  }
  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--db",       db_->address(),   "--forge-file", dir_.Sub("perms.json"),
                                  "--mail-dir", dir_.Sub("mail"), "--addr",       "127.0.0.1:0"};
    a.insert(a.end(), extra_args_.begin(), extra_args_.end());
    return a;
  }
  ServeChild& A() { return *children_[0]; }
  ServeChild& B() { return *children_[1]; }

  // A sign-in begun on one process and finished on the other.
  FinishLoginReply SignIn(const std::string& who, ServeChild& begin, ServeChild& finish) {
    WriteForge(who);
    Result<http::ClientReply> s = CallServe(begin, "POST", "/v1/login");
    EXPECT_TRUE(s && s->status == 200) << (s ? s->body : s.error().text());
    if (!s) return {};
    login_id_ = json::Decode<LoginStart>(s->body).value_or(LoginStart{}).login_id;
    Result<http::ClientReply> f = CallServe(finish, "POST", "/v1/login:finish", "",
                                            json::Encode(FinishLoginReq{login_id_, "", who + "-box", "t"}).value());
    EXPECT_TRUE(f && f->status == 200) << (f ? f->body : f.error().text());
    if (!f) return {};
    FinishLoginReply r = json::Decode<FinishLoginReply>(f->body).value_or(FinishLoginReply{});
    EXPECT_EQ(r.state, "confirmed") << f->body;
    return r;
  }
  static int64_t Counter(std::string_view summary) {
    const size_t at = summary.find("\"counter\":");
    return at == std::string_view::npos ? -1 : std::stoll(std::string(summary.substr(at + 10)));
  }

  FakeData data_;
  std::vector<std::string> extra_env_, extra_args_;  // set before SetUp
  kesh::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::array<std::unique_ptr<ServeChild>, 2> children_;
  std::string login_id_;
};

TEST_F(TeamServeTwoProcesses, AnswerAlikeAndOneKilledLeavesTheOtherServingEverything) {
  // Sign-in: begun on one, finished on the other, and handed over only once.
  const FinishLoginReply octo = SignIn("octo", A(), B());
  const FinishLoginReply mona = SignIn("mona", B(), A());
  ASSERT_FALSE(octo.key.empty());
  ASSERT_FALSE(mona.key.empty());
  Result<http::ClientReply> twice = CallServe(B(), "POST", "/v1/login:finish", "",
                                              json::Encode(FinishLoginReq{login_id_, "", "", ""}).value());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 409);
  EXPECT_NE(twice->body.find("that sign-in already finished"), std::string::npos) << twice->body;

  // An idempotency key: run on A, replayed by B with A's reply.
  const std::string create = R"({"name":"Core","repos":["github.com/acme/app"]})";
  Result<http::ClientReply> made = CallServe(A(), "POST", "/v1/teams", octo.key, create, "team-1");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
  Result<http::ClientReply> replay = CallServe(B(), "POST", "/v1/teams", octo.key, create, "team-1");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(replay->body, made->body);
  EXPECT_EQ(http::HeaderValue(replay->headers, "Idempotent-Replay"), "true");
  const std::string team = json::Decode<TeamView>(made->body).value().id;
  Result<http::ClientReply> listed = CallServe(A(), "GET", "/v1/teams", octo.key);
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::Decode<std::vector<TeamView>>(listed->body).value_or(std::vector<TeamView>{}).size(), 1u)
      << listed->body;

  // An invitation made on B and taken on A, once.
  Result<http::ClientReply> inv = CallServe(B(), "POST", "/v1/invites", octo.key,
                                            json::Encode(InviteReq{team, "mona", ""}).value());
  ASSERT_TRUE(inv && inv->status == 200) << (inv ? inv->body : inv.error().text());
  const std::string code = json::Decode<InviteView>(inv->body).value().code;
  const std::string join = "{\"code\":\"" + code + "\"}";
  Result<http::ClientReply> joined = CallServe(A(), "POST", "/v1/join", mona.key, join);
  ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : joined.error().text());
  Result<http::ClientReply> again = CallServe(B(), "POST", "/v1/join", mona.key, join);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;

  // A check-in through one is on the board the other answers with.
  const std::string target = "/v1/teams/" + team + ":checkin";
  Result<http::ClientReply> in = CallServe(A(), "POST", target, octo.key, R"({"summary":{"counter":7}})", "c-1");
  ASSERT_TRUE(in && in->status == 200) << (in ? in->body : in.error().text());
  Result<http::ClientReply> seen = CallServe(B(), "POST", target, mona.key, R"({"summary":null})", "c-2");
  ASSERT_TRUE(seen && seen->status == 200);
  EXPECT_NE(seen->body.find(R"("summary":{"counter":7})"), std::string::npos) << seen->body;

  // Machines check in through both with rising counters; A is killed with
  // -9 on the way, and each machine goes on through B.
  std::vector<FinishLoginReply> machines = {octo, mona};
  for (int i = 0; i < 6; ++i) {
    machines.push_back(SignIn(i % 2 == 0 ? "octo" : "mona", i % 2 == 0 ? A() : B(), i % 2 == 0 ? B() : A()));
    ASSERT_FALSE(machines.back().key.empty());
  }
  std::vector<int64_t> acked(machines.size(), 0);
  std::vector<int64_t> through_b(machines.size(), 0);
  std::atomic<bool> a_dead{false}, stop{false};
  std::atomic<int> b_failures{0};
  // Counted under mu and announced on cv: check-ins taken by A, and by B
  // per machine after A was killed.
  std::mutex mu;
  std::condition_variable cv;
  int through_a = 0;
  std::vector<int> b_after_kill(machines.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < machines.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int64_t n = 1; !stop.load(); ++n) {
        const bool after_kill = a_dead.load();
        const bool to_a = !after_kill && (n + static_cast<int64_t>(i)) % 2 == 0;
        ServeChild& to = to_a ? A() : B();
        Result<http::ClientReply> r = CallServe(to, "POST", target, machines[i].key,
                                                fmt::format(R"({{"summary":{{"counter":{}}}}})", n),
                                                fmt::format("m{}-{}", i, n));
        if (r && r->status == 200) {
          acked[i] = n;
          if (!to_a) ++through_b[i];
          {
            std::lock_guard<std::mutex> lock(mu);
            if (to_a) ++through_a;
            if (!to_a && after_kill) ++b_after_kill[i];
          }
          cv.notify_all();
        } else if (!to_a) {
          ++b_failures;
        }
      }
    });
  }
  // The bounds only end a run that would otherwise hang.
  const int a_wanted = static_cast<int>(machines.size());
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return through_a >= a_wanted; }))
        << "A took " << through_a << " check-ins";
  }
  EXPECT_EQ(A().Stop(SIGKILL), 128 + SIGKILL);
  a_dead = true;
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::all_of(b_after_kill.begin(), b_after_kill.end(), [](int n) { return n > 0; });
    })) << "some machine got no check-in through B after the kill";
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(b_failures.load(), 0) << "the live process refused or failed calls";
  EXPECT_GE(through_a, a_wanted) << "A took too few check-ins before it was killed";

  // B's board: every machine once, each with the last counter acknowledged.
  Result<http::ClientReply> last = CallServe(B(), "POST", target, octo.key, "{}", "last");
  ASSERT_TRUE(last && last->status == 200);
  Result<Board> board = json::Decode<Board>(last->body);
  ASSERT_TRUE(board) << last->body.substr(0, 300);
  std::map<std::string, int64_t> on_board;
  for (const BoardPerson& p : board->people)
    for (const BoardMachine& m : p.machines) {
      EXPECT_FALSE(on_board.contains(m.id)) << m.id << " twice";
      on_board[m.id] = Counter(m.summary.bytes());
    }
  EXPECT_EQ(on_board.size(), machines.size());
  for (size_t i = 0; i < machines.size(); ++i) {
    SCOPED_TRACE(machines[i].machine_id);
    EXPECT_GT(acked[i], 0);
    EXPECT_GT(through_b[i], 0);
    EXPECT_EQ(on_board[machines[i].machine_id], acked[i]);
  }
  auto db = db_->Open();
  ASSERT_TRUE(db);
  Result<sqldb::Row> rows = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM summaries");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int64(0), static_cast<int64_t>(machines.size()));
  Result<sqldb::Row> teams = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM teams");
  ASSERT_TRUE(teams);
  EXPECT_EQ(teams->Int64(0), 1);
  (void)(*db)->Close();
  EXPECT_EQ(B().Stop(SIGTERM), 0) << B().err();
}

// The machines-per-team cap with sign-ins racing through both processes.
class TeamServeTwoCapped : public TeamServeTwoProcesses {
 protected:
  void SetUp() override {
    extra_env_ = {"KESH_TEAM_MAX_MACHINES_PER_TEAM=12"};
    constexpr int kRounds = 20, kPeople = 6;
    for (int r = 0; r < kRounds; ++r)
      for (int p = 0; p < kPeople; ++p) {
        const std::string login = fmt::format("r{}p{}", r, p);
        data_.people[login] = FakePerson{fmt::format("{}", 100 + r * kPeople + p), "", login};
        data_.permissions["github.com/acme/app"][login] = "write";
      }
    TeamServeTwoProcesses::SetUp();
  }
  // A sign-in begun on `on` for who, to be finished there: the fake forge
  // remembers who a sign-in is for in the process that began it.
  std::string Begin(const std::string& who, ServeChild& on) {
    WriteForge(who);
    Result<http::ClientReply> s = CallServe(on, "POST", "/v1/login");
    EXPECT_TRUE(s && s->status == 200) << (s ? s->body : s.error().text());
    return s ? json::Decode<LoginStart>(s->body).value_or(LoginStart{}).login_id : "";
  }
};

TEST_F(TeamServeTwoCapped, SignInsRacingThroughTwoProcessesEndAtTheTeamCapEveryRound) {
  constexpr int kRounds = 20, kPeople = 6, kCap = 12;
  int at_cap = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Six people on one team, a machine each.
    std::vector<FinishLoginReply> people;
    for (int p = 0; p < kPeople; ++p) people.push_back(SignIn(fmt::format("r{}p{}", round, p), A(), A()));
    const std::string create =
        fmt::format(R"({{"name":"Round {}","repos":["github.com/acme/app"]}})", round);
    Result<http::ClientReply> made = CallServe(A(), "POST", "/v1/teams", people[0].key, create);
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
    const std::string team = json::Decode<TeamView>(made->body).value().id;
    for (int p = 1; p < kPeople; ++p) {
      Result<http::ClientReply> inv =
          CallServe(B(), "POST", "/v1/invites", people[0].key,
                    json::Encode(InviteReq{team, fmt::format("r{}p{}", round, p), ""}).value());
      ASSERT_TRUE(inv && inv->status == 200) << (inv ? inv->body : inv.error().text());
      const std::string code = json::Decode<InviteView>(inv->body).value().code;
      Result<http::ClientReply> joined = CallServe(A(), "POST", "/v1/join", people[p].key, "{\"code\":\"" + code + "\"}");
      ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : joined.error().text());
    }
    // Each signs in two more machines at once, half through A, half through B.
    struct Pending {
      std::string login_id;
      ServeChild* on;
    };
    std::vector<Pending> pending;
    for (int p = 0; p < kPeople; ++p)
      for (int m = 0; m < 2; ++m) {
        ServeChild& on = (p + m) % 2 == 0 ? A() : B();
        pending.push_back({Begin(fmt::format("r{}p{}", round, p), on), &on});
      }
    std::vector<int> statuses(pending.size(), 0);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (size_t i = 0; i < pending.size(); ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < static_cast<int>(pending.size())) std::this_thread::yield();
        Result<http::ClientReply> f =
            CallServe(*pending[i].on, "POST", "/v1/login:finish", "",
                      json::Encode(FinishLoginReq{pending[i].login_id, "", "extra", "t"}).value());
        statuses[i] = f ? f->status : -1;
      });
    for (std::thread& t : threads) t.join();
    auto db = db_->Open();
    ASSERT_TRUE(db);
    Result<sqldb::Row> on_team = (*db)->QueryRow(Context(),
                                                 "SELECT COUNT(*) FROM machines ma JOIN memberships m "
                                                 "ON m.person_id = ma.person_id AND m.team_id = ? AND m.left_at IS NULL "
                                                 "WHERE ma.left_at IS NULL",
                                                 {team});
    ASSERT_TRUE(on_team);
    (void)(*db)->Close();
    EXPECT_EQ(on_team->Int64(0), kCap);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kCap - kPeople);
    if (on_team->Int64(0) == kCap) ++at_cap;
  }
  EXPECT_EQ(at_cap, kRounds);
}

// Invitations mailed through a Postmark that holds its answer: the process
// that made an invitation waits there, between its write and the record of
// its reply, for as long as the test likes.
class TeamServeTwoMailHeld : public TeamServeTwoProcesses {
 protected:
  void SetUp() override {
    extra_args_ = {"--mailer", "postmark"};
    extra_env_ = {"POSTMARK_TOKEN=pm-token", "MAIL_FROM=kesh@example.com",
                  "KESH_TEAM_POSTMARK_URL=" + postmark_.endpoint()};
    data_.people["hubot"] = FakePerson{"3", "", "hubot"};
    data_.permissions["github.com/acme/app"]["hubot"] = "write";
    TeamServeTwoProcesses::SetUp();
  }
  int64_t Invites() {
    auto db = db_->Open();
    EXPECT_TRUE(db);
    if (!db) return -1;
    Result<sqldb::Row> n = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM invites");
    (void)(*db)->Close();
    return n ? n->Int64(0) : -1;
  }
  testing::FakePostmark postmark_;
};

TEST_F(TeamServeTwoMailHeld, AHolderStoppedOrKilledBetweenItsInvitationAndItsReplyRecordMakesOneWithAUsableCode) {
  const FinishLoginReply octo = SignIn("octo", A(), A());
  Result<http::ClientReply> made =
      CallServe(A(), "POST", "/v1/teams", octo.key, R"({"name":"Core","repos":["github.com/acme/app"]})");
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
  const std::string team = json::Decode<TeamView>(made->body).value().id;
  const struct {
    const char* who;
    bool killed;
  } rounds[] = {{"mona", false}, {"hubot", true}};
  size_t mails = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.who);
    const std::string body = json::Encode(InviteReq{team, round.who, std::string(round.who) + "@example.com"}).value();
    const std::string key = std::string("invite-") + round.who;
    postmark_.Hold();
    Result<http::ClientReply> first = Fail(Code::kInternal, "not answered");
    std::thread holder([&] { first = CallServe(A(), "POST", "/v1/invites", octo.key, body, key); });
    // A has made the invitation and waits on the mail, its reply not kept.
    ASSERT_TRUE(postmark_.WaitReceived(++mails, 30 * kSecond));
    if (round.killed) {
      EXPECT_EQ(A().Stop(SIGKILL), 128 + SIGKILL);
    } else {
      ASSERT_EQ(::kill(A().pid(), SIGSTOP), 0);
    }
    // The resend through B: the one invitation, its code for this machine.
    Result<http::ClientReply> resent = CallServe(B(), "POST", "/v1/invites", octo.key, body, key);
    ASSERT_TRUE(resent) << resent.error().text();
    EXPECT_EQ(resent->status, 200) << resent->body;
    EXPECT_EQ(http::HeaderValue(resent->headers, "Idempotent-Replay"), "true");
    const InviteView view = json::Decode<InviteView>(resent->body).value_or(InviteView{});
    ASSERT_FALSE(view.code.empty()) << resent->body;
    EXPECT_NE(view.sentence.find("pass them the code " + view.code), std::string::npos) << view.sentence;
    if (!round.killed) {
      ASSERT_EQ(::kill(A().pid(), SIGCONT), 0);
    }
    postmark_.Release();
    holder.join();
    if (!round.killed) {
      // A, resumed, answers its own call with the same invitation.
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->status, 200) << first->body;
      EXPECT_EQ(json::Decode<InviteView>(first->body).value_or(InviteView{}).code, view.code);
      Result<http::ClientReply> later = CallServe(B(), "POST", "/v1/invites", octo.key, body, key);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->body, first->body);
    }
    EXPECT_EQ(Invites(), round.killed ? 2 : 1);
    // The code works, once.
    const FinishLoginReply invited = SignIn(round.who, B(), B());
    Result<http::ClientReply> joined =
        CallServe(B(), "POST", "/v1/join", invited.key, "{\"code\":\"" + view.code + "\"}");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->status, 200) << joined->body;
  }
  EXPECT_EQ(postmark_.received().size(), 2u) << "one mail per invitation";
}

}  // namespace
}  // namespace kesh::teamsvc
