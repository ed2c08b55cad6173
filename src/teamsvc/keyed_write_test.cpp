// One idempotency key, one write: a holder that dies or stalls between its
// commit and the record of its reply is answered for from the one write,
// and a holder whose claim lapsed and was taken over before it committed
// writes nothing when it resumes and answers with the other call's reply.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/handler.h"
#include "teamsvc/idempotency.h"
#include "teamsvc/mailers.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/team_world.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace kesh::teamsvc {
namespace {

using testing::Reply;

constexpr const char* kChildDb = "KESH_KEYED_CHILD_DB";
constexpr const char* kChildForge = "KESH_KEYED_CHILD_FORGE";
constexpr const char* kChildKey = "KESH_KEYED_CHILD_KEY";
constexpr std::string_view kApp = "github.com/Octo-Org/app";
const std::string kCreate = R"({"name":"Core","repos":["github.com/Octo-Org/app"]})";

class KeyedWriteTest : public testing::TeamWorld {
 protected:
  void SetUp() override {
    data_.installations["Octo-Org"] = {std::string(kApp)};
    data_.permissions[std::string(kApp)]["Octo"] = "write";
    TeamWorld::SetUp();
  }
  std::string TeamIDOf(const Reply& r) {
    Result<TeamView> v = json::Decode<TeamView>(r.body);
    EXPECT_TRUE(v) << r.status << " " << r.body;
    return v ? v->id : "";
  }
  std::string OnlyTeam() {
    Result<sqldb::Rows> rows = svc_->db().Query(ctx_, "SELECT id FROM teams");
    EXPECT_TRUE(rows && rows->rows.size() == 1) << (rows ? rows->rows.size() : 0) << " teams";
    return rows && rows->rows.size() == 1 ? rows->rows[0].Text(0) : "";
  }
};

TEST_P(KeyedWriteTest, AResumedHolderWhoseKeyWasTakenOverWritesNothingAndAnswersWithTheOneWrite) {
  Signed octo = SignIn("Octo");
  // The first call holds its key and waits on the forge before its write.
  counting_->Hold(/*first_only=*/true);
  Reply first;
  std::thread a([&] { first = Send("POST", "/v1/teams", octo.key, kCreate, "k"); });
  ASSERT_TRUE(counting_->Entered(30 * kSecond));
  // Past the claim's end, a resend takes the key over and makes the team.
  clock_.Advance(2 * kMinute);
  Reply second = Send("POST", "/v1/teams", octo.key, kCreate, "k");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(http::HeaderValue(second.headers, "Idempotent-Replay"), "");
  // The first resumes: its write rolls back and it answers with the one.
  counting_->Release();
  a.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(http::HeaderValue(first.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(TeamIDOf(second), OnlyTeam());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'team_created'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships"), 1);
  Reply third = Send("POST", "/v1/teams", octo.key, kCreate, "k");
  EXPECT_EQ(third.body, second.body);
}

TEST_P(KeyedWriteTest, AWriteThatCommittedAndThenFailedIsNotRunAgainByItsRetry) {
  Signed octo = SignIn("Octo");
  const std::string team = MakeTeam(octo.key, "Core", {std::string(kApp)});
  // A rename whose write committed and whose call then failed before its
  // reply was kept (a 5xx used to free the key for a second run).
  const std::string rename = "/v1/teams/" + team + ":rename";
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "INSERT INTO idempotency (machine_id, key, route, status, body, created_at, claimed_by, "
                              "claim_until) VALUES (?, 'r', ?, -1, ?, '2026-01-02T03:04:05.000000000Z', 'gone', '')",
                              {octo.machine_id, "POST " + rename, "{\"team_id\":\"" + team + "\"}"}));
  Reply again = Send("POST", rename, octo.key, R"({"name":"Renamed"})", "r");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(http::HeaderValue(again.headers, "Idempotent-Replay"), "true");
  EXPECT_EQ(TeamIDOf(again), team);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM teams WHERE name = 'Core'"), 1) << "the rename ran again";
  // A sentence route says it was carried out, and does nothing.
  ASSERT_TRUE(svc_->db().Exec(ctx_,
                              "INSERT INTO idempotency (machine_id, key, route, status, body, created_at, claimed_by, "
                              "claim_until) VALUES (?, 'l', 'POST /v1/leave', -1, '{}', "
                              "'2026-01-02T03:04:05.000000000Z', 'gone', '')",
                              {octo.machine_id}));
  Reply left = Send("POST", "/v1/leave", octo.key, "{\"team\":\"" + team + "\"}", "l");
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_NE(left.body.find("was carried out once already, under the idempotency key \\\"l\\\""), std::string::npos)
      << left.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM memberships WHERE left_at IS NULL"), 1);
}

// Run by AHolderStoppedOrKilledBetweenItsWriteAndItsReplyRecord: makes a
// team under key "k" as the service would, says "committed" once the
// write is in, waits for a byte on its standard input, then lets the
// reply be recorded and says "kept".
TEST(KeyedWriteChild, CommitsAndWaits) {
  const char* address = std::getenv(kChildDb);
  if (address == nullptr) GTEST_SKIP() << "run by AHolderStoppedOrKilledBetweenItsWriteAndItsReplyRecord";
  kesh::testing::TempDir dir;
  Options o;
  auto forge = FakeForge::New(std::getenv(kChildForge));
  ASSERT_TRUE(forge) << forge.error().text();
  o.forge = std::shared_ptr<Forge>(std::move(*forge));
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(dir.Sub("mail"))->release());
  auto svc = Service::Open(address, std::move(o));
  ASSERT_TRUE(svc) << svc.error().text();
  const std::string key = std::getenv(kChildKey);
  ContextAndCancel cc = WithTimeout(Context(), 60 * kSecond);
  Result<Caller> caller = (*svc)->Authenticate(cc.ctx, "Bearer " + key);
  ASSERT_TRUE(caller) << caller.error().text();
  testing::FakeRequest req("POST", "/v1/teams", {{"Idempotency-Key", "k"}, {"Authorization", "Bearer " + key}},
                           kCreate);
  http::Response res;
  kesh::teamsvc::Call call{**svc, req, res, cc.ctx, *caller, {}, {}, {}, {}, {}};
  Write<TeamView>(call, [&]() -> Result<TeamView> {
    CreateTeamReq body;
    KESH_TRY(ReadJSON(req, body));
    Result<TeamView> made = (*svc)->CreateTeam(cc.ctx, body, *caller);
    (void)!::write(1, "committed\n", 10);
    char c;
    (void)!::read(0, &c, 1);
    return made;
  });
  (void)!::write(1, "kept\n", 5);
  cc.cancel();
}

struct Child {
  pid_t pid = -1;
  int out = -1, in = -1;
  bool reaped = false;
  Child() = default;
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)), in(std::exchange(o.in, -1)), said(o.said) {}
  // A test that failed midway leaves no child behind, stopped or not.
  ~Child() {
    if (pid > 0 && !reaped) {
      (void)::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
  int Wait() {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) reaped = true;
    return status;
  }
  // Reads until word has been said (or the child's output ends).
  bool Said(std::string_view word) {
    char buf[256];
    while (said.find(word) == std::string::npos) {
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string said;
};

Child spawnChild(const std::vector<std::string>& extra) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=KeyedWriteChild.CommitsAndWaits";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  Child c;
  if (::posix_spawn(&c.pid, self.c_str(), &fa, nullptr, argv, ev.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  c.out = out[0];
  c.in = in[1];
  return c;
}

TEST_P(KeyedWriteTest, AHolderStoppedOrKilledBetweenItsWriteAndItsReplyRecord) {
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped and resumed");
    ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM teams"));
    ASSERT_TRUE(svc_->db().Exec(ctx_, "DELETE FROM idempotency"));
    Signed octo = SignIn("Octo");
    Child child = spawnChild({std::string(kChildDb) + "=" + db_->address(),
                              std::string(kChildForge) + "=" + forge_file_, std::string(kChildKey) + "=" + octo.key});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.Said("committed\n")) << child.said;
    const std::string team = OnlyTeam();
    ASSERT_FALSE(team.empty());
    if (killed) {
      ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
      child.Wait();
      ASSERT_TRUE(child.reaped);
    } else {
      ASSERT_EQ(::kill(child.pid, SIGSTOP), 0);
    }
    // The resend, the holder dead or stalled: the one team, not a second.
    Reply resent = Send("POST", "/v1/teams", octo.key, kCreate, "k");
    ASSERT_EQ(resent.status, 200) << resent.body;
    EXPECT_EQ(http::HeaderValue(resent.headers, "Idempotent-Replay"), "true");
    EXPECT_EQ(TeamIDOf(resent), team);
    if (!killed) {
      ASSERT_EQ(::kill(child.pid, SIGCONT), 0);
      ASSERT_EQ(::write(child.in, "x", 1), 1);
      EXPECT_TRUE(child.Said("kept\n")) << child.said;
      const int status = child.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.said;
    }
    Reply again = Send("POST", "/v1/teams", octo.key, kCreate, "k");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(TeamIDOf(again), team);
    EXPECT_EQ(OnlyTeam(), team);
    Result<sqldb::Row> made = svc_->db().QueryRow(
        ctx_, "SELECT COUNT(*) FROM events WHERE kind = 'team_created' AND team_id = ?", {team});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Int64(0), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, KeyedWriteTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
