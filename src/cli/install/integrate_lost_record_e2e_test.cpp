// `kesh integrate uninstall` after the state folder, and with it the
// install's record of every file it touched, was lost: what it can prove is
// Kesh's goes, containers and files that held nothing else with it, and
// the owner's own content stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/install/testing/install_setting.h"
#include "testing/process.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;

TEST(IntegrateLostRecord, UninstallWithoutARecordLeavesNoEmptyShellOfKeshs) {
  e2e::InstallSetting s;
  // Claude Code's side: settings of the owner's with no hooks, and no
  // CLAUDE.md, so install makes the hooks container and the file. Codex's
  // side: the owner's hooks file and AGENTS.md, and no config.toml.
  const std::string settings = "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"env\": {\"A\": \"1\"}\n}\n";
  const std::string agents_md = "# my Codex notes\n";
  const std::string agents = s.home() + "/.codex/AGENTS.md", config = s.home() + "/.codex/config.toml";
  testing::WriteFile(s.settings(), settings);
  testing::WriteFile(agents, agents_md);
  fs::remove(s.claudeMd());
  const std::string codex_hooks = testing::ReadFile(s.codexHooks());
  const testing::ProgramResult install = s.Install({"--repos", s.repo()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  for (const std::string& p : {s.claudeMd(), config}) ASSERT_TRUE(fs::exists(p)) << p;
  s.StopDaemon();
  fs::remove_all(s.state());
  fs::create_directories(s.state());

  const testing::ProgramResult un = s.Kesh({"integrate", "uninstall"});
  EXPECT_EQ(un.exit_code, 0) << un.out << un.err;
  EXPECT_EQ(testing::ReadFile(s.settings()), settings) << "no empty hooks container stays";
  EXPECT_EQ(testing::ReadFile(s.codexHooks()), codex_hooks) << "the owner's own hook stays, and only it";
  EXPECT_EQ(testing::ReadFile(agents), agents_md);
  for (const std::string& p : {s.claudeMd(), config}) EXPECT_FALSE(fs::exists(p)) << p << "\n" << un.out;
  EXPECT_NE(un.out.find("  removed " + s.claudeMd() + ", which held nothing but Kesh's part\n"), std::string::npos)
      << un.out;
}

}  // namespace
}  // namespace kesh::cli
