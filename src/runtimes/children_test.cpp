/*
 * Checks the folders and environments of runtime children against the real file system and the
 * real process environment. The tests set and unset process-wide variables, so they must not run
 * in parallel threads of one process. What they set is mostly removed at the end, since a leftover
 * value would leak into later tests.
 */
#include "runtimes/children.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/os/env.h"
#include "base/log.h"
#include "testing/temp_dir.h"

namespace kesh::runtimes {
namespace {

using kesh::testing::TempDir;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  // A missing path gives 0, which fails a comparison with 0700 instead of stopping the test.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a stray one shows up too.
  return st.st_mode & 07777;
}

TEST(ChildEnv, ChoiceAccountAndMarkerWinOverInherited) {
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  ::setenv("KESH_SPAWNED_BY", "someone", 1);
  ::setenv("KESH_CHILDENV_PROBE", "kept", 1);
  Choice c{.Name = "claude", .Exe = "/x/claude", .Env = {"CLAUDE_CONFIG_DIR=/h/.claude-b"}};
  std::vector<std::string> env = ChildEnv(c);
  auto count = [&](const std::string& prefix) {
    return std::count_if(env.begin(), env.end(),
                         [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // Finding the new value is not enough: a count of 1 shows that the inherited line was replaced
  // and not merely followed by a second one.
  EXPECT_EQ(count("CLAUDE_CONFIG_DIR="), 1);
  EXPECT_EQ(count("KESH_SPAWNED_BY="), 1);
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_CONFIG_DIR=/h/.claude-b"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KESH_SPAWNED_BY=daemon"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "KESH_CHILDENV_PROBE=kept"), env.end());
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("KESH_SPAWNED_BY");
  ::unsetenv("KESH_CHILDENV_PROBE");
}

TEST(IsolatedChildEnv, OnlyTheAllowListThenTheFixedLines) {
  ::setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  ::setenv("KESH_ISOLATED_PROBE", "leak", 1);
  ::setenv("USER", "", 1);
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  ::unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
  ::unsetenv("CLAUDE_SECURESTORAGE_CONFIG_DIR");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  // Both must be set where the tests run: an unset one would be left out of the result, while the
  // list below still expects its line.
  const std::string path = Getenv("PATH").value_or(""), home = Getenv("HOME").value_or("");
  Choice c{.Name = "claude", .Exe = "/x/claude", .Env = {"CLAUDE_CONFIG_DIR=/h/.claude-b"}};
  // Comparing the whole list checks the order and also that the probe variable is absent. USER is
  // set but empty and so keeps its line, while the unset token variables have none.
  EXPECT_EQ(IsolatedChildEnv(c), (std::vector<std::string>{
                                     "PATH=" + path, "HOME=" + home, "USER=",
                                     "ANTHROPIC_API_KEY=sk-test",
                                     "CLAUDE_CONFIG_DIR=/h/.claude-b",
                                     "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1",
                                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
                                     "KESH_SPAWNED_BY=daemon"}));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("KESH_ISOLATED_PROBE");
}

TEST(Children, FoldersArePrivateAndFallBackToTemp) {
  TempDir t;
  Children c;
  c.Dir = t.Sub("state/children");
  EXPECT_EQ(c.dir(), t.Sub("state/children"));
  EXPECT_EQ(ModeOf(c.Dir), 0700u);
  EXPECT_EQ(c.isolatedDir(), t.Sub("state/children/isolated"));
  EXPECT_EQ(ModeOf(c.isolatedDir()), 0700u);

  // A plain file where a parent folder is needed makes the folder impossible to create, even for
  // root, which a permission bit would not.
  kesh::testing::WriteFile(t.Sub("file"), "");
  Children bad;
  bad.Dir = t.Sub("file/children");
  ::setenv("TMPDIR", t.path().c_str(), 1);
  LogCapture log;
  EXPECT_EQ(bad.dir(), t.path());
  EXPECT_EQ(bad.dir(), t.path());
  ::unsetenv("TMPDIR");
  // The temp folder is looked up on each call, so the fallback follows the variable at once.
  EXPECT_EQ(bad.dir(), "/tmp");
  std::vector<std::string> lines = log.Messages();
  // Three failed calls, one line. This has to be an ASSERT because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("runtimes: the children folder " + bad.Dir +
                                   " could not be made ("))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); children run in the system temp folder instead")) << lines[0];
}

TEST(Children, ReportsOnlyASpend) {
  Children c;
  std::vector<std::string> got;
  c.report("ses_1", {{"m", Usage{1, 0, 0, 2}}});  // no callback: nothing
  c.Spent = [&](const std::string& s, const Spend& sp) {
    // at("m") would throw on an empty spend, so the empty report below must be stopped before it
    // gets here.
    got.push_back(s + ":" + std::to_string(sp.at("m").OutputTokens));
  };
  c.report("ses_1", {});
  c.report("ses_2", {{"m", Usage{1, 0, 0, 2}}});
  EXPECT_EQ(got, std::vector<std::string>{"ses_2:2"});
}

}  // namespace
}  // namespace kesh::runtimes
