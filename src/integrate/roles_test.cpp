#include "integrate/roles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "integrate/testing/files.h"
#include "testing/temp_dir.h"

namespace kesh::integrate::roles_test {
namespace {

using testing::ReadFile;
using testing::TempDir;
using integrate::fixture::Exists;
using integrate::fixture::ModeOf;
using integrate::fixture::InodeOf;
using integrate::fixture::ErrText;
using Names = std::vector<std::string>;

// An owner's configuration with tables, comments and a table of agents
// settings of its own.
constexpr char kOwner[] =
    "# my codex settings\n"
    "model = \"o3\"\n"
    "\n"
    "[agents]\n"
    "max_threads = 4\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"o4-mini\" # quick\n";

class RolesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MkdirAll(home_.Sub(".codex"), 0755).has_value()); }

  std::string Config() const { return home_.Sub(".codex/config.toml"); }
  std::string State() const { return home_.Sub("state"); }
  void WriteConfig(const std::string& text) const { testing::WriteFile(Config(), text); }

  RolesResult Install(const Names& names, bool dry = false, bool keep = false) {
    return InstallRoles(Config(), names, State(), keep, dry, clock_);
  }
  RolesResult Uninstall() { return UninstallRoles(Config(), State(), clock_); }

  // A hand-written role pointing at a file in the layer folder.
  std::string HandWritten(const std::string& name) const {
    return "[agents." + name + "]\ndescription = \"my own " + name + "\"\nconfig_file = \"" +
           RoleLayerPath(State(), name) + "\"\n";
  }

  TempDir home_;
  testing::FakeClock clock_{FromCivil(2025, 1, 2, 3, 4, 5)};
};

TEST_F(RolesTest, InstallAppendsOneTablePerAgentInNameOrder) {
  WriteConfig(kOwner);
  RolesResult r = Install({"wren", " alder ", "wren"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.added, (Names{"alder", "wren"}));
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.file, Config());
  EXPECT_EQ(r.folder, State() + "/codex-roles");

  const std::string layer = State() + "/codex-roles/alder.toml";
  const std::string want = std::string(kOwner) + "\n" +
                           "# kesh: a role for the Kesh agent \"alder\" — written by `kesh "
                           "integrate install`, removed by `kesh integrate uninstall`\n"
                           "[agents.alder]\n"
                           "description = \"alder — a Kesh agent declared in a repository on this "
                           "machine; its charter is there (written by kesh integrate install)\"\n"
                           "config_file = \"" + layer + "\"\n" +
                           "\n" + RoleText("wren", State());
  EXPECT_EQ(ReadFile(Config()), want);

  EXPECT_EQ(r.backup, Config() + ".kesh-backup-20250102T030405Z");
  EXPECT_EQ(ReadFile(r.backup), kOwner);
  EXPECT_EQ(ReadFile(layer), RoleLayerText("alder"));
  EXPECT_TRUE(HasPrefix(ReadFile(layer),
                        "# kesh: the instructions for a Codex helper typed \"alder\" — written by "
                        "`kesh integrate install`; do not edit, the next install rewrites it\n"
                        "developer_instructions = \"You are the Kesh agent alder,"));
  EXPECT_EQ(ModeOf(layer), 0600u);
  EXPECT_EQ(ModeOf(State() + "/codex-roles/wren.toml"), 0600u);
  EXPECT_EQ(ModeOf(r.folder), 0700u);

  Result<RoleList> list = ListRoles(Config());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ(list->ours, (Names{"alder", "wren"}));
  EXPECT_TRUE(list->hand_written.empty());
}

TEST_F(RolesTest, SecondInstallFindsEverythingCurrentAndWritesNothing) {
  WriteConfig(kOwner);
  ASSERT_FALSE(Install({"alder", "wren"}).err);
  const std::string before = ReadFile(Config());
  const ino_t config = InodeOf(Config());
  const ino_t layer = InodeOf(RoleLayerPath(State(), "alder"));
  clock_.Advance(kSecond);

  RolesResult r = Install({"alder", "wren"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.current, (Names{"alder", "wren"}));
  EXPECT_TRUE(r.added.empty());
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.backup, "");
  EXPECT_EQ(ReadFile(Config()), before);
  EXPECT_EQ(InodeOf(Config()), config);
  EXPECT_EQ(InodeOf(RoleLayerPath(State(), "alder")), layer);
  EXPECT_FALSE(Exists(Config() + ".kesh-backup-20250102T030406Z"));
}

TEST_F(RolesTest, StaleRoleIsTakenOutAndWrittenAgainAtTheEnd) {
  // A table of ours from another state folder, in the middle of the file.
  const std::string old = RoleText("alder", "/elsewhere");
  WriteConfig("a = 1\n\n" + old + "\n[profiles.x]\nmodel = \"m\"\n");
  RolesResult r = Install({"alder"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.replaced, Names{"alder"});
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(ReadFile(Config()),
            "a = 1\n\n[profiles.x]\nmodel = \"m\"\n\n" + RoleText("alder", State()));
  EXPECT_EQ(ReadFile(RoleLayerPath(State(), "alder")), RoleLayerText("alder"));
}

TEST_F(RolesTest, RolesNoLongerWantedAreRemovedUnlessKept) {
  WriteConfig(kOwner);
  ASSERT_FALSE(Install({"alder", "wren"}).err);

  RolesResult kept = Install({"alder"}, /*dry=*/false, /*keep=*/true);
  ASSERT_FALSE(kept.err) << ErrText(kept.err);
  EXPECT_TRUE(kept.removed.empty());
  EXPECT_FALSE(kept.changed);

  RolesResult r = Install({"alder"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.removed, Names{"wren"});
  EXPECT_EQ(r.current, Names{"alder"});
  EXPECT_EQ(ReadFile(Config()), std::string(kOwner) + "\n" + RoleText("alder", State()));
  EXPECT_FALSE(Exists(RoleLayerPath(State(), "wren")));
}

TEST_F(RolesTest, HandWrittenRoleIsLeftAndItsLayerKept) {
  const std::string owner = std::string(kOwner) + "\n" + HandWritten("mirel");
  WriteConfig(owner);
  // The hand-written role points at the file an install would write for it.
  testing::WriteFile(RoleLayerPath(State(), "mirel"), "developer_instructions = \"mine\"\n");

  RolesResult r = Install({"mirel", "alder"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.hand_written, Names{"mirel"});
  EXPECT_EQ(r.added, Names{"alder"});
  EXPECT_EQ(ReadFile(Config()), owner + "\n" + RoleText("alder", State()));
  EXPECT_EQ(ReadFile(RoleLayerPath(State(), "mirel")), "developer_instructions = \"mine\"\n");

  RolesResult u = Uninstall();
  ASSERT_FALSE(u.err) << ErrText(u.err);
  EXPECT_EQ(u.removed, Names{"alder"});
  EXPECT_EQ(u.hand_written, Names{"mirel"});
  EXPECT_EQ(u.kept_layers, Names{"mirel"});
  EXPECT_FALSE(u.folder_removed);
  EXPECT_EQ(ReadFile(Config()), owner);
  EXPECT_TRUE(Exists(RoleLayerPath(State(), "mirel")));
  EXPECT_FALSE(Exists(RoleLayerPath(State(), "alder")));
}

TEST_F(RolesTest, HandWrittenRoleElsewhereLosesTheStaleLayerOfItsName) {
  WriteConfig("[agents.mirel]\ndescription = \"mine\"\nconfig_file = \"/tmp/mine.toml\"\n");
  testing::WriteFile(RoleLayerPath(State(), "mirel"), "old\n");
  RolesResult r = Install({"mirel"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.hand_written, Names{"mirel"});
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(Exists(RoleLayerPath(State(), "mirel")));
}

TEST_F(RolesTest, AHandWrittenKeyNeverNamesAFileOutsideTheFolder) {
  // The key's layer path would be <state>/victim.toml.
  WriteConfig("[agents.\"../victim\"]\ndescription = \"mine\"\n");
  testing::WriteFile(State() + "/victim.toml", "keep\n");
  RolesResult r = Install({"alder"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  RolesResult u = Uninstall();
  ASSERT_FALSE(u.err) << ErrText(u.err);
  EXPECT_EQ(u.hand_written, Names{"../victim"});
  EXPECT_EQ(ReadFile(State() + "/victim.toml"), "keep\n");
}

TEST_F(RolesTest, UninstallGivesTheOwnersFileBackByteForByte) {
  const std::vector<std::string> owners = {
      kOwner,
      "a = 1\n",
      "[x]\ny = 2\n\n# a comment at the end\n",
      "[x]\ny = 2\n\n\n",
      "[agents]\nmax_depth = 2\n",
  };
  for (const std::string& owner : owners) {
    SCOPED_TRACE(owner);
    WriteConfig(owner);
    ASSERT_FALSE(Install({"alder", "kesh-mirel", "wren"}).err);
    ASSERT_NE(ReadFile(Config()), owner);
    RolesResult u = Uninstall();
    ASSERT_FALSE(u.err) << ErrText(u.err);
    EXPECT_EQ(u.removed, (Names{"alder", "kesh-mirel", "wren"}));
    EXPECT_TRUE(u.folder_removed);
    EXPECT_FALSE(Exists(RolesFolder(State())));
    EXPECT_EQ(ReadFile(Config()), owner);
  }
}

TEST_F(RolesTest, InstallIntoAnEmptyOrMissingFileAndBackOut) {
  RolesResult r = Install({"wren", "alder"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.backup, "");
  EXPECT_EQ(ReadFile(Config()), RoleText("alder", State()) + "\n" + RoleText("wren", State()));
  ASSERT_FALSE(Uninstall().err);
  EXPECT_EQ(ReadFile(Config()), "");
}

TEST_F(RolesTest, WhichTablesAreTheSystems) {
  const std::string layer = RoleLayerPath(State(), "beta");
  const std::string desc = TomlQuote(RoleDescription("beta"));
  struct Case {
    std::string name;
    std::string text;
    bool ours;
  } cases[] = {
      {"blanks, quotes and a comment",
       "  [ agents . \"beta\" ]  # mine\n# a note\ndescription = " + desc + "\n\nconfig_file = \"" +
           layer + "\"\n",
       true},
      {"a layer path spelled with dots", "[agents.beta]\ndescription = " + desc +
                                             "\nconfig_file = \"/x/./codex-roles//beta.toml\"\n",
       true},
      {"a third key", "[agents.beta]\ndescription = " + desc + "\nconfig_file = \"" + layer +
                          "\"\nmodel = \"o3\"\n",
       false},
      {"a value over several lines",
       "[agents.beta]\ndescription = \"\"\"\nbeta — a Kesh agent\"\"\"\nconfig_file = \"" + layer +
           "\"\n",
       false},
      {"someone else's description",
       "[agents.beta]\ndescription = \"beta, mine\"\nconfig_file = \"" + layer + "\"\n", false},
      {"a layer file of another name",
       "[agents.beta]\ndescription = " + desc + "\nconfig_file = \"/x/codex-roles/gamma.toml\"\n",
       false},
      {"an inline table", "[agents]\nbeta = { description = " + desc + ", config_file = \"" +
                              layer + "\" }\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.text);
    Result<RoleList> list = ListRoles(Config());
    ASSERT_TRUE(list.has_value()) << list.error().text();
    EXPECT_EQ(list->ours, c.ours ? Names{"beta"} : Names{});
    EXPECT_EQ(list->hand_written, c.ours ? Names{} : Names{"beta"});
  }
}

TEST_F(RolesTest, NamesThatCannotBeRolesAreRefusedOneByOne) {
  RolesResult r = Install({"max_threads", "a.b", "ok-name", "  ", "two words"});
  ASSERT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.refused,
            (Names{"a.b: not a name Codex can use as a role (letters, digits, - and _ only) — "
                   "rename the agent, or write the role by hand",
                   "max_threads: Codex reserves that name for its own settings",
                   "two words: not a name Codex can use as a role (letters, digits, - and _ only) "
                   "— rename the agent, or write the role by hand"}));
  EXPECT_EQ(r.added, Names{"ok-name"});
  EXPECT_EQ(ReadFile(Config()), RoleText("ok-name", State()));
}

TEST_F(RolesTest, DryRunReportsTheSameAndWritesNothing) {
  WriteConfig(std::string(kOwner) + "\n" + RoleText("old", State()));
  RolesResult dry = Install({"alder"}, /*dry=*/true);
  ASSERT_FALSE(dry.err) << ErrText(dry.err);
  EXPECT_EQ(dry.added, Names{"alder"});
  EXPECT_EQ(dry.removed, Names{"old"});
  EXPECT_TRUE(dry.changed);
  EXPECT_EQ(dry.backup, "");
  EXPECT_EQ(ReadFile(Config()), std::string(kOwner) + "\n" + RoleText("old", State()));
  EXPECT_FALSE(Exists(RolesFolder(State())));

  RolesResult real = Install({"alder"});
  ASSERT_FALSE(real.err) << ErrText(real.err);
  EXPECT_EQ(real.added, dry.added);
  EXPECT_EQ(real.removed, dry.removed);
  EXPECT_EQ(real.changed, dry.changed);
}

TEST_F(RolesTest, WithoutCodexsFolderInstallSkipsAndDryRunSaysItWould) {
  TempDir bare;
  const std::string file = bare.Sub(".codex/config.toml");
  const std::string text =
      bare.Sub(".codex") + " does not exist — Codex is not set up for this account, so no roles "
                           "were written";
  RolesResult dry = InstallRoles(file, {"alder"}, State(), false, /*dry_run=*/true, clock_);
  EXPECT_EQ(dry.would, "would skip: " + text);
  EXPECT_EQ(dry.skipped, "");
  EXPECT_TRUE(dry.added.empty());

  RolesResult real = InstallRoles(file, {"alder"}, State(), false, /*dry_run=*/false, clock_);
  EXPECT_EQ(real.skipped, text);
  EXPECT_EQ(real.would, "");
  EXPECT_FALSE(real.err);
  EXPECT_FALSE(Exists(bare.Sub(".codex")));

  // A removal still cleans the layer folder.
  testing::WriteFile(RoleLayerPath(State(), "alder"), "x\n");
  RolesResult u = UninstallRoles(file, State(), clock_);
  EXPECT_EQ(u.skipped, bare.Sub(".codex") + " does not exist — no roles to remove");
  EXPECT_TRUE(u.folder_removed);
  EXPECT_FALSE(Exists(RolesFolder(State())));
}

TEST_F(RolesTest, AConfigurationThatDoesNotParseStopsEveryOperation) {
  WriteConfig("[agents\nbroken = ");
  const std::string prefix = "cannot parse " + Config() + ": ";
  RolesResult i = Install({"alder"});
  RolesResult d = Install({"alder"}, /*dry=*/true);
  RolesResult u = Uninstall();
  Result<RoleList> l = ListRoles(Config());
  for (const auto& err : {i.err, d.err, u.err}) {
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(HasPrefix(err->text(), prefix)) << err->text();
  }
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(HasPrefix(l.error().text(), prefix)) << l.error().text();
  EXPECT_EQ(ReadFile(Config()), "[agents\nbroken = ");
  EXPECT_FALSE(Exists(RolesFolder(State())));

  Result<std::string> bytes = ReadConfigBytes(Config());
  ASSERT_TRUE(bytes.has_value());
  Result<codex::Config> config = UnmarshalConfig(Config(), *bytes);
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(HasPrefix(config.error().text(), prefix)) << config.error().text();
}

TEST_F(RolesTest, ATableThatCannotBeTakenOutCleanlyStopsTheUninstall) {
  // Removing the table still leaves agents.alder, made by its sub-table.
  const std::string text = RoleText("alder", State()) + "[agents.alder.extra]\nx = 1\n";
  WriteConfig(text);
  RolesResult u = Uninstall();
  EXPECT_EQ(ErrText(u.err),
            "cannot find Kesh's table of agents.alder to take out — nothing was written");
  EXPECT_EQ(ReadFile(Config()), text);
}

TEST_F(RolesTest, AMissingConfigurationReadsAsEmpty) {
  Result<std::string> bytes = ReadConfigBytes(Config());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, "");
  Result<RoleList> list = ListRoles(Config());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->ours.empty());
  ASSERT_TRUE(MkdirAll(Config(), 0755).has_value());
  Result<std::string> dir = ReadConfigBytes(Config());
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(HasPrefix(dir.error().text(), "cannot read Codex's settings: ")) << dir.error().text();
}

TEST(RoleTexts, DescriptionsAndInstructionsByKindOfName) {
  const std::string middle =
      "Then do the task the session that started you gave you, under your charter's rules; a "
      "question for the owner goes back to that session. ";
  struct Case {
    std::string name;
    std::string description;
    std::vector<std::string> says;
  } cases[] = {
      {"quill",
       "quill — a Kesh agent declared in a repository on this machine; its charter is there "
       "(written by kesh integrate install)",
       {"`.kesh/agent.toml`", "`kesh agent list`",
        middle + "The session that started you keeps its own name; in a repository that declares "
                 "quill, Kesh credits your work to quill."}},
      {"mirel",
       "mirel — a Kesh agent declared in a repository on this machine; its charter is there "
       "(written by kesh integrate install)",
       {"\"built into Kesh\"", "the role kesh-mirel", "`kesh-protocol`", "`kesh integrate list`",
        middle + "The session that started you keeps its own name; in a repository Kesh knows, "
                 "Kesh credits your work to mirel."}},
      {"kesh-mirel",
       "kesh-mirel — a Kesh agent: Kesh's built-in mirel, under the name it carries in a "
       "repository that declares its own mirel (written by kesh integrate install)",
       {"\"kesh-mirel (Kesh's mirel)\" under \"built into Kesh\"", "built-in agent mirel",
        middle + "The session that started you keeps its own name; Kesh credits your work to "
                 "kesh-mirel."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoleDescription(c.name), c.description);
    const std::string prompt = RoleInstructionsPrompt(c.name);
    for (const std::string& s : c.says) EXPECT_TRUE(Contains(prompt, s)) << prompt;
    EXPECT_TRUE(HasSuffix(prompt, c.says.back())) << prompt;
    EXPECT_FALSE(Contains(prompt, "{")) << prompt;
  }
}

TEST(RoleTexts, TomlQuoteIsAJsonLiteralWithHtmlEscaping) {
  EXPECT_EQ(TomlQuote("a<b>&\"c\"\\\n"), "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\"");
  EXPECT_EQ(RoleLayerPath("/s", "x"), "/s/codex-roles/x.toml");
}

TEST(RoleTexts, ConfigLinesKeepTheirBreaks) {
  EXPECT_EQ(ConfigLines("a\nb\n"), (Names{"a\n", "b\n"}));
  EXPECT_EQ(ConfigLines("a\n\nb"), (Names{"a\n", "\n", "b"}));
  EXPECT_TRUE(ConfigLines("").empty());
}

}  // namespace
}  // namespace kesh::integrate::roles_test
