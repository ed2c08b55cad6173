#include "teamsvc/github.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text/base64url.h"
#include "base/json_record.h"
#include "teamsvc/refusal.h"
#include "teamsvc/testing/fake_github_api.h"
#include "teamsvc/testing/parity.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

using testing::FakeGitHubAPI;

class GitHubForgeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Begin(false)); }
  void Begin(bool https) {
    auto f = FakeGitHubAPI::Start(https);
    ASSERT_TRUE(f) << f.error().text();
    fake_ = std::move(*f);
    fake_->SetClock(clock_.Fn());
    auto g = GitHub::New(FakeGitHubAPI::kAppID, FakeGitHubAPI::kClientID, fake_->keys().pkcs1);
    ASSERT_TRUE(g) << g.error().text();
    gh_ = std::move(*g);
    gh_->SetBases(fake_->url() + "/", fake_->url());
    gh_->now = clock_.Fn();
  }
  testing::StepClock clock_{FromUnix(1773479100)};  // 2026-03-14T09:05:00Z
  std::unique_ptr<FakeGitHubAPI> fake_;
  std::unique_ptr<GitHub> gh_;
  Context ctx_;
};

TEST_F(GitHubForgeTest, TheAppJWTIsSignedAndDatedAroundNow) {
  Result<Secret> jwt = gh_->AppJWT();
  ASSERT_TRUE(jwt);
  const std::string& text = jwt->Reveal();
  const size_t a = text.find('.'), b = text.rfind('.');
  ASSERT_NE(a, b);
  EXPECT_EQ(Base64URLDecode(text.substr(0, a)), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(Base64URLDecode(text.substr(a + 1, b - a - 1)),
            R"({"iat":1773479040,"exp":1773479640,"iss":"4242"})");
  EXPECT_EQ(text.find('='), std::string::npos);
  // The fake checks the signature with the App's key.
  ASSERT_TRUE(gh_->Installations(ctx_));
  EXPECT_TRUE(fake_->BadJWTs().empty()) << fake_->BadJWTs()[0];
}

TEST_F(GitHubForgeTest, InstallationsAreCachedForAMinute) {
  fake_->AddInstallation("Octo-Org", 7, {});
  ASSERT_TRUE(gh_->Installations(ctx_));
  clock_.Advance(59 * kSecond);
  Result<std::vector<Installation>> again = gh_->Installations(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<Installation>{{"Octo-Org", "7"}}));
  EXPECT_EQ(fake_->Count("/app/installations"), 1);
  clock_.Advance(2 * kSecond);
  ASSERT_TRUE(gh_->Installations(ctx_));
  EXPECT_EQ(fake_->Count("/app/installations"), 2);
}

TEST_F(GitHubForgeTest, AnInstallationTokenIsReusedUntilFiveMinutesBeforeItsExpiry) {
  fake_->AddInstallation("octo-org", 7, {{"octo-org/app", false}});
  const std::string tokens = "/app/installations/7/access_tokens";
  const struct {
    std::string expiry;
    Duration reused;
  } cases[] = {{"", 55 * kMinute}, {"not a time", 50 * kMinute}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    fake_->SetTokenExpiry(c.expiry);
    const int before = fake_->Count(tokens);
    Installation inst{"octo-org", "7"};
    ASSERT_TRUE(gh_->Repositories(ctx_, inst));
    clock_.Advance(c.reused - kSecond);
    ASSERT_TRUE(gh_->Repositories(ctx_, inst));
    EXPECT_EQ(fake_->Count(tokens), before + 1);
    clock_.Advance(kSecond);
    ASSERT_TRUE(gh_->Repositories(ctx_, inst));
    EXPECT_EQ(fake_->Count(tokens), before + 2);
    clock_.Advance(2 * kHour);  // the next case starts with no live token
  }
}

TEST_F(GitHubForgeTest, RepositoriesArePagedAndAnEmptyPageEndsTheReading) {
  std::vector<testing::FakeGitHubRepo> repos;
  for (int i = 0; i < 250; ++i) repos.push_back({fmt::format("Octo-Org/r{:03d}", i), i % 2 == 0});
  fake_->AddInstallation("Octo-Org", 7, repos);
  Result<std::vector<ForgeRepo>> got = gh_->Repositories(ctx_, {"Octo-Org", "7"});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 250u);
  EXPECT_EQ(got->front(), (ForgeRepo{"github.com/Octo-Org/r000", "private"}));
  EXPECT_EQ(got->back(), (ForgeRepo{"github.com/Octo-Org/r249", "public"}));
  EXPECT_EQ(fake_->Count("/installation/repositories"), 3);
  // A total GitHub does not deliver: the empty page stops the loop.
  fake_->AddInstallation("short", 8, {});
  fake_->SetAnswer("/installation/repositories", 200, R"({"total_count":5,"repositories":[]})");
  Result<std::vector<ForgeRepo>> none = gh_->Repositories(ctx_, {"short", "8"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_->Count("/installation/repositories"), 4);
}

TEST_F(GitHubForgeTest, PermissionWordsMapOntoWriteReadAndNone) {
  fake_->AddInstallation("Octo-Org", 7, {});
  const struct {
    std::string github, ours;
  } words[] = {{"admin", "admin"}, {"write", "write"},  {"push", "write"}, {"maintain", "read"},
               {"triage", "read"}, {"read", "read"},    {"pull", "read"},  {"", "none"},
               {"owner", "none"}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.github);
    fake_->SetPermission("Octo-Org/app", "octo", w.github);
    Result<std::string> got = gh_->Permission(ctx_, "github.com/octo-org/app.git", "octo");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, w.ours);
  }
  // GitHub does not know the login on the repository: none.
  EXPECT_EQ(gh_->Permission(ctx_, "github.com/Octo-Org/app", "stranger").value_or("?"), "none");
  EXPECT_EQ(fake_->Count("/repos/octo-org/app/collaborators/octo/permission"), 9);
  // Another status is an unreachable forge, naming the address.
  fake_->SetAnswer("/repos/Octo-Org/app/collaborators/octo/permission", 403, " {\"message\":\"no\"} ");
  Result<std::string> denied = gh_->Permission(ctx_, "github.com/Octo-Org/app", "octo");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(ForgeUnreachable(denied.error()));
  EXPECT_EQ(denied.error().text(), "GitHub answered 403 for " + fake_->url() +
                                       "/repos/Octo-Org/app/collaborators/octo/permission: {\"message\":\"no\"}");
  // Refusals: a remote of two parts, an account without the App.
  Result<std::string> short_remote = gh_->Permission(ctx_, "Octo-Org/app", "octo");
  ASSERT_FALSE(short_remote);
  EXPECT_EQ(TeamSentence(short_remote.error()),
            "\"Octo-Org/app\" is not an origin remote Kesh can ask GitHub about — they look like "
            "github.com/Skeld/kesh.");
  Result<std::string> elsewhere = gh_->Permission(ctx_, "github.com/other/app", "octo");
  ASSERT_FALSE(elsewhere);
  ASSERT_NE(As<NotInstalled>(elsewhere.error()), nullptr);
  EXPECT_EQ(As<NotInstalled>(elsewhere.error())->account, "other");
}

TEST_F(GitHubForgeTest, TheDeviceFlowAsksWithJSONAndReadsEveryPollAnswer) {
  Result<DeviceCode> code = gh_->DeviceCode(ctx_);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->user_code, "FAKE-0001");
  EXPECT_EQ(code->verification_uri, fake_->url() + "/login/device");
  EXPECT_EQ(code->expires_in, 900);
  EXPECT_EQ(code->interval, 5);
  const struct {
    std::string answer, state;
    bool slow;
  } polls[] = {{"authorization_pending", "pending", false}, {"slow_down", "pending", true},
               {"access_denied", "refused", false},         {"expired_token", "expired", false},
               {"device_flow_disabled", "expired", false},  {"token", "confirmed", false}};
  for (const auto& p : polls) {
    SCOPED_TRACE(p.answer);
    fake_->ScriptPolls({p.answer});
    Result<PollResult> r = gh_->Poll(ctx_, "dc-fresh-" + p.answer);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, p.state);
    EXPECT_EQ(r->slow_down, p.slow);
    EXPECT_EQ(r->token.empty(), p.state != "confirmed");
  }
  fake_->ScriptPolls({"unsupported_grant_type"});
  Result<PollResult> odd = gh_->Poll(ctx_, "dc-odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(TeamSentence(odd.error()), "GitHub refused the sign-in: the fake says unsupported_grant_type");
  for (const std::string& accept : fake_->FormAccepts()) EXPECT_EQ(accept, "application/json");

  fake_->ScriptPolls({"token"});
  Result<PollResult> ok = gh_->Poll(ctx_, "dc-who");
  ASSERT_TRUE(ok);
  Result<User> who = gh_->WhoAmI(ctx_, ok->token);
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(who->login, "octo");
  EXPECT_EQ(who->id, "1");
}

TEST_F(GitHubForgeTest, AStartRefusedByGitHubNamesItsReason) {
  auto other = GitHub::New(FakeGitHubAPI::kAppID, "wrong-client", fake_->keys().pkcs1);
  ASSERT_TRUE(other);
  (*other)->SetBases(fake_->url(), fake_->url());
  Result<DeviceCode> code = (*other)->DeviceCode(ctx_);
  ASSERT_FALSE(code);
  EXPECT_EQ(TeamSentence(code.error()),
            "GitHub refused to start a sign-in: incorrect_client_credentials. Check that "
            "GITHUB_CLIENT_ID is the Skeld App's OAuth client id and that the device flow is enabled on the App.");
}

TEST_F(GitHubForgeTest, AnAnswerOverFourMebibytesFailsAsJSONThatDoesNotParse) {
  fake_->SetAnswer("/user", 200, "\"" + std::string(kMaxGitHubAnswer, 'x') + "\"");
  Result<User> who = gh_->WhoAmI(ctx_, Secret("t"));
  ASSERT_FALSE(who);
  EXPECT_TRUE(ForgeUnreachable(who.error()));
  EXPECT_TRUE(who.error().text().starts_with("teamsvc: GitHub's answer did not parse as JSON")) << who.error().text();
}

TEST_F(GitHubForgeTest, OverHTTPSTheCertificateMustBeTrusted) {
  ASSERT_NO_FATAL_FAILURE(Begin(true));
  fake_->AddInstallation("Octo-Org", 7, {});
  {
    kesh::testing::ScopedEnv env("SSL_CERT_FILE", "/nonexistent/none.pem");
    Result<std::vector<Installation>> unknown = gh_->Installations(ctx_);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(ForgeUnreachable(unknown.error()));
    EXPECT_TRUE(unknown.error().text().starts_with("teamsvc: GitHub could not be reached: ")) << unknown.error().text();
  }
  kesh::testing::ScopedEnv env("SSL_CERT_FILE", fake_->cert_file());
  Result<std::vector<Installation>> known = gh_->Installations(ctx_);
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(known->size(), 1u);
}

TEST(GitHubKey, PKCS1AndPKCS8RSAKeysReadAndOthersAreRefused) {
  kesh::testing::TempDir dir;
  auto keys = FakeGitHubAPI::MakeKeys(dir.path());
  ASSERT_TRUE(keys) << keys.error().text();
  kesh::testing::ProgramResult ec = kesh::testing::RunProgram(
      {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.Sub("ec.pem")},
      {"PATH=/usr/bin:/bin", "HOME=" + dir.path()});
  ASSERT_EQ(ec.exit_code, 0) << ec.err;
  const std::string ec_pem = kesh::testing::ReadFile(dir.Sub("ec.pem"));
  const struct {
    std::string name, pem, refusal;
  } cases[] = {
      {"pkcs1", "\n  " + keys->pkcs1 + "\n", ""},
      {"pkcs8", keys->pkcs8, ""},
      {"ec", ec_pem, "the GitHub App private key is not an RSA key, and GitHub signs App JWTs with RS256."},
      {"not pem", "MIIEowIBAAKCAQEA",
       "the GitHub App private key is not PEM. It is the .pem file GitHub gave you when you generated the key, "
       "beginning with -----BEGIN RSA PRIVATE KEY-----."},
      {"garbage", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "the GitHub App private key could not be parsed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RsaKey> k = ParseRSAKey(c.pem);
    if (c.refusal.empty()) {
      ASSERT_TRUE(k) << k.error().text();
      EXPECT_TRUE(k->SignSha256("x"));
      continue;
    }
    ASSERT_FALSE(k);
    ASSERT_NE(AsRefusal(k.error()), nullptr);
    EXPECT_TRUE(TeamSentence(k.error()).starts_with(c.refusal)) << TeamSentence(k.error());
  }
  const struct {
    std::string app, client, sentence;
  } blanks[] = {
      {"1", " ", "the team service needs GITHUB_CLIENT_ID"},
      {"", "c", "the team service needs GITHUB_APP_ID"},
  };
  for (const auto& b : blanks) {
    Result<std::unique_ptr<GitHub>> g = GitHub::New(b.app, b.client, keys->pkcs1);
    ASSERT_FALSE(g);
    EXPECT_TRUE(TeamSentence(g.error()).starts_with(b.sentence));
  }
}

}  // namespace
}  // namespace kesh::teamsvc
