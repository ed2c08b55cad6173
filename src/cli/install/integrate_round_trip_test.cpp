// The install, the list and the uninstall one after another through the
// installed copy, as an owner runs them: the list before, after the install
// and after the uninstall, and every file the install touched back to its
// bytes. Also the install as a new user makes it, from `make install`.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/install/testing/install_setting.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// The owner's Codex settings, with tables and comments of their own.
constexpr std::string_view kOwnerCodexConfig =
    "# my Codex settings\nmodel = \"o3\"\n\n[profiles.fast]\nmodel = \"o4-mini\" # quick\n\n"
    "[mcp_servers.other]\ncommand = \"other-server\"\n";
constexpr std::string_view kOwnerAgentsMd = "# my Codex notes\n";

// The list's paragraphs, each without the empty line that closes it.
int Count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end + 1 - at));
    at = end + 2;
  }
  return out;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(codexConfig(), std::string(kOwnerCodexConfig));
    WriteFile(agentsMd(), std::string(kOwnerAgentsMd));
  }
  std::string codexConfig() const { return s_.home() + "/.codex/config.toml"; }
  std::string agentsMd() const { return s_.home() + "/.codex/AGENTS.md"; }
  std::string repos() const { return s_.state() + "/repos.json"; }
  std::string rulebookRecord() const { return s_.state() + "/rulebook.json"; }

  std::vector<std::string> List() const {
    const testing::ProgramResult r = s_.Kesh({"integrate", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Paragraphs(r.out);
  }
  // The owner's files the install edits, by path.
  std::map<std::string, std::string> OwnersFiles() const {
    std::map<std::string, std::string> out;
    for (const std::string& p : {s_.settings(), s_.codexHooks(), codexConfig(), s_.claudeMd(),
                                 agentsMd(), s_.charter()})
      out[p] = ReadFile(p);
    return out;
  }

  e2e::InstallSetting s_;
};

// The whole round trip: what the list says before, after the install and
// after the uninstall, and every file the install edited back to its bytes.
TEST_F(RoundTrip, InstallThenUninstallLeavesTheOwnersFilesAsTheyWere) {
  const std::vector<std::string> before_list = List();
  const std::string settings = s_.settings(), hooks = s_.codexHooks();
  const std::string plugin = s_.marketplace() + "/kesh-protocol";
  const std::string version(e2e::kSettingRulebookVersion);
  const std::string untouched = "  other tools' hooks here: 1 (untouched)\n";
  const std::string roles_none = "Codex roles — " + codexConfig() + ": 0 by Kesh\n  instructions: " +
                                 s_.state() + "/codex-roles\n";
  EXPECT_EQ(before_list,
            (std::vector<std::string>{
                "Claude Code\n  " + settings + "\n  kesh: not installed\n" + untouched,
                "Codex\n  " + hooks + "\n  kesh: not installed\n" + untouched,
                "Kesh rulebook (the kesh-protocol plugin)\n  " + plugin + " (version " + version +
                    ")\n  Claude Code rulebook: not installed\n  Codex rulebook: not installed\n",
                roles_none}));
  const std::map<std::string, std::string> before = OwnersFiles();

  const testing::ProgramResult install = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  ASSERT_TRUE(s_.DaemonPid().has_value()) << install.out;

  const std::vector<std::string> after = List();
  EXPECT_EQ(after,
            (std::vector<std::string>{
                "Claude Code\n  " + settings +
                    "\n  kesh: 9 hooks — PreToolUse, SessionStart, SessionEnd, Stop, PostToolUse, "
                    "SubagentStop, UserPromptSubmit, Notification, PostToolUseFailure\n  " +
                    s_.kesh() + " hook PreToolUse --runtime claude_code\n" + untouched,
                "Codex\n  " + hooks +
                    "\n  kesh: 10 hooks (7 + 3 guard hooks) — Stop, SessionStart, SessionStart, "
                    "SessionEnd, PreToolUse, PreToolUse, PreToolUse, PostToolUse, SubagentStop, "
                    "UserPromptSubmit\n  " + s_.kesh() + " hook Stop --runtime codex\n" + untouched +
                    "  NOTE: Codex will not run a hook until it is trusted; `codex exec` skips\n"
                    "        untrusted hooks silently. Run `codex` once interactively and accept the\n"
                    "        prompt.\n",
                "Kesh rulebook (the kesh-protocol plugin)\n  " + plugin + " (version " + version +
                    ")\n  Claude Code rulebook: kesh-protocol " + version +
                    " · on\n  Codex rulebook: kesh-protocol " + version + " · on\n",
                "Codex roles — " + codexConfig() +
                    ": 6 by Kesh (kesh-coordinator, kesh-setup, mirel, ravnmark, reviewer, "
                    "wrenfold)\n  instructions: " + s_.state() + "/codex-roles\n"}));
  EXPECT_TRUE(ReadFile(codexConfig()).starts_with(kOwnerCodexConfig)) << ReadFile(codexConfig());
  const std::string record = ReadFile(rulebookRecord());
  EXPECT_EQ(Count(record, "\"state\": \"installed\""), 2) << record;
  ASSERT_TRUE(fs::exists(repos()));

  const testing::ProgramResult uninstall = s_.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  EXPECT_EQ(OwnersFiles(), before);
  EXPECT_FALSE(fs::exists(s_.unit()));
  EXPECT_NE(s_.Calls("systemctl").find("disable --now ai.kesh.daemon.service\n"), std::string::npos)
      << s_.Calls("systemctl");
  EXPECT_FALSE(s_.DaemonPid().has_value());
  EXPECT_FALSE(fs::exists(repos()));
  const std::string removed = ReadFile(rulebookRecord());
  EXPECT_EQ(Count(removed, "\"state\": \"removed\""), 2) << removed;
  EXPECT_EQ(List(), before_list);

  const testing::ProgramResult again = s_.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\n  the receipt names no charter — install wrote in no repository\n"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(OwnersFiles(), before);
}

// A Codex whose settings switch its plugins off: the install says in one
// sentence that the rulebook is skipped there and goes on with the rest,
// runs no Codex plugin command, and the uninstall gives every file back.
TEST_F(RoundTrip, CodexPluginsSwitchedOffSkipOnlyTheRulebookThere) {
  const std::string config = std::string(kOwnerCodexConfig) + "\n[features]\nplugins = false\n";
  WriteFile(codexConfig(), config);
  const std::map<std::string, std::string> before = OwnersFiles();

  const testing::ProgramResult install = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  EXPECT_EQ(Count(install.out, "Codex's plugins are switched off"), 1) << install.out;
  EXPECT_NE(install.out.find("  Codex: skipped: Codex's plugins are switched off ([features] "
                             "plugins = false in\n        ~/.codex/config.toml), so the Kesh "
                             "rulebook and its guard hooks were not\n"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("was not found in marketplace"), std::string::npos) << install.out;
  EXPECT_EQ(s_.Calls("codex").find("plugin "), std::string::npos) << s_.Calls("codex");
  // The rest went on: Claude Code's rulebook, both runtimes' hooks.
  EXPECT_NE(install.out.find("  Claude Code: Kesh rulebook "), std::string::npos) << install.out;
  const std::vector<std::string> listed = List();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_NE(listed[1].find("  kesh: 7 hooks"), std::string::npos) << listed[1];
  EXPECT_NE(listed[2].find("  Codex rulebook: not installed\n"), std::string::npos) << listed[2];

  const testing::ProgramResult uninstall = s_.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  EXPECT_EQ(OwnersFiles(), before);
  EXPECT_EQ(ReadFile(codexConfig()), config);
}

// A permission the owner adds after the install stays through the
// uninstall, which then takes out only Kesh's own entries.
TEST_F(RoundTrip, AnEditSinceTheInstallIsKept) {
  const testing::ProgramResult install = s_.Install({"--repos", s_.repo()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  std::string edited = ReadFile(s_.settings());
  const size_t at = edited.find("\"Bash(ls)\"");
  ASSERT_NE(at, std::string::npos) << edited;
  edited.insert(at, "\"Bash(git status)\", ");
  WriteFile(s_.settings(), edited);

  const testing::ProgramResult uninstall = s_.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  EXPECT_NE(uninstall.out.find("Claude Code\n  " + s_.settings() + "\n  removed "),
            std::string::npos)
      << uninstall.out;
  EXPECT_NE(uninstall.out.find(
                "  the file changed since install, so only Kesh's entries were removed\n"),
            std::string::npos)
      << uninstall.out;
  const std::string left = ReadFile(s_.settings());
  EXPECT_NE(left.find("\"Bash(git status)\""), std::string::npos) << left;
  EXPECT_NE(left.find("other-tool check"), std::string::npos) << left;
  EXPECT_EQ(left.find("kesh"), std::string::npos) << left;
}

// The backups a round leaves under ~/.claude and ~/.codex.
std::vector<std::string> Backups(const std::string& home) {
  std::vector<std::string> out;
  for (const char* dir : {"/.claude", "/.codex"}) {
    if (!fs::exists(home + dir)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(home + dir)) {
      if (e.path().filename().string().contains(".kesh-backup-")) out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every backup a round leaves is named where it is made, and further rounds
// name the ones already there instead of piling up copies of the same bytes.
TEST_F(RoundTrip, RepeatedRoundsNameTheirBackupsAndDoNotPileThemUp) {
  std::vector<std::string> first;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const testing::ProgramResult install = s_.Install({"--repos", s_.repo()});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    const testing::ProgramResult uninstall = s_.Kesh({"integrate", "uninstall"});
    ASSERT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
    const std::vector<std::string> left = Backups(s_.home());
    EXPECT_FALSE(left.empty());
    for (const std::string& b : left) {
      EXPECT_NE((install.out + uninstall.out).find("backed up to " + b + "\n"), std::string::npos)
          << b << "\n" << install.out << uninstall.out;
    }
    if (round == 1) first = left;
    EXPECT_EQ(left, first);
  }
}

// With neither runtime to be found, install says where it looked for each
// once, and the later steps it stops say so in a few words.
TEST_F(RoundTrip, ARuntimeNotFoundIsExplainedOnce) {
  const testing::ProgramResult install =
      s_.Install({"--repos", s_.repo()}, {"KESH_CLAUDE=", "KESH_CODEX=", "PATH=/usr/bin:/bin"});
  if (Count(install.out, "no claude found") == 0) GTEST_SKIP() << "this machine has a claude of its own";
  for (const char* name : {"claude", "codex"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Count(install.out, std::string("no ") + name + " found: searched"), 1) << install.out;
    EXPECT_GE(Count(install.out, std::string("no ") + name + " found (searched as said above)"), 1) << install.out;
  }
  // Where it looked is said twice in all, once per runtime: the steps that
  // could use either say so in a few words too.
  EXPECT_EQ(Count(install.out, " found: searched "), 2) << install.out;
  const testing::ProgramResult uninstall =
      s_.Kesh({"integrate", "uninstall"}, {"KESH_CLAUDE=", "KESH_CODEX=", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(Count(uninstall.out, "no claude found: searched"), 1) << uninstall.out;
}

// Codex settings that are not TOML: the install's roles step fails and
// writes no layer, the list says it could not read them, the uninstall's
// roles section fails and makes the status 1, and the bytes never change.
TEST_F(RoundTrip, CodexSettingsThatAreNotTOML) {
  const std::string broken = "# mine\n[model\nname = \"o3\"\n";
  WriteFile(codexConfig(), broken);
  const testing::ProgramResult install = s_.Install({"--repos", s_.repo()});
  EXPECT_EQ(install.exit_code, 1) << install.out;
  EXPECT_NE(install.out.find("\n  " + codexConfig() + "\n  FAILED: cannot parse " + codexConfig() +
                             ": "),
            std::string::npos)
      << install.out;
  EXPECT_FALSE(fs::exists(s_.state() + "/codex-roles"));
  const std::vector<std::string> list = List();
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const std::string& p) {
    return p.starts_with("Codex roles — " + codexConfig() + ": could not read: ");
  })) << install.out;
  const testing::ProgramResult uninstall = s_.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(uninstall.exit_code, 1) << uninstall.out;
  EXPECT_NE(uninstall.out.find("Codex roles\n  " + codexConfig() + "\n  FAILED: "),
            std::string::npos)
      << uninstall.out;
  EXPECT_EQ(ReadFile(codexConfig()), broken);
}

// A new user's install: `make install` from the source tree into a prefix,
// then that copy's `integrate install` puts the shipped rulebook into both
// runtimes, from the prefix's marketplace and no folder of the test's own.
TEST(NewUserInstall, MakeInstallThenIntegrateInstall) {
  e2e::InstallSetting s;
  fs::remove_all(s.marketplace());
  fs::remove(s.kesh());
  const std::string build = fs::path(KESH_BINARY).parent_path().parent_path().parent_path().string();
  const testing::ProgramResult made = testing::RunProgram(
      {"make", "-s", "-C", KESH_SOURCE_DIR, "-o", "program", "install", "BUILD=" + build,
       "PREFIX=" + s.home() + "/.local"},
      {"PATH=/usr/bin:/bin", "HOME=" + s.home()});
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  ASSERT_TRUE(fs::exists(s.kesh()));
  ASSERT_TRUE(fs::exists(s.marketplace() + "/kesh-protocol/skills/run-protocol/SKILL.md"));

  const testing::ProgramResult install = s.Install({"--repos", s.repo()});
  EXPECT_EQ(install.exit_code, 0) << install.out << install.err;
  const std::string plugin = s.marketplace() + "/kesh-protocol";
  EXPECT_NE(install.out.find("Kesh rulebook (the kesh-protocol plugin)\n  " + plugin + "\n  Claude "
                             "Code: Kesh rulebook 0.1.0 installed"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("installed from a source checkout"), std::string::npos) << install.out;
  EXPECT_NE(s.Calls("claude").find("plugin marketplace add " + s.marketplace() + "\n"),
            std::string::npos)
      << s.Calls("claude");
  EXPECT_NE(s.Calls("codex").find("plugin marketplace add " + s.marketplace() + " --json\n"),
            std::string::npos)
      << s.Calls("codex");
  const std::vector<std::string> list = Paragraphs(s.Kesh({"integrate", "list"}).out);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const std::string& p) {
    return p == "Kesh rulebook (the kesh-protocol plugin)\n  " + plugin +
                    " (version 0.1.0)\n  Claude Code rulebook: kesh-protocol 0.1.0 · on\n  Codex "
                    "rulebook: kesh-protocol 0.1.0 · on\n";
  })) << s.Kesh({"integrate", "list"}).out;
}

}  // namespace
}  // namespace kesh::cli
