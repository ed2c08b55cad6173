#include "missions/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "gitenv/gitenv.h"
#include "testing/temp_dir.h"

namespace kesh::missions {
namespace {

using testing::TempDir;
using testing::WriteFile;

const std::string kSignIn = ".config/morvik/auth.json";

struct Fake {
  std::optional<std::string> identity;
  std::string git;  // git's answer; "" makes it fail
  int git_calls = 0;
  Time now = FromUnix(1700000000);

  IdentitySources Sources() {
    IdentitySources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "KESH_IDENTITY") return identity;
      return std::nullopt;
    };
    s.run = [this](const gitenv::Command& c) -> Result<gitenv::Output> {
      ++git_calls;
      EXPECT_EQ(c.argv, gitenv::CheckoutArgv("", {"config", "--get", "user.name"}));
      EXPECT_EQ(c.deadline, kGitNameDeadline);
      if (git.empty()) return Fail(Code::kInternal, "exit status 1");
      return gitenv::Output{git, "", false};
    };
    s.now = [this] { return now; };
    return s;
  }
};

TEST(LocalIdentity, TheSettingThenGitThenTheSignInFileCachedTenMinutes) {
  TempDir home;
  WriteFile(home.Sub(kSignIn),
            R"({"tokens":{"a":{"access_token":"sekrit","user_info":{"name":"  "}},)"
            R"("b":{"access_token":"sekrit2","user_info":{"name":" Wren Signed "}}}})");
  IdentityCache cache;
  Fake f;

  // The setting is taken as it is and never cached.
  f.identity = "Set By Hand";
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "Set By Hand");
  EXPECT_EQ(f.git_calls, 0);
  f.identity = "";  // set but empty: as if unset

  f.git = "  Ada Git \n";
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "Ada Git");
  f.git = "";
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "Ada Git");  // cached
  EXPECT_EQ(f.git_calls, 1);

  f.now += kIdentityKept;
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "Wren Signed");
  EXPECT_EQ(f.git_calls, 2);
}

TEST(LocalIdentity, AnEmptyAnswerIsKeptToo) {
  TempDir home;
  IdentityCache cache;
  Fake f;
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "");
  WriteFile(home.Sub(kSignIn), R"({"tokens":{"a":{"user_info":{"name":"Late"}}}})");
  f.now += kIdentityKept - kSecond;
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "");
  EXPECT_EQ(f.git_calls, 1);
  f.now += kSecond;
  EXPECT_EQ(LocalIdentityIn(cache, home.path(), f.Sources()), "Late");
}

TEST(SignInName, ReadsOnlyARegularFileOfBoundedSize) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string want;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"not json", [](const std::string& p) { WriteFile(p, "{"); }, ""},
      {"no tokens", [](const std::string& p) { WriteFile(p, R"({"user":"x"})"); }, ""},
      {"a token of another shape",
       [](const std::string& p) { WriteFile(p, R"({"tokens":{"a":"opaque"}})"); }, ""},
      {"too large",
       [](const std::string& p) {
         WriteFile(p, R"({"tokens":{"a":{"user_info":{"name":"Big"}}},"pad":")" +
                          std::string(kSignInMaxBytes, 'x') + "\"}");
       },
       ""},
      {"a fifo", [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       ""},
      {"named", [](const std::string& p) {
         WriteFile(p, R"({"tokens":{"a":{"user_info":{"name":"Named"}}}})");
       },
       "Named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.make(home.Sub(kSignIn));
    EXPECT_EQ(SignInName(home.path()), c.want);
  }
  EXPECT_EQ(SignInName(""), "");
}

}  // namespace
}  // namespace kesh::missions
