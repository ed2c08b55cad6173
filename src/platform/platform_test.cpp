/*
 * Covers the smaller platform helpers: the folder functions and their wording for people, the
 * environment look-ups, the build's platform name and the search for a machine id. Most folder
 * tests pass a fixed map, so their results don't depend on the account that runs them; the
 * password-database tests do read the real account. The machine id tests use files in a temporary
 * folder and not the system's own.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/arch.h"
#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/machine_id.h"
#include "platform/words.h"
#include "testing/temp_dir.h"

namespace kesh::platform {
namespace {

TEST(Dirs, StateAndLogFolders) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string state;
  };
  const Case cases[] = {
      {"xdg wins", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/xdg"}}, "/xdg/kesh"},
      {"no xdg", {{"HOME", "/home/u"}}, "/home/u/.local/state/kesh"},
      {"empty xdg", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", ""}}, "/home/u/.local/state/kesh"},
      {"relative xdg ignored", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "rel"}},
       "/home/u/.local/state/kesh"},
      {"home with slash", {{"HOME", "/home/u/"}}, "/home/u/.local/state/kesh"},
      {"KESH_STATE_DIR is not ours", {{"HOME", "/h"}, {"KESH_STATE_DIR", "/s"}},
       "/h/.local/state/kesh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvLookup env = MapEnv(c.env);
    // The map holds just the variables of the case, so an XDG_STATE_HOME set on the testing
    // machine can't leak in.
    EXPECT_EQ(DefaultStateDir(env), c.state);
    EXPECT_EQ(LogDir(env), c.state + "/log");
  }
}

TEST(Words, FoldersAreWrittenFromTheStateFolderFunction) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string state, log;
  };
  // A state folder below the home is shortened to "~", even when XDG_STATE_HOME put it there:
  // "/home/u/st" gives "~/st/kesh". One outside the home keeps its full path.
  const Case cases[] = {
      {"no xdg", {{"HOME", "/home/u"}}, "~/.local/state/kesh", "~/.local/state/kesh/log"},
      {"xdg under home", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/home/u/st"}}, "~/st/kesh",
       "~/st/kesh/log"},
      {"xdg elsewhere", {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/var/st"}}, "/var/st/kesh",
       "/var/st/kesh/log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvLookup env = MapEnv(c.env);
    EXPECT_EQ(StateDirWords(env), c.state);
    EXPECT_EQ(LogDirWords(env), c.log);
  }
}

TEST(Dirs, HomeFallsBackToPasswordDatabase) {
  EXPECT_EQ(HomeDir(MapEnv({{"HOME", "/home/x"}})), "/home/x");
  // Without HOME the account's entry answers; it names an absolute folder.
  std::string home = HomeDir(MapEnv({{"HOME", ""}}));
  ASSERT_FALSE(home.empty());
  EXPECT_EQ(home.front(), '/');
}

TEST(Dirs, AccountNameIsTheCurrentAccounts) {
  // Asks the password database directly, so the expected name is not taken from the code under
  // test.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(AccountName(), pw->pw_name);
}

TEST(Env, MapTellsUnsetFromEmpty) {
  EnvLookup env = MapEnv({{"A", ""}});
  // A variable set to the empty text must still have a value, while "B", which is not in the map,
  // has none.
  ASSERT_TRUE(env("A").has_value());
  EXPECT_EQ(*env("A"), "");
  EXPECT_FALSE(env("B").has_value());
  setenv("KESH_PLATFORM_TEST_VAR", "v", 1);
  EXPECT_EQ(ProcessEnv()("KESH_PLATFORM_TEST_VAR"), "v");
  unsetenv("KESH_PLATFORM_TEST_VAR");
  // The look-up reads the environment at each call, so the removal shows at once.
  EXPECT_FALSE(ProcessEnv()("KESH_PLATFORM_TEST_VAR").has_value());
}

TEST(Arch, PlatformIsLinuxAndArch) {
  EXPECT_EQ(BuildPlatform(), "linux/" + std::string(BuildArch()));
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#endif
}

TEST(MachineId, SearchOrder) {
  kesh::testing::TempDir dir;
  std::string first = dir.Sub("etc-machine-id");
  std::string second = dir.Sub("dbus-machine-id");
  std::string missing = dir.Sub("missing");
  kesh::testing::WriteFile(second, "  abc123\n");
  // A file that can't be read is passed over and the search goes on; the blanks and the newline
  // around the id are trimmed.
  EXPECT_EQ(HardwareIdFrom({missing, second}), "abc123");
  // The first file now exists but holds no usable id, first as systemd's placeholder and then as a
  // blank line, so the second still answers. Once it holds "fff0" it wins by its place in the
  // list.
  kesh::testing::WriteFile(first, "uninitialized\n");
  EXPECT_EQ(HardwareIdFrom({first, second}), "abc123");
  kesh::testing::WriteFile(first, "\n");
  EXPECT_EQ(HardwareIdFrom({first, second}), "abc123");
  kesh::testing::WriteFile(first, "fff0\n");
  EXPECT_EQ(HardwareIdFrom({first, second}), "fff0");
  EXPECT_EQ(HardwareIdFrom({missing}), std::nullopt);
  // A FIFO must not hang the reader.
  std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(HardwareIdFrom({fifo, second}), "abc123");
}

}  // namespace
}  // namespace kesh::platform
