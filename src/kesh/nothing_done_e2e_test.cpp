// Through the real binary: a verb that names nothing, or whose one job was
// not done, says so in one sentence on standard error, exits 1 and writes
// nothing; the install and its dry run, without a systemd user manager, say
// what they did or would do and how to start the daemon instead.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "platform/env.h"
#include "platform/words.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using e2e::Home;
namespace fs = std::filesystem;

// Every file of the owner's under root (Kesh's own state folder aside) with
// a hash of its bytes.
std::map<std::string, size_t> Tree(const std::string& root, const std::string& state) {
  std::map<std::string, size_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().string() == state) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[it->path().string()] = std::hash<std::string>{}(testing::ReadFile(it->path().string()));
  }
  return out;
}

// The text with its wrapping undone: each run of white space one space.
std::string Unwrapped(const std::string& text) { return Join(Fields(text), " "); }

// A systemctl with no user manager behind it, first on PATH.
std::string NoManagerPath(const Home& h) {
  const std::string dir = h.home() + "/fakes";
  testing::WriteFile(dir + "/systemctl", "#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n");
  ::chmod((dir + "/systemctl").c_str(), 0755);
  return "PATH=" + dir + ":/usr/bin:/bin";
}

TEST(NothingDone, EachRefusalIsOneSentenceExitOneAndWritesNothing) {
  Home h;
  const std::string repo = h.home() + "/unticked";
  fs::create_directories(repo);
  ASSERT_EQ(testing::RunProgram({"git", "init", "-q", repo}, {"PATH=/usr/bin:/bin"}).exit_code, 0);
  const std::string path_env = NoManagerPath(h);
  const std::string start = "start the daemon yourself with `kesh daemon --at-login`, which keeps its log in " +
                            platform::LogDirWords(platform::MapEnv({{"HOME", h.home()}}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"repos", "remove", "/nonexistent/path"},
       "kesh repos remove: /nonexistent/path is not a repository Kesh may write in, nor a git checkout on disk, so "
       "there is nothing to remove."},
      {{"agent", "ignore", "--dir", repo, "nosuch"},
       "kesh agent ignore: nothing here offers an agent named \"nosuch\": there is no charter at " + repo +
           "/.claude/agents/nosuch.md, so there is nothing to ignore."},
      {{"agent", "remove", "nosuch"}, "kesh agent remove: \"nosuch\" is not tracked, so there is nothing to remove."},
      {{"integrate", "autostart", "--no-wait", "--daemon-path", KESH_BINARY},
       "no systemd user manager runs for this user, so no autostart entry was written: " + start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto before = Tree(h.home(), h.state());
    const testing::ProgramResult r = h.Kesh(c.args, "", {path_env});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Unwrapped(r.err), c.err);
    EXPECT_TRUE(Tree(h.home(), h.state()) == before) << "a refusal wrote in the owner's files";
  }
  EXPECT_FALSE(fs::exists(repo + "/.kesh"));
}

TEST(NothingDone, InstallWithoutAUserManagerSaysWhatItDidAndHowToStartTheDaemon) {
  Home h;
  const std::string path_env = NoManagerPath(h);
  const std::string start = "start the daemon yourself with `kesh daemon --at-login`, which keeps its log in " +
                            platform::LogDirWords(platform::MapEnv({{"HOME", h.home()}}));
  const std::vector<std::string> install = {"integrate", "install", "--no-repos", "--no-icons", "--no-charts",
                                            "--daemon-path", KESH_BINARY};
  std::vector<std::string> dry = install;
  dry.push_back("--dry-run");
  struct Case {
    std::vector<std::string> args;
    std::string says;      // in the daemon step, unwrapped
    std::string last;      // the last line
  };
  const std::vector<Case> cases = {
      {dry, "no systemd user manager runs for this user, so a real run would write no autostart entry: " + start,
       "dry run: nothing was written; `kesh integrate install` without --dry-run writes what is listed above."},
      {install, "no systemd user manager runs for this user, so no autostart entry was written: " + start, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::ProgramResult r = h.Kesh(c.args, "", {path_env, "KESH_SKIP_RUNTIMES=1"});
    const std::string out = Unwrapped(r.out);
    EXPECT_NE(out.find(c.says), std::string::npos) << r.out << r.err;
    // Nothing claims systemd runs, or will run, Kesh at login.
    EXPECT_EQ(out.find("systemd will run"), std::string::npos) << r.out;
    EXPECT_EQ(out.find("systemd runs"), std::string::npos) << r.out;
    EXPECT_EQ(out.find("systemd would run"), std::string::npos) << r.out;
    if (!c.last.empty()) {
      EXPECT_TRUE(r.out.ends_with("\n" + c.last + "\n")) << r.out;
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_FALSE(fs::exists(h.home() + "/.config/systemd/user/ai.kesh.daemon.service"));
  }
}

}  // namespace
}  // namespace kesh::cli
