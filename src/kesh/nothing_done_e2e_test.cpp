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

TEST(NothingDone, InstallWithoutAUserManagerWritesTheXdgEntryAndUninstallTakesItAway) {
  Home h;
  const std::string path_env = NoManagerPath(h);
  const std::string entry = h.home() + "/.config/autostart/ai.kesh.daemon.desktop";
  const std::vector<std::string> install = {"integrate", "install", "--no-repos", "--no-icons", "--no-charts",
                                            "--daemon-path", KESH_BINARY};
  std::vector<std::string> dry = install;
  dry.push_back("--dry-run");
  const std::string start_now = "to start it without holding this terminal, run: setsid -f " +
                                std::string(KESH_BINARY) + " daemon --at-login (it keeps its log in " +
                                platform::LogDirWords(platform::MapEnv({{"HOME", h.home()}})) + ")";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;  // in the daemon step, unwrapped
    std::string last;               // the last line
  };
  const std::vector<Case> cases = {
      {dry,
       {"no systemd user manager runs for this user, so would write the XDG autostart entry " + entry +
        ", which starts the daemon when you log in to a desktop session"},
       "dry run: nothing was written; `kesh integrate install` without --dry-run writes what is listed above."},
      {install,
       {"no systemd user manager runs for this user, so the XDG autostart entry " + entry +
            " starts the daemon when you log in to a desktop session",
        entry + " — written", start_now},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const testing::ProgramResult r = h.Kesh(c.args, "", {path_env, "KESH_SKIP_RUNTIMES=1"});
    const std::string out = Unwrapped(r.out);
    for (const std::string& says : c.says) EXPECT_NE(out.find(says), std::string::npos) << says << "\n" << r.out << r.err;
    // Nothing claims systemd runs, or will run, Kesh at login, and the
    // foreground daemon is advised for no terminal.
    EXPECT_EQ(out.find("systemd will run"), std::string::npos) << r.out;
    EXPECT_EQ(out.find("systemd runs"), std::string::npos) << r.out;
    EXPECT_EQ(out.find("systemd would run"), std::string::npos) << r.out;
    EXPECT_EQ(out.find("`kesh daemon --at-login`"), std::string::npos) << r.out;
    if (!c.last.empty()) {
      EXPECT_TRUE(r.out.ends_with("\n" + c.last + "\n")) << r.out;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_FALSE(fs::exists(entry));
    }
    EXPECT_FALSE(fs::exists(h.home() + "/.config/systemd/user/ai.kesh.daemon.service"));
  }
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(testing::ReadFile(entry).find("\nExec=\"" KESH_BINARY "\" daemon --at-login\n"), std::string::npos);

  // Backups beside the runtimes' files: one the file still holds goes, one
  // that differs stays and is named with why.
  const std::string settings = h.home() + "/.claude/settings.json";
  testing::WriteFile(settings, "{}\n");
  testing::WriteFile(settings + ".kesh-backup-20250102T030405Z", "{}\n");
  testing::WriteFile(settings + ".kesh-backup-20250102T030406Z", "{\"mine\": 1}\n");
  const testing::ProgramResult un = h.Kesh({"integrate", "uninstall"}, "", {path_env, "KESH_SKIP_RUNTIMES=1"});
  const std::string out = Unwrapped(un.out);
  EXPECT_NE(out.find("removed the XDG autostart entry " + entry), std::string::npos) << un.out << un.err;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(out.find("removed " + settings + ".kesh-backup-20250102T030405Z (it held what " + settings +
                     " holds now)"),
            std::string::npos)
      << un.out;
  EXPECT_FALSE(fs::exists(settings + ".kesh-backup-20250102T030405Z"));
  EXPECT_NE(out.find("kept " + settings + ".kesh-backup-20250102T030406Z: it holds " + settings +
                     " as it was before a Kesh write, which is not what the file holds now; delete it once you "
                     "have no use for it"),
            std::string::npos)
      << un.out;
  EXPECT_TRUE(fs::exists(settings + ".kesh-backup-20250102T030406Z"));
}

}  // namespace
}  // namespace kesh::cli
