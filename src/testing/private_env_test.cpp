#include "testing/private_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::testing {
namespace {

namespace stdfs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool IsUnder(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size() + 1, root + "/") == 0;
}

constexpr const char* kPointed[] = {"HOME",           "XDG_STATE_HOME",  "XDG_CONFIG_HOME",
                                    "XDG_DATA_HOME",  "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR",
                                    "CODEX_HOME",     "CLAUDE_CONFIG_DIR", "TMPDIR"};

TEST(PrivateEnvironment, EveryTestRunsInItsOwnFoldersWithTheUsersSettingsCleared) {
  // This process entered it before its first initializer.
  const std::string root = Env(kPrivateRootVar);
  ASSERT_FALSE(root.empty());
  for (const char* var : kPointed) {
    SCOPED_TRACE(var);
    const std::string dir = Env(var);
    EXPECT_TRUE(IsUnder(dir, root)) << dir;
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  for (const char* var : {"KESH_STATE_DIR", "KESH_SOCKET", "KESH_CLAUDE_PROJECTS",
                          "CLAUDE_CODE_MESSAGING_SOCKET", "CODEX_THREAD_ID"}) {
    EXPECT_EQ(std::getenv(var), nullptr) << var;
  }
}

TEST(PrivateEnvironment, IsMadeUnderTmpdirAndRemovedWholeByTheProcessThatMadeIt) {
  TempDir base;
  const std::string outer = Env(kPrivateRootVar);
  std::string root;
  {
    // Every variable it changes is put back as it was.
    ScopedEnv env;
    env.Set(kPrivateRootVar, outer);
    env.Set("TMPDIR", base.path() + "/");
    env.Set("KESH_STATE_DIR", "/somebody/else");
    for (const char* var : kPointed) env.Set(var, Env(var));
    ::unsetenv(kPrivateRootVar);
    {
      PrivateEnvironment p;
      root = p.root();
      ASSERT_TRUE(IsUnder(root, base.path())) << root;
      EXPECT_EQ(Env(kPrivateRootVar), root);
      EXPECT_EQ(Env("HOME"), root + "/home");
      EXPECT_EQ(Env("TMPDIR"), root + "/tmp");
      EXPECT_EQ(std::getenv("KESH_STATE_DIR"), nullptr);
      // What a test leaves behind goes with it, read-only folders and
      // links included; what a link names is left alone.
      WriteFile(root + "/tmp/kesh-test-x/state/deep/file", "x");
      ASSERT_EQ(::chmod((root + "/tmp/kesh-test-x/state").c_str(), 0500), 0);
      ASSERT_EQ(::chmod((root + "/tmp/kesh-test-x").c_str(), 0), 0);
      WriteFile(base.Sub("outside/keep"), "keep");
      stdfs::create_directory_symlink(base.Sub("outside"), root + "/home/link");
      // A second one in the same process keeps the first's folders.
      PrivateEnvironment nested;
      EXPECT_TRUE(nested.root().empty());
      EXPECT_EQ(Env("HOME"), root + "/home");
    }
    EXPECT_FALSE(stdfs::exists(root));
    EXPECT_EQ(ReadFile(base.Sub("outside/keep")), "keep");
  }
  EXPECT_EQ(Env(kPrivateRootVar), outer);
  EXPECT_TRUE(IsUnder(Env("HOME"), outer));
}

TEST(PrivateEnvironment, TheCommandRunnerGivesItsCommandAPrivateHomeAndItsStatus) {
  TempDir base;
  const std::string out = base.Sub("seen");
  struct Case {
    const char* name;
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"status passed on", "exit 3", 3},
      {"its folders, removed after", "echo \"$HOME $TMPDIR $KESH_STATE_DIR\" > " + out +
                                         "; touch \"$TMPDIR/x\"", 0},
      {"a signal's end", "kill -TERM $$", 128 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram({KESH_PRIVATE_ENV_BINARY, "/bin/sh", "-c", c.script},
                                 {"PATH=/usr/bin:/bin", "TMPDIR=" + base.path(),
                                  "HOME=/nonexistent", "KESH_STATE_DIR=/somebody/else"});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
  }
  const std::string seen = ReadFile(out);
  ASSERT_TRUE(IsUnder(seen.substr(0, seen.find(' ')), base.path())) << seen;
  EXPECT_EQ(seen.substr(seen.rfind(' ')), " \n") << "KESH_STATE_DIR is cleared";
  // Nothing but the record is left in the base folder.
  int entries = 0;
  for (const auto& e : stdfs::directory_iterator(base.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "seen");
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kesh::testing
