// `kesh integrate` through the real binary: its usage errors and refusals,
// each leaving HOME and the state folder as they were; and the install
// options' helpers.

#include "cli/install/integrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/install_opts.h"
#include "testing/case_name.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using namespace kesh::cli::e2e;  // NOLINT

// Every path under root with its size and modification time.
std::map<std::string, std::string> Tree(const std::string& root) {
  namespace fs = std::filesystem;
  // Sorted by path, so two snapshots compare with == and a failure prints both in the same order.
  // The root itself gets no entry, but a file added, removed or renamed under it changes the keys.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
                               "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// One refused command line with everything the process must say. The texts are compared whole, so
// a changed word or an extra line in a message fails its case.
struct UsageCase {
  std::vector<std::string> args;
  std::string err;
  int code;
};

// The cases for a HOME at home.
std::vector<UsageCase> UsageCases(const std::string& home) {
  // Taken from the code under test, so the cases check where the usage is printed and what comes
  // before it, not its wording.
  const std::string usage = IntegrateUsage();
  const std::string in = "kesh integrate install: ";
  // What a well-formed install gets when the running binary is not in an installed place. Seeing
  // this text shows that the flags themselves were accepted.
  const std::string refused =
      std::string("install from an installed copy: this binary lives at ") + KESH_BINARY +
      ", which is not a place systemd should be pointed at. Copy it to ~/.local/bin (`make install` "
      "does) or pass --daemon-path <path> on purpose, and run install again.\n";
  // The order of checks shows in these cases. Flag errors come before the refusal of the binary's
  // place, so a case that ends in the refusal proves its flags parsed: --repos may be repeated,
  // and --runtime=--dry-run takes a value with dashes because the equals sign binds it. The list
  // must have the same length and order for every home, because tests are registered with the word
  // HOME and run with a real folder, and only the index links the two.
  return {
      // Bare, integrate shows its usage on standard output (the walking
      // test of every form holds it to that).
      {{"integrate", "bogus"}, "kesh integrate: unknown subcommand \"bogus\"\n\n" + usage, 2},
      {{"integrate", "install", "--repos"},
       in + "--repos needs a comma-separated list of paths\n", 2},
      {{"integrate", "install", "--repos", "a", "--repos=b", "--all-repos"},
       in + "--repos, --all-repos and --no-repos are three answers to one question; give one\n", 2},
      {{"integrate", "install", "--no-repos", "--all-repos"},
       in + "--repos, --all-repos and --no-repos are three answers to one question; give one\n", 2},
      {{"integrate", "install", "--decline", "x"},
       in + "--decline and --unselect go with --decline-none; without it every other repository "
            "is already answered\n",
       2},
      // Refused only once every flag is read: the later bad flag speaks first.
      {{"integrate", "install", "--unselect", "x", "--via", "email"},
       in + "--via \"email\" is not app, terminal or flag\n", 2},
      {{"integrate", "install", "--via"}, in + "--via needs app, terminal or flag\n", 2},
      {{"integrate", "install", "--decline", "  ", "--decline-none"},
       in + "--decline needs the path of one repository\n", 2},
      {{"integrate", "install", "--unselect"}, in + "--unselect needs the path of one repository\n",
       2},
      // A flag is no value: without this the next line would be a real install.
      {{"integrate", "install", "--runtime", "--dry-run"}, in + "--runtime needs claude or codex\n",
       2},
      {{"integrate", "install", "--daemon-path", "--repos=a"},
       in + "--daemon-path needs the path of an installed kesh\n", 2},
      {{"integrate", "install", "--dry-run", "--frobnicate"},
       in + "flag provided but not defined: --frobnicate\nRun \"kesh integrate install --help\" for the usage.\n", 2},
      {{"integrate", "install", "--dry-run=yes"},
       in + "--dry-run takes no value\nRun \"kesh integrate install --help\" for the usage.\n", 2},
      {{"integrate", "install", "somewhere"}, in + "unknown flag \"somewhere\"\n\n" + usage, 2},
      {{"integrate", "install", "--runtime=--dry-run", "--repos", "a", "--repos", "b"}, refused, 2},
      {{"integrate", "install", "--dry-run", "--no-repos"}, refused, 2},
      {{"integrate", "install", "--daemon-path", home},
       in + "--daemon-path " + home + " is not an executable file\n", 2},
      {{"integrate", "install", "--daemon-path", "~/nope"},
       in + "--daemon-path ~/nope is not a file on disk\n", 2},
      {{"integrate", "uninstall", "--repo="}, "kesh integrate uninstall: --repo needs a path\n", 2},
      {{"integrate", "remove", "--repo"}, "kesh integrate uninstall: --repo needs a path\n", 2},
      {{"integrate", "uninstall", "--all"},
       "kesh integrate uninstall: flag provided but not defined: --all\nRun \"kesh integrate uninstall --help\" for "
       "the usage.\n",
       2},
      {{"integrate", "remove", "--all"},
       "kesh integrate remove: flag provided but not defined: --all\nRun \"kesh integrate remove --help\" for the "
       "usage.\n",
       2},
  };
}

// A case's test name: its arguments'.
std::string UsageCaseName(const ::testing::TestParamInfo<size_t>& info) {
  // The fixed word HOME keeps the name the same from run to run, where a temporary folder's path
  // would change it. GoogleTest wants each name in a suite to be unique, so two cases must not
  // have the same arguments.
  const std::vector<UsageCase> cases = UsageCases("HOME");
  std::string args;
  for (const std::string& arg : cases[info.param].args) args += arg + " ";
  return kesh::testing::CaseName(args);
}

// Each case in its own HOME, so ctest runs them side by side.
class IntegrateVerbUsage : public ::testing::TestWithParam<size_t> {};

TEST_P(IntegrateVerbUsage, UsageErrorsAndRefusalsChangeNothing) {
  // The settings file and the state folder are made before the snapshot, so a run has something it
  // could disturb.
  Home h;
  WriteFile(h.home() + "/.claude/settings.json", "{}\n");
  std::filesystem::create_directories(h.state());
  // A copy, because the vector it is picked from is a temporary that ends with this statement.
  const UsageCase c = UsageCases(h.home())[GetParam()];
  // Has to come after the setup and before the run, or the test's own writes would count as
  // changes.
  const auto before = Tree(h.home());
  SCOPED_TRACE(::testing::PrintToString(c.args));
  // Within namespace kesh, plain testing means kesh::testing; GoogleTest's own names need the
  // leading colons, as in the line above.
  testing::ProgramResult r = h.Kesh(c.args);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, c.code);
  EXPECT_EQ(Tree(h.home()), before);
}

// Range leaves out its end, so the indexes run from 0 to size - 1 and a case added to the list is
// registered without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, IntegrateVerbUsage,
                         ::testing::Range<size_t>(0, UsageCases("HOME").size()), UsageCaseName);

// Naming a path with --daemon-path lifts the refusal of a binary outside the installed places. The
// file only has to exist and be executable here, so a one-line script stands in for kesh.
TEST(IntegrateVerb, ANamedDaemonPathIsTakenWhereverItLives) {
  Home h;
  const std::string exe = h.home() + "/tools/kesh";
  WriteFile(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  // A user manager answers: the dry run says what systemd would run.
  const std::string fakes = h.home() + "/fakes";
  // The folder goes first on PATH, so this script is found before a real systemctl and the result
  // does not hang on the machine's own user manager.
  WriteFile(fakes + "/systemctl", "#!/bin/sh\nexit 0\n");
  ::chmod((fakes + "/systemctl").c_str(), 0755);
  // The tilde reaches the program unexpanded, since no shell is involved. Both printed lines must
  // therefore show the absolute path under this HOME.
  testing::ProgramResult r =
      h.Kesh({"integrate", "install", "--dry-run", "--no-repos", "--daemon-path", "~/tools/kesh"},
             "", {"KESH_SKIP_RUNTIMES=1", "PATH=" + fakes + ":/usr/bin:/bin"});
  EXPECT_NE(r.out.find("installing " + exe + "\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("  systemd would run " + exe + " at login (from --daemon-path)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The helper is also called directly with the same home, and must give the very path the dry run
  // printed.
  Result<std::string> named = NamedDaemonPath("~/tools/kesh", h.home());
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(*named, exe);
}

TEST(InstallOptions, ReposValues) {
  TempDir tmp;
  // The folder has to exist: an existing path with a comma in its name is taken as one repository,
  // while the x,y value below, whose folders were not made, is split.
  const std::string comma = tmp.Sub("a,b");
  std::filesystem::create_directories(comma);
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  // Blanks around a path are trimmed and empty pieces dropped, so " a , ,b," gives a and b, and an
  // empty value gives no repository.
  const std::vector<Case> cases = {
      {" " + comma + " ", {comma}},
      {tmp.Sub("x") + "," + tmp.Sub("y"), {tmp.Sub("x"), tmp.Sub("y")}},
      {" a , ,b,", {"a", "b"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ReposValue(c.value), c.want);
  }
}

TEST(InstallOptions, InstalledPlaces) {
  TempDir tmp;
  // Two folders tell the prefix cases apart: prefix has share/kesh beside its bin and counts as
  // installed, other has neither and does not.
  std::filesystem::create_directories(tmp.Sub("prefix/bin"));
  std::filesystem::create_directories(tmp.Sub("prefix/share/kesh"));
  struct Case {
    std::string path;
    bool installed;
  };
  // Paths are judged after their dots are resolved: /home/me/.local/bin/../../src/kesh is really
  // /home/me/src/kesh, so it is not installed. Folder names must match whole, which is why binx
  // and binaries fail, while a deeper folder such as /usr/bin/tools passes.
  const std::vector<Case> cases = {
      {"/usr/local/bin/kesh", true},
      {"/usr/bin/tools/kesh", true},
      {"/home/me/bin/kesh", true},
      {"/home/me/.local/bin/kesh", true},
      {"/home/me/.local/bin/../../src/kesh", false},
      {"/home/me/binaries/kesh", false},
      {"/usr/local/binx/kesh", false},
      {tmp.Sub("prefix/bin/kesh"), true},
      {tmp.Sub("other/bin/kesh"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InstalledBinary(c.path, "/home/me"), c.installed);
  }
  // With no home only the system folders remain, so no root is built from an empty prefix.
  EXPECT_EQ(InstalledRoots(""), (std::vector<std::string>{"/usr/local/bin", "/usr/bin"}));
}

TEST(InstallOptions, FlagsFillTheOptions) {
  InstallOpts o;
  // The result -1 means parsing found no reason to stop; other values are exit codes. The list
  // mixes "--flag value" with "--flag=value" to cover both forms.
  ASSERT_EQ(ParseInstallArgs({"--repos", "a,b", "--repos=", "--decline-none", "--decline=x",
                              "--unselect", "y", "--dry-run", "--via=terminal", "--icons",
                              "--no-icons", "--charts", "--no-maps", "--draw-later",
                              "--runtime", "codex", "--runtime-path=", "--style-from", "s",
                              "--daemon-path", "d"},
                             o),
            -1);
  EXPECT_TRUE(o.reposSet);
  // The empty --repos= that follows adds nothing and does not clear what the first one gave.
  EXPECT_EQ(o.repos, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o.decline, std::vector<std::string>{"x"});
  EXPECT_EQ(o.unselect, std::vector<std::string>{"y"});
  EXPECT_TRUE(o.dryRun);
  EXPECT_EQ(o.via, "terminal");
  // Both --icons and --no-icons were given, and the later one wins.
  EXPECT_EQ(o.icons, false);
  EXPECT_EQ(o.charts, true);
  EXPECT_TRUE(o.noMaps && o.drawLater);
  EXPECT_EQ(o.runtime, "codex");
  EXPECT_EQ(o.runtimePath, "");
  EXPECT_EQ(o.styleFrom, "s");
  EXPECT_EQ(o.daemonPath, "d");
}

// --runtime-path without --runtime names Claude Code's executable; with
// --runtime it names that runtime's, and the other is found the usual way.
TEST(InstallOptions, TheRuntimePathGoesToTheRuntimeItIsFor) {
  struct Case {
    std::string runtime;
    std::string claude_exe;
    std::string codex_exe;
  } cases[] = {
      {"", "/my/runtime", "/opt/x/codex"},
      {"claude", "/my/runtime", "/opt/x/codex"},
      {"codex", "/opt/x/claude", "/my/runtime"},
  };
  TempDir t;
  // Emptied, so a value inherited from the caller's environment cannot make mcpRuntimes skip the
  // lookup these cases test.
  kesh::testing::ScopedEnv env("KESH_SKIP_RUNTIMES", "");
  // These two stand for the usual way of finding an executable. The runtime that --runtime-path is
  // not for must still come from here.
  env.Set("KESH_CLAUDE", "/opt/x/claude");
  env.Set("KESH_CODEX", "/opt/x/codex");
  for (const Case& c : cases) {
    SCOPED_TRACE("--runtime " + c.runtime);
    InstallOpts o;
    o.stateDir = t.Sub("state");
    o.runtime = c.runtime;
    o.runtimePath = "/my/runtime";
    const InstallOpts::MCPChoices got = o.mcpRuntimes();
    EXPECT_FALSE(got.skipped);
    EXPECT_EQ(got.claude.Exe, c.claude_exe);
    EXPECT_EQ(got.codex.Exe, c.codex_exe);
  }
  // Finding the runtimes must not create the registry as a side effect.
  EXPECT_FALSE(std::filesystem::exists(t.Sub("state/registry.db")));
}

}  // namespace
}  // namespace kesh::cli
