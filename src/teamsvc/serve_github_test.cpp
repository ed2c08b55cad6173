// `kesh team serve` with the GitHub forge, against the fake GitHub over
// real HTTP and HTTPS.
#include <signal.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/invites.h"
#include "teamsvc/keys.h"
#include "teamsvc/refusal.h"
#include "teamsvc/serve.h"
#include "teamsvc/testing/fake_github_api.h"
#include "teamsvc/testing/parity.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using testing::FakeGitHubAPI;
using testing::FakeGitHubUser;

class GitHubServe : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
  }
  void Serve(bool https, std::vector<std::string> more_env = {}) {
    auto f = FakeGitHubAPI::Start(https);
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    std::vector<std::string> env = {"GITHUB_APP_ID=" + std::string(FakeGitHubAPI::kAppID),
                                    "GITHUB_CLIENT_ID=" + std::string(FakeGitHubAPI::kClientID),
                                    "GITHUB_APP_PRIVATE_KEY=" + fake_->keys().pkcs1,
                                    "KESH_TEAM_GITHUB_API=" + fake_->url(), "KESH_TEAM_GITHUB_WEB=" + fake_->url()};
    if (https) env.push_back("SSL_CERT_FILE=" + fake_->cert_file());
    for (std::string& e : more_env) env.push_back(std::move(e));
    auto c = testing::ServeChild::Start(KESH_BINARY,
                                        {"--db", db_->address(), "--forge", "github", "--mail-dir",
                                         dir_.Sub("mail"), "--addr", "127.0.0.1:0"},
                                        testing::ChildEnv(dir_.path(), std::move(env)));
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
  }
  http::ClientReply Call(const std::string& method, const std::string& target, const std::string& key = "",
                         const std::string& body = "") {
    Result<http::ClientReply> got = testing::CallServe(*child_, method, target, key, body);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : http::ClientReply{};
  }

  LoginStart Start() { return json::Decode<LoginStart>(Call("POST", "/v1/login").body).value_or(LoginStart{}); }
  http::ClientReply Finish(const std::string& id, const std::string& machine = "") {
    return Call("POST", "/v1/login:finish", "", json::Encode(FinishLoginReq{id, machine, "desk", "b1"}).value());
  }

  kesh::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::unique_ptr<FakeGitHubAPI> fake_;
  std::unique_ptr<testing::ServeChild> child_;
};

TEST_P(GitHubServe, AMachineSignsInOnceAndItsSecretsStayOutOfTablesAndOutput) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  fake_->ScriptPolls({"authorization_pending", "token"});
  LoginStart s = Start();
  EXPECT_EQ(s.expires_in, 899);
  EXPECT_EQ(s.sentence, "Type FAKE-0001 at " + fake_->url() + "/login/device. Kesh is waiting for github.com.");
  Result<FinishLoginReply> pending = json::Decode<FinishLoginReply>(Finish(s.login_id).body);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, "pending");
  Result<FinishLoginReply> soon = json::Decode<FinishLoginReply>(Finish(s.login_id).body);
  ASSERT_TRUE(soon);
  EXPECT_TRUE(soon->sentence.starts_with("Waiting for github.com — Kesh asks again in ")) << soon->sentence;
  EXPECT_EQ(fake_->Count("/login/oauth/access_token"), 1);

  // A second flow confirms at its first poll.
  fake_->ScriptPolls({"token"});
  http::ClientReply done = Finish(Start().login_id);
  Result<FinishLoginReply> c = json::Decode<FinishLoginReply>(done.body);
  ASSERT_TRUE(c && c->state == "confirmed") << done.body;
  EXPECT_EQ(c->key.size(), 68u);
  EXPECT_EQ(Call("GET", "/v1/teams", c->key).body, "[]\n");
  Result<FinishLoginReply> again = json::Decode<FinishLoginReply>(Finish(Start().login_id, c->machine_id).body);
  ASSERT_TRUE(again && again->state == "confirmed");
  EXPECT_EQ(Call("GET", "/v1/teams", c->key).status, 401);
  EXPECT_EQ(Call("GET", "/v1/teams", again->key).status, 200);
  ASSERT_EQ(child_->Stop(SIGTERM), 0) << child_->err();

  auto db = db_->Open();
  ASSERT_TRUE(db);
  Result<std::string> tables = testing::DumpTables(**db);
  ASSERT_TRUE(tables);
  Result<sqldb::Row> hash = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM keys WHERE hash = ?", {HashOf(again->key)});
  EXPECT_EQ(hash->Int64(0), 1);
  std::vector<std::string> secrets = fake_->Secrets();
  secrets.push_back(c->key);
  secrets.push_back(again->key);
  EXPECT_GT(secrets.size(), 3u);
  const std::string output = child_->out() + child_->err();
  for (const std::string& secret : secrets) {
    EXPECT_EQ(tables->find(secret), std::string::npos) << secret;
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
  for (const std::string& pem : {std::string("PRIVATE KEY"), fake_->keys().pkcs1.substr(40, 40)}) {
    EXPECT_EQ(tables->find(pem), std::string::npos);
    EXPECT_EQ(output.find(pem), std::string::npos);
  }
}

TEST_P(GitHubServe, AnotherPersonAskingForThatMachineIdGetsAMachineOfTheirOwnOverHTTPS) {
  ASSERT_NO_FATAL_FAILURE(Serve(true));
  fake_->ScriptPolls({"token"});
  Result<FinishLoginReply> c = json::Decode<FinishLoginReply>(Finish(Start().login_id).body);
  ASSERT_TRUE(c && c->state == "confirmed");
  fake_->SetUser({"hubot", 2, "", "Hubot"});
  fake_->ScriptPolls({"token"});
  http::ClientReply other = Finish(Start().login_id, c->machine_id);
  EXPECT_EQ(other.status, 200) << other.body;
  Result<FinishLoginReply> o = json::Decode<FinishLoginReply>(other.body);
  ASSERT_TRUE(o) << other.body;
  EXPECT_NE(o->machine_id, c->machine_id);
  EXPECT_NE(other.body.find("belongs to somebody else"), std::string::npos) << other.body;
  EXPECT_EQ(child_->Stop(SIGTERM), 0);
  auto db = db_->Open();
  ASSERT_TRUE(db);
  Result<sqldb::Row> people = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM people");
  EXPECT_EQ(people->Int64(0), 2);
  // The first machine is still the first person's alone.
  Result<sqldb::Row> owner =
      (*db)->QueryRow(Context(), "SELECT person_id FROM machines WHERE id = ?", {c->machine_id});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Text(0), c->person_id);
}

TEST_P(GitHubServe, SigtermWhileAFinishWaitsOnGitHubLetsItAnswer) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  fake_->ScriptPolls({"token"});
  const LoginStart s = Start();
  fake_->SetDelay("/login/oauth/access_token", 3 * kSecond);
  http::ClientReply got;
  std::thread finishing([&] { got = Finish(s.login_id); });
  for (int i = 0; i < 200 && fake_->Count("/login/oauth/access_token") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(child_->Stop(SIGTERM, 20 * kSecond), 0) << child_->err();
  finishing.join();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("\"state\":\"confirmed\""), std::string::npos) << got.body;
}

TEST_P(GitHubServe, AnUnsuspensionWhileGitHubIsDownIsRefusedAndTheSuspensionStands) {
  ASSERT_NO_FATAL_FAILURE(Serve(false));
  fake_->AddInstallation("Octo-Org", 7, {{"Octo-Org/app", false}});
  fake_->SetPermission("Octo-Org/app", "Octo", "admin");
  fake_->SetPermission("Octo-Org/app", "mona", "write");
  fake_->ScriptPolls({"token"});
  const auto signIn = [&](FakeGitHubUser who) {
    fake_->SetUser(std::move(who));
    Result<FinishLoginReply> f = json::Decode<FinishLoginReply>(Finish(Start().login_id).body);
    EXPECT_TRUE(f && f->state == "confirmed");
    return f.value_or(FinishLoginReply{});
  };
  const FinishLoginReply octo = signIn({"Octo", 1, "octo@example.com", "Octo"});
  const FinishLoginReply mona = signIn({"mona", 2, "", "Mona"});
  http::ClientReply made =
      Call("POST", "/v1/teams", octo.key, R"({"name":"Platform","repos":["github.com/Octo-Org/app"]})");
  Result<TeamView> team = json::Decode<TeamView>(made.body);
  ASSERT_TRUE(team) << made.body;
  http::ClientReply invited =
      Call("POST", "/v1/invites", octo.key, "{\"team\":\"" + team->id + "\",\"github_login\":\"mona\"}");
  Result<InviteView> v = json::Decode<InviteView>(invited.body);
  ASSERT_TRUE(v) << invited.body;
  ASSERT_EQ(Call("POST", "/v1/join", mona.key, "{\"code\":\"" + v->code + "\"}").status, 200);

  // The service's last check found mona's write access gone.
  auto db = db_->Open();
  ASSERT_TRUE(db) << db.error().text();
  const std::string since = "2026-03-14T08:00:00Z";
  ASSERT_TRUE((*db)->Exec(Context(),
                          "UPDATE memberships SET access = 'lost', access_note = 'lost it.', suspended_since = ? "
                          "WHERE person_id = ? AND team_id = ?",
                          {since, mona.person_id, team->id}));
  const std::string permission = "/repos/Octo-Org/app/collaborators/mona/permission";
  fake_->SetAnswer(permission, 502, R"({"message":"Server Error"})");
  const std::string body = "{\"team\":\"" + team->id + "\"}";
  http::ClientReply refused = Call("POST", "/v1/people/mona:unsuspend", octo.key, body);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"GitHub could not be reached, so mona's write access could not be checked — "
                          "and membership of Platform is not granted on an unchecked answer. Try again in a "
                          "moment.\"}\n");
  EXPECT_GE(fake_->Count(permission), 1);
  Result<sqldb::Row> stands = (*db)->QueryRow(
      Context(), "SELECT access, suspended_since FROM memberships WHERE person_id = ? AND team_id = ?",
      {mona.person_id, team->id});
  ASSERT_TRUE(stands) << stands.error().text();
  EXPECT_EQ(stands->Text(0), "lost");
  EXPECT_EQ(stands->Text(1), since);

  fake_->ClearAnswer(permission);
  http::ClientReply back = Call("POST", "/v1/people/mona:unsuspend", octo.key, body);
  EXPECT_EQ(back.body, "{\"sentence\":\"mona is a member of Platform again — GitHub says they can write to its "
                       "repositories. Their rows start flowing at their next check-in.\"}\n");
  EXPECT_EQ(child_->Stop(SIGTERM), 0) << child_->err();
}

INSTANTIATE_TEST_SUITE_P(Dialects, GitHubServe, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

TEST(GitHubServeSettings, AGitHubAddressMustBeHTTPSOrLoopback) {
  kesh::testing::TempDir dir;
  auto keys = FakeGitHubAPI::MakeKeys(dir.path());
  ASSERT_TRUE(keys);
  const struct {
    std::string name, value;
    bool ok;
  } cases[] = {
      {"KESH_TEAM_GITHUB_WEB", "http://example.com", false}, {"KESH_TEAM_GITHUB_API", "ftp://127.0.0.1", false},
      {"KESH_TEAM_GITHUB_API", "https://", false},          {"KESH_TEAM_GITHUB_API", "http://127.0.0.1:9/", true},
      {"KESH_TEAM_GITHUB_WEB", "http://[::1]:9", true},    {"KESH_TEAM_GITHUB_WEB", "https://ghe.example", true},
      {"KESH_TEAM_GITHUB_API", "http://127.0.0.1@example.com", false},
      {"KESH_TEAM_GITHUB_API", "http://127.0.0.1.example.com/", false},
      {"KESH_TEAM_GITHUB_API", "https://token@ghe.example", false},
      {"KESH_TEAM_GITHUB_WEB", "http://localhost:8080", true},
      {"KESH_TEAM_GITHUB_WEB", "http://127.9.9.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::map<std::string, std::string> env = {
        {"GITHUB_APP_ID", "1"}, {"GITHUB_CLIENT_ID", "c"}, {"GITHUB_APP_PRIVATE_KEY", keys->pkcs1}, {c.name, c.value}};
    TeamServeArgs a;
    a.forge = "github";
    Result<std::shared_ptr<Forge>> f =
        BuildForge(a, [&](std::string_view n) -> std::optional<std::string> {
          auto it = env.find(std::string(n));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    if (c.ok) {
      EXPECT_TRUE(f) << f.error().text();
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(TeamSentence(f.error()), c.name + " is \"" + c.value +
                                           "\", and it must be an https:// address or an http:// one on this "
                                           "machine's loopback, because the GitHub App's tokens are sent there.");
  }
}

}  // namespace
}  // namespace kesh::teamsvc
