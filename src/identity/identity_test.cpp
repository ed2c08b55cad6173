#include "identity/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::identity {
namespace {

namespace sfs = std::filesystem;

void WriteTeam(const std::string& dir, const std::string& text, mode_t mode) {
  const std::string file = dir + "/team.json";
  testing::WriteFile(file, text);
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

constexpr const char* kSignedIn =
    R"({"key":"k-123","login":"octo","name":" Octo Cat ","email":" octo@example.com ","team":"x"})";

TEST(TeamState, CountsOnlyAPrivateCompleteSignIn) {
  testing::TempDir tmp;
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::optional<Identity> want;
  };
  const Identity octo{"Octo Cat", "octo", "octo@example.com", std::string(kVerifiedGithub)};
  const Case cases[] = {
      {"private", kSignedIn, 0600, octo},
      {"owner read only", kSignedIn, 0400, octo},
      {"readable by all", kSignedIn, 0644, std::nullopt},
      {"writable by the group", kSignedIn, 0620, std::nullopt},
      {"blank key", R"({"key":"  ","login":"octo"})", 0600, std::nullopt},
      {"no key", R"({"login":"octo"})", 0600, std::nullopt},
      {"login of spaces", R"({"key":"k","login":"   "})", 0600, std::nullopt},
      {"not json", "{", 0600, std::nullopt},
      {"wrong kind", R"({"key":"k","login":7})", 0600, std::nullopt},
      {"no name", R"({"key":"k","login":"octo ","name":" "})", 0600,
       Identity{"octo ", "octo", "", std::string(kVerifiedGithub)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTeam(tmp.path(), c.text, c.mode);
    EXPECT_EQ(ReadTeamStateFile(tmp.path()), c.want);
  }
  sfs::remove(tmp.Sub("team.json"));
  EXPECT_EQ(ReadTeamStateFile(tmp.path()), std::nullopt);
  sfs::create_directories(tmp.Sub("real"));
  WriteTeam(tmp.Sub("real"), kSignedIn, 0600);
  sfs::create_symlink(tmp.Sub("real/team.json"), tmp.Sub("team.json"));
  EXPECT_EQ(ReadTeamStateFile(tmp.path()), std::nullopt) << "a link is not followed";
  EXPECT_EQ(ReadTeamStateFile(""), std::nullopt);
}

TEST(TeamState, EveryCutOfTheFileGivesNoIdentity) {
  testing::TempDir tmp;
  const std::string whole = kSignedIn;
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    WriteTeam(tmp.path(), whole.substr(0, n), 0600);
    EXPECT_EQ(ReadTeamStateFile(tmp.path()), std::nullopt);
  }
}

TEST(TeamState, TheKeyNeverShowsInTheIdentityOrTheRecord) {
  Result<SignIn> in = json::Decode<SignIn>(kSignedIn);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->key.Reveal(), "k-123");
  Result<std::string> out = json::Encode(*in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("k-123"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("key":"[withheld]")"), std::string::npos) << *out;
}

TEST(StateDir, FromTheSettingElseThePlatformDefault) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"KESH_STATE_DIR", "  /s/kesh \n"}, {"HOME", "/h"}}, "/s/kesh"},
      {{{"KESH_STATE_DIR", "   "}, {"HOME", "/h"}}, "/h/.local/state/kesh"},
      {{{"HOME", "/h"}, {"XDG_STATE_HOME", "/xdg"}}, "/xdg/kesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(StateDir(platform::MapEnv(c.env)), c.want);
  }
}

// A temp HOME and state folder, with the git settings pointed at a test
// file, for the tests that go through the process environment.
class IdentityEnv : public ::testing::Test {
 protected:
  IdentityEnv() {
    sfs::create_directories(tmp_.Sub("home"));
    sfs::create_directories(tmp_.Sub("state"));
    env_.Set("HOME", tmp_.Sub("home"));
    env_.Set("KESH_STATE_DIR", tmp_.Sub("state"));
    env_.Set("GIT_CONFIG_GLOBAL", tmp_.Sub("gitconfig"));
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    testing::WriteFile(tmp_.Sub("gitconfig"), "");
  }

  // A `git` first on PATH that runs script.
  void FakeGit(const std::string& script) {
    const std::string bin = tmp_.Sub("bin");
    testing::WriteFile(bin + "/git", "#!/bin/sh\n" + script);
    sfs::permissions(bin + "/git", sfs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin + ":" + (path ? path : "/usr/bin:/bin"));
  }

  static Identity Machine() {
    std::optional<Account> a = CurrentAccount();
    if (!a) return Identity{"unknown", "", "", std::string(kMachineAccount)};
    return Identity{a->full_name.empty() ? a->user_name : a->full_name, "", "",
                    std::string(kMachineAccount)};
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(IdentityEnv, ATeamSignInIsVerifiedOnlyWhenPrivate) {
  WriteTeam(tmp_.Sub("state"), kSignedIn, 0644);
  EXPECT_EQ(Resolver().Verified(), std::nullopt);
  EXPECT_EQ(Resolver().Resolve().Provenance, kMachineAccount);

  WriteTeam(tmp_.Sub("state"), kSignedIn, 0620);
  EXPECT_EQ(Resolver().Verified(), std::nullopt);

  WriteTeam(tmp_.Sub("state"), kSignedIn, 0600);
  Identity id = Resolver().Resolve();
  EXPECT_EQ(id, (Identity{"Octo Cat", "octo", "octo@example.com", "verified \u00b7 github"}));
  EXPECT_EQ(json::Encode(id).value(),
            R"({"display":"Octo Cat","login":"octo","email":"octo@example.com",)"
            R"("provenance":"verified · github"})");
}

TEST_F(IdentityEnv, GlobalGitSettingsAreAsserted) {
  testing::WriteFile(tmp_.Sub("gitconfig"),
                     "[user]\n\tname = Ada Lovelace\n\temail = ada@example.com\n");
  Resolver r;
  Identity id = r.Resolve();
  EXPECT_EQ(id, (Identity{"Ada Lovelace", "", "ada@example.com", "asserted \u00b7 git config"}));
  EXPECT_EQ(json::Encode(id).value(),
            R"({"display":"Ada Lovelace","email":"ada@example.com","provenance":"asserted · git config"})");

  // The answer holds for the resolver's life.
  testing::WriteFile(tmp_.Sub("gitconfig"), "[user]\n\tname = Someone Else\n");
  EXPECT_EQ(r.Unverified().Display, "Ada Lovelace");
}

TEST_F(IdentityEnv, WithoutGitSettingsTheMachineAccount) {
  EXPECT_EQ(Resolver().Resolve(), Machine());
  FakeGit("exit 1\n");
  EXPECT_EQ(Resolver().Resolve(), Machine());
}

TEST_F(IdentityEnv, AGitThatNeverAnswersGivesTheMachineAccountAtItsDeadline) {
  // Without a deadline this git would answer a name after a minute.
  FakeGit("sleep 60\necho Slow Name\n");
  Options o;
  o.git_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(Resolver(o).Unverified(), Machine());
}

TEST(Unverified, TheMachineAccountsName) {
  struct Case {
    std::optional<Account> account;
    std::string want;
  };
  const Case cases[] = {
      {Account{"Kim Lee", "kim"}, "Kim Lee"},
      {Account{"", "kim"}, "kim"},
      {Account{"", ""}, "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Options o;
    o.run = [](const gitenv::Command&) -> Result<gitenv::Output> {
      return Fail(Code::kNotFound, "exec: git: not found");
    };
    o.account = [&] { return c.account; };
    EXPECT_EQ(Resolver(o).Unverified(), (Identity{c.want, "", "", "machine account"}));
  }
  const std::pair<const char*, const char*> gecos[] = {
      {"Kim Lee,Room 1,555", "Kim Lee"}, {"Kim Lee", "Kim Lee"}, {",x", ""}, {"", ""}};
  for (const auto& [in, want] : gecos) EXPECT_EQ(GecosName(in), want) << in;
}

TEST(Unverified, ComputedOnceWhenManyAskAtOnce) {
  std::atomic<int> calls{0};
  Options o;
  o.run = [&](const gitenv::Command& cmd) -> Result<gitenv::Output> {
    ++calls;
    EXPECT_EQ(cmd.deadline, std::chrono::seconds(5));
    if (cmd.argv.back() == "user.name") return gitenv::Output{" Ada \n", ""};
    return gitenv::Output{"", ""};
  };
  Resolver r(o);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(r.Unverified().Display, "Ada"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(calls.load(), 2) << "one look-up of the name, one of the e-mail";
}

TEST(Verified, FollowsTheSignInWithinFiveSeconds) {
  testing::FakeClock clock;
  int reads = 0;
  std::optional<Identity> signed_in =
      Identity{"Octo", "octo", "", std::string(kVerifiedGithub)};
  Options o;
  o.clock = &clock;
  o.read_team_state = [&] {
    ++reads;
    return signed_in;
  };
  Resolver r(o);
  EXPECT_TRUE(r.Verified());
  signed_in.reset();  // signed out
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(r.Verified());
  EXPECT_EQ(reads, 1);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(r.Verified());
  EXPECT_EQ(reads, 2);
  signed_in = Identity{"Octo", "octo", "", std::string(kVerifiedGithub)};
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(r.Verified()) << "a look that found none is kept for the window too";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(r.Verified());
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace kesh::identity
