// The Codex roles step: which names get a role, and what the install, its
// dry run, the uninstall and the list print over a temp Codex folder.

#include "cli/install/roles_step.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "integrate/notes.h"
#include "testing/captured_file.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using Captured = ::kesh::testing::CapturedFile;
namespace fs = std::filesystem;

// Declaration order matters here: RoleNamesFor's answer is compared as a whole vector, while the
// printed reports list the names alphabetically. The counts below also start from these five, so
// adding a built-in changes every 5 and 6 in the expected texts.
const std::vector<std::string> kBuiltIns = {"mirel", "wrenfold", "ravnmark", "kesh-setup",
                                            "kesh-coordinator"};

// Gives one [[agent]] table per name, in the order given. The name goes into the TOML unescaped,
// so one holding a quote or a backslash would give a file that does not parse.
std::string Agents(std::initializer_list<std::string_view> names) {
  std::string s;
  for (std::string_view n : names)
    s += "[[agent]]\nname = \"" + std::string(n) + "\"\npurpose = \"p\"\nkind = \"event-woken\"\n";
  return s;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own temporary home,
// Codex folder and state folder. Steps within one test share them, and several tests rely on that.
class RolesStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are built from home_ and compared character by character, so it has to be
    // spelled the way the step prints its paths.
    home_ = onboard::Canonical(tmp_.path());
    env_.Set("HOME", home_);
    // Overridden too, so that a value inherited from the shell cannot lead the step to somebody's
    // real Codex settings.
    env_.Set("CODEX_HOME", "");
    // The folder exists from the start because a missing one is a case of its own: the install
    // then writes no roles and says so.
    fs::create_directories(home_ + "/.codex");
  }
  // A git repository declaring names at its top.
  std::string Repo(const std::string& name, const std::string& declarations) {
    const std::string repo = home_ + "/" + name;
    fs::create_directories(repo);
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void. The
    // path stands in single quotes for the shell, so name must not contain one.
    EXPECT_EQ(std::system(("git init -q '" + repo + "'").c_str()), 0);
    WriteFile(repo + "/.kesh/agent.toml", declarations);
    return repo;
  }
  // The options write into out's file, so out has to live as long as they are used. Each call
  // makes a new failure list, which lets a test count the failures of just one run.
  InstallOpts Opts(Captured& out) {
    InstallOpts o;
    o.stateDir = home_ + "/state";
    o.out = out.file();
    o.failed = std::make_shared<FailedSteps>();
    return o;
  }
  // Fills in nothing but the path of each repository. An empty list stands for an install with no
  // writable repository, which still wants the built-ins.
  onboard::Selection Selected(const std::vector<std::string>& repos) {
    onboard::Selection sel;
    for (const std::string& r : repos) sel.selected.push_back({.path = r});
    return sel;
  }
  std::string config() const { return home_ + "/.codex/config.toml"; }

  TempDir tmp_;
  std::string home_;
  testing::ScopedEnv env_;
};

TEST_F(RolesStep, WantedNamesAreTheBuiltInsThenEachFoldersWithRenamedBuiltIns) {
  EXPECT_EQ(RoleNamesFor({}), kBuiltIns);

  // Declaring a built-in's own name renames the built-in there.
  const std::string a = Repo("a", Agents({"reviewer", "Mirel"}));
  // The expected list grows along the test: five built-ins, eight once the repository's three
  // names are added, ten after the folder below it repeats two of them.
  std::vector<std::string> want = kBuiltIns;
  want.insert(want.end(), {"reviewer", "Mirel", "kesh-mirel"});
  EXPECT_EQ(RoleNamesFor({a}), want);

  // A folder below, with a file that does not parse: its readable names
  // are kept, the renamed built-ins of that folder are not.
  WriteFile(a + "/sub/.kesh/agent.toml", "[[agent]\nname = ");
  const DeclaredNamesHere sub = DeclaredHere(a + "/sub");
  EXPECT_FALSE(sub.readable);
  // Both names come from the file one folder up, as the broken file here gives none.
  EXPECT_EQ(sub.names, (std::vector<std::string>{"reviewer", "Mirel"}));
  // Only the repository is passed in, yet the names of the folder below are added: declaring
  // folders inside a repository are found as well. There is no second kesh-mirel, because that
  // folder could not be fully read.
  want.insert(want.end(), {"reviewer", "Mirel"});
  EXPECT_EQ(RoleNamesFor({a}), want);
}

// The blocks build on each other through one settings file and one state folder, so their order
// matters: dry run, install, install again, list, uninstall, list.
TEST_F(RolesStep, InstallDryRunListAndUninstall) {
  // The comment line is there on purpose: parsing the settings and writing them out anew would
  // lose it, and the starts_with check after the install would fail.
  const std::string owner = "# mine\n[model]\nname = \"o3\"\n";
  WriteFile(config(), owner);
  // The space makes the second name unusable as a role, so the totals are six: five built-ins and
  // reviewer.
  const std::string repo = Repo("r", Agents({"reviewer", "bad name"}));
  const std::string instructions = home_ + "/state/codex-roles";
  const std::string heading =
      "Codex roles (so a Codex session can start a helper as a declared agent)\n  " + config() +
      "\n";
  const std::string refused =
      "  refused: bad name: not a name Codex can use as a role (letters, digits, - and _ only)";
  {
    Captured out;
    InstallOpts o = Opts(out);
    o.dryRun = true;
    // A refused name is reported but is no failure, so the result stays 0.
    EXPECT_EQ(InstallRolesStep(o, Selected({repo})), 0);
    EXPECT_EQ(out.text().substr(0, heading.size()), heading);
    EXPECT_NE(out.text().find("  would add 6 roles: kesh-coordinator, kesh-setup, mirel, ravnmark, "
                              "reviewer, wrenfold\n"),
              std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find(refused), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("instructions:"), std::string::npos);
    EXPECT_EQ(ReadFile(config()), owner);
  }
  {
    Captured out;
    EXPECT_EQ(InstallRolesStep(Opts(out), Selected({repo})), 0);
    const std::string text = out.text();
    EXPECT_NE(text.find("  added 6 roles: "), std::string::npos) << text;
    EXPECT_NE(text.find("  instructions: " + instructions + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  backed up to "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    EXPECT_TRUE(ReadFile(config()).starts_with(owner));
  }
  {
    // Again with no writable repository: nothing is taken out.
    Captured out;
    // Only the five built-ins are wanted now, hence "5 already current", but reviewer's role stays
    // in the file and the list below still counts six. Nothing changed, so no backup is named
    // either.
    EXPECT_EQ(InstallRolesStep(Opts(out), Selected({})), 0);
    EXPECT_EQ(out.text(), heading + "  5 already current\n  left the file as it is\n  instructions: " +
                              instructions + "\n\n");
  }
  {
    Captured out;
    ListRoles(Opts(out));
    EXPECT_EQ(out.text(), "Codex roles — " + config() +
                              ": 6 by Kesh (kesh-coordinator, kesh-setup, mirel, ravnmark, "
                              "reviewer, wrenfold)\n  instructions: " + instructions + "\n\n");
  }
  {
    Captured out;
    EXPECT_EQ(UninstallRolesStep(Opts(out)), 0);
    const std::string text = out.text();
    EXPECT_TRUE(text.starts_with("Codex roles\n  " + config() + "\n  removed 6 roles and " +
                                 instructions + "\n  backed up to "))
        << text;
    EXPECT_FALSE(fs::exists(instructions));
  }
  {
    Captured out;
    ListRoles(Opts(out));
    // The instructions path is printed even though the uninstall has just removed that folder.
    EXPECT_EQ(out.text(), "Codex roles — " + config() + ": 0 by Kesh\n  instructions: " +
                              instructions + "\n\n");
  }
}

TEST_F(RolesStep, HandWrittenRolesAreNamedAndKept) {
  const std::string hand = "[agents.reviewer]\ndescription = \"mine\"\n";
  WriteFile(config(), hand);
  const std::string repo = Repo("r", Agents({"reviewer"}));
  // ListRoles is given no selection. The one saved in the state folder lets it know that reviewer
  // is wanted, and so that the hand-written role has a wanted name.
  ASSERT_TRUE(onboard::SaveSelection(home_ + "/state", Selected({repo})));
  Captured out;
  EXPECT_EQ(InstallRolesStep(Opts(out), Selected({repo})), 0);
  EXPECT_NE(out.text().find("  left alone, written by hand: reviewer\n"), std::string::npos)
      << out.text();
  Captured list;
  ListRoles(Opts(list));
  EXPECT_NE(list.text().find(": 5 by Kesh (kesh-coordinator, kesh-setup, mirel, ravnmark, "
                             "wrenfold); by hand for the same names: reviewer\n"),
            std::string::npos)
      << list.text();
  Captured gone;
  EXPECT_EQ(UninstallRolesStep(Opts(gone)), 0);
  EXPECT_NE(gone.text().find("  removed 5 roles and " + home_ +
                             "/state/codex-roles; left alone, written by hand: reviewer\n"),
            std::string::npos)
      << gone.text();
  // Comparing the whole file shows that the uninstall also takes out any spacing the install put
  // around its own roles.
  EXPECT_EQ(ReadFile(config()), hand);
}

TEST_F(RolesStep, ABrokenOrMissingSettingsFolder) {
  WriteFile(config(), "not = [toml\n");
  const std::string before = ReadFile(config());
  {
    Captured out;
    InstallOpts o = Opts(out);
    EXPECT_EQ(InstallRolesStep(o, Selected({})), 1);
    EXPECT_NE(out.text().find("  FAILED: cannot parse " + config() + ": "), std::string::npos)
        << out.text();
    EXPECT_TRUE(out.text().ends_with("\n\n"));
    // A failure has to show up twice: in the step's own output and in the list the options carry.
    ASSERT_EQ(o.failed->steps.size(), 1u);
    EXPECT_TRUE(o.failed->steps[0].line.starts_with("Codex roles — FAILED: cannot parse "));
    // The settings are parsed before any instruction file is written, so a parse failure leaves no
    // folder behind.
    EXPECT_FALSE(fs::exists(home_ + "/state/codex-roles"));
  }
  {
    Captured out;
    ListRoles(Opts(out));
    EXPECT_TRUE(out.text().starts_with("Codex roles — " + config() + ": could not read: "))
        << out.text();
  }
  {
    Captured out;
    EXPECT_EQ(UninstallRolesStep(Opts(out)), 1);
    EXPECT_NE(out.text().find("  FAILED: "), std::string::npos) << out.text();
  }
  EXPECT_EQ(ReadFile(config()), before);

  // No Codex folder means Codex is not set up, which counts as a note and not a failure: the
  // result is 0.
  fs::remove_all(home_ + "/.codex");
  Captured out;
  EXPECT_EQ(InstallRolesStep(Opts(out), Selected({})), 0);
  // The note wraps where the length of the temporary folder's path puts it.
  EXPECT_EQ(out.text(), "Codex roles (so a Codex session can start a helper as a declared agent)\n  " +
                            config() + "\n  " +
                            integrate::WrapNote(home_ + "/.codex does not exist — Codex is not set "
                                                "up for this account, so no roles were written") +
                            "\n\n");
}

// Settings Codex's roles cannot go into: each is reported by the install
// and the owner's bytes stay as they were.
TEST_F(RolesStep, SettingsItCannotWriteAreReportedAndLeftAsTheyAre) {
  const std::string owner = "# mine\n[model]\nname = \"o3\"\n";
  const std::string codex = home_ + "/.codex";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    bool needs_permissions;  // root writes through any mode
    std::string failed;      // the install's failed line begins so
    bool list_unreadable;
    bool layers;  // the layer files go first, and a failed write after them leaves them
  };
  // The lambdas capture by reference and run later, inside the loop, so owner and codex must stay
  // in scope until it ends.
  const std::vector<Case> cases = {
      {"a folder where the file should be",
       [&] { fs::create_directories(config()); }, false, "  FAILED: cannot read Codex's settings: ",
       true, false},
      {"a read-only file",
       [&] {
         WriteFile(config(), owner);
         fs::permissions(config(), fs::perms::owner_read);
       },
       true,
       "  FAILED: cannot back up " + config() + ": " + config() +
           " is read-only — Kesh leaves it as it is; make it writable and run install again\n",
       false, true},
      {"a read-only Codex folder",
       [&] {
         WriteFile(config(), owner);
         // Read and execute still let the settings be opened, but no new file can be created
         // beside them, so the backup is what fails.
         fs::permissions(codex, fs::perms::owner_read | fs::perms::owner_exec);
       },
       true,
       "  FAILED: cannot back up " + config() + ": " + codex +
           " is read-only — Kesh leaves it as it is; make it writable and run install again\n",
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    // Write permission comes back first, since a folder without it would keep remove_all from
    // deleting what is inside.
    fs::permissions(codex, fs::perms::owner_all);
    fs::remove_all(codex);
    fs::remove_all(home_ + "/state");
    fs::create_directories(codex);
    c.arrange();
    // In the first case the settings path is a folder, so there are no bytes to compare
    // afterwards.
    const bool is_file = fs::is_regular_file(config());
    {
      Captured out;
      InstallOpts o = Opts(out);
      EXPECT_EQ(InstallRolesStep(o, Selected({})), 1);
      EXPECT_NE(out.text().find("\n" + c.failed), std::string::npos) << out.text();
      ASSERT_EQ(o.failed->steps.size(), 1u);
      EXPECT_TRUE(o.failed->steps[0].line.starts_with("Codex roles — FAILED: "));
    }
    Captured list;
    ListRoles(Opts(list));
    EXPECT_EQ(list.text().starts_with("Codex roles — " + config() + ": could not read: "),
              c.list_unreadable)
        << list.text();
    if (is_file) {
      EXPECT_EQ(ReadFile(config()), owner);
    }
    // One built-in's file stands for the whole set. With a folder in the way the install stops at
    // reading, before the layer files; with a read-only target it stops at the backup, after them.
    EXPECT_EQ(fs::exists(home_ + "/state/codex-roles/mirel.toml"), c.layers);
    // Gives write permission back after the last case too, so that the temporary folder can be
    // deleted.
    fs::permissions(codex, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace kesh::cli
