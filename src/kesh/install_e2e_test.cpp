// `kesh integrate install` through an installed copy of the binary, in a
// temp HOME with the owner's own settings, a real repository and a
// systemctl written here (first on PATH, logging every call). The runtimes
// stay guarded, so no claude or codex is ever run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kesh/e2e_home.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

namespace fs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

constexpr std::string_view kOwnerSettings =
    "{\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]},\n  \"env\": {\"A\": \"1\"},\n"
    "  \"hooks\": {\n    \"PreToolUse\": [{\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", "
    "\"command\": \"other-tool check\"}]}]\n  }\n}\n";
constexpr std::string_view kOwnerCodexHooks =
    "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
    "\"other-tool stop\"}]}]\n  }\n}\n";

// The names in one folder.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Size and modification time of every entry below root, the state folder
// left out.
std::map<std::string, std::string> HomeTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().string().starts_with(root + "/state")) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_size) + "@" +
                               std::to_string(st.st_mtim.tv_sec) + "." +
                               std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    kesh_ = h_.home() + "/.local/bin/kesh";
    fs::create_directories(h_.home() + "/.local/bin");
    fs::copy_file(KESH_BINARY, kesh_);
    fs::permissions(kesh_, fs::perms::owner_all);
    // A running user manager: the unit is active from `enable --now` until
    // `stop`.
    const std::string up = fakes_.path() + "/up";
    WriteFile(fakes_.path() + "/systemctl",
              "#!/bin/sh\necho \"$*\" >> \"" + calls() + "\"\n"
              "case \"$2\" in\n"
              "  is-active) [ -e \"" + up + "\" ] && { echo active; exit 0; }; echo inactive; exit 3 ;;\n"
              "  enable) touch \"" + up + "\" ;;\n"
              "  stop) rm -f \"" + up + "\" ;;\n"
              "esac\nexit 0\n");
    fs::permissions(fakes_.path() + "/systemctl", fs::perms::owner_all);
    WriteFile(settings(), std::string(kOwnerSettings));
    WriteFile(codexHooks(), std::string(kOwnerCodexHooks));
    WriteFile(h_.home() + "/.claude/CLAUDE.md", "# my own notes\n");
    repo_ = h_.home() + "/code/app";
    fs::create_directories(repo_);
    testing::InitRepo(repo_);
    WriteFile(charter(), "# reviewer\n\nReviews every change.\n");
    WriteFile(repo_ + "/.kesh/agent.toml", "[[agent]]\nname = \"reviewer\"\n");
  }
  std::string settings() const { return h_.home() + "/.claude/settings.json"; }
  std::string codexHooks() const { return h_.home() + "/.codex/hooks.json"; }
  std::string charter() const { return repo_ + "/.claude/agents/reviewer.md"; }
  std::string calls() const { return fakes_.path() + "/calls"; }
  std::string Calls() const { return fs::exists(calls()) ? ReadFile(calls()) : ""; }

  testing::ProgramResult Install(std::vector<std::string> args,
                                 std::vector<std::string> env = {}) const {
    args.insert(args.begin(), {kesh_, "integrate", "install"});
    std::vector<std::string> all = {"PATH=" + fakes_.path() + ":/usr/bin:/bin",
                                    "KESH_SKIP_RUNTIMES=1", "KESH_TEST_PROGRAM=1"};
    all.insert(all.end(), env.begin(), env.end());
    return testing::RunProgram(args, h_.Env(all));
  }

  e2e::Home h_;
  TempDir fakes_;
  std::string kesh_;
  std::string repo_;
};

TEST_F(InstallEndToEnd, InstallsKeepingTheOwnersBytesAndASecondRunChangesNothing) {
  const testing::ProgramResult r = Install({"--repos", repo_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  // The owner's members keep their bytes and order; the other tool's group
  // stays before ours.
  const std::string s = ReadFile(settings());
  ASSERT_NE(s.find("\"permissions\""), std::string::npos) << s;
  EXPECT_LT(s.find("\"permissions\""), s.find("\"env\"")) << s;
  EXPECT_LT(s.find("\"env\""), s.find("\"hooks\"")) << s;
  EXPECT_NE(s.find("\"Bash(ls)\""), std::string::npos) << s;
  ASSERT_NE(s.find("other-tool check"), std::string::npos) << s;
  EXPECT_LT(s.find("other-tool check"), s.find(kesh_ + " hook PreToolUse")) << s;
  const std::string c = ReadFile(codexHooks());
  ASSERT_NE(c.find("other-tool stop"), std::string::npos) << c;
  EXPECT_LT(c.find("other-tool stop"), c.find(kesh_ + " hook Stop")) << c;
  EXPECT_TRUE(ReadFile(h_.home() + "/.claude/CLAUDE.md").starts_with("# my own notes\n"));
  EXPECT_TRUE(ReadFile(charter()).starts_with("# reviewer\n\nReviews every change.\n"));
  EXPECT_NE(ReadFile(charter()), "# reviewer\n\nReviews every change.\n");

  const std::string record = ReadFile(h_.state() + "/repos.json");
  EXPECT_NE(record.find("\"by\": \"flag\""), std::string::npos) << record;
  EXPECT_NE(record.find("\".claude/agents/reviewer.md\""), std::string::npos) << record;
  for (const std::string& want : std::vector<std::string>{
           "installing " + kesh_ + "\n\n",
           "Kesh tools (MCP)\n  skipped: KESH_SKIP_RUNTIMES is set",
           "  systemd will run " + kesh_ + " at login\n",
           "Agent charters (a named agent declares itself on every run)\n  reviewer: " + charter(),
           "1 charter changed in your working tree (app: reviewer).",
           "open a new session in either runtime and run `kesh sessions` to see it register.\n",
           "next: `kesh run setup`\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n---\n" << r.out;
  }
  const std::string log = Calls();
  EXPECT_NE(log.find("--user daemon-reload\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--user enable --now ai.kesh.daemon.service\n"), std::string::npos) << log;

  // Again: every step is current and no owner file or the unit moves.
  std::map<std::string, std::string> before = HomeTree(h_.home());
  const testing::ProgramResult again = Install({"--repos", repo_});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  std::map<std::string, std::string> after = HomeTree(h_.home());
  for (auto* t : {&before, &after})
    std::erase_if(*t, [&](const auto& e) { return e.first.starts_with(h_.state()); });
  EXPECT_EQ(after, before);
  for (const std::string& want : std::vector<std::string>{
           "  already installed\n", "(already current)\n",
           "  reviewer: already carries the contract\n"}) {
    EXPECT_NE(again.out.find(want), std::string::npos) << want << "\n---\n" << again.out;
  }
  EXPECT_EQ(again.out.find("backed up to"), std::string::npos) << again.out;
}

// Each bad settings file is left byte for byte with nothing beside it; the
// other runtime is still installed and the failure is listed at the end.
TEST_F(InstallEndToEnd, ASettingsFileThatCannotBeEditedFailsAloneAndIsListedAgain) {
  struct Case {
    const char* name;
    std::string content;
    mode_t file_mode, folder_mode;
    std::string failed;  // the start of the FAILED line's detail
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json", 0600, 0755,
       "FAILED: " + settings() + " is not a JSON object Kesh can edit safely: "},
      {"read-only file", std::string(kOwnerSettings), 0444, 0755,
       "FAILED: " + settings() + " is read-only — Kesh leaves it as it is"},
      {"read-only folder", std::string(kOwnerSettings), 0644, 0555,
       "FAILED: " + h_.home() + "/.claude is read-only — Kesh leaves it as it is"},
  };
  const std::string folder = h_.home() + "/.claude";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ::chmod(folder.c_str(), 0755);
    fs::remove(settings());
    WriteFile(settings(), k.content);
    fs::remove(codexHooks());
    WriteFile(codexHooks(), std::string(kOwnerCodexHooks));
    ::chmod(settings().c_str(), k.file_mode);
    ::chmod(folder.c_str(), k.folder_mode);
    const std::vector<std::string> entries = Names(folder);

    const testing::ProgramResult r = Install({"--repos", repo_});
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(ReadFile(settings()), k.content);
    EXPECT_EQ(Names(folder), entries);
    EXPECT_NE(ReadFile(codexHooks()).find(kesh_ + " hook Stop"), std::string::npos);
    const size_t at = r.out.find("  " + k.failed);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a step of this install failed:\n  Claude Code hooks — " + k.failed, at),
              std::string::npos)
        << r.out;
  }
}

TEST_F(InstallEndToEnd, RefusalsAndADryRunWriteNothing) {
  const std::string plain = h_.home() + "/plain";
  fs::create_directories(plain);
  const std::map<std::string, std::string> with_plain = HomeTree(h_.home());

  const testing::ProgramResult not_checkout = Install({"--repos", plain});
  EXPECT_EQ(not_checkout.exit_code, 2) << not_checkout.out << not_checkout.err;
  EXPECT_EQ(HomeTree(h_.home()), with_plain);

  const testing::ProgramResult built =
      testing::RunProgram({KESH_BINARY, "integrate", "install", "--repos", repo_},
                          h_.Env({"PATH=" + fakes_.path() + ":/usr/bin:/bin"}));
  EXPECT_EQ(built.exit_code, 2) << built.out << built.err;
  EXPECT_NE(built.err.find("install from an installed copy"), std::string::npos) << built.err;
  EXPECT_EQ(HomeTree(h_.home()), with_plain);

  const testing::ProgramResult dry = Install({"--dry-run", "--repos", repo_});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_TRUE(dry.out.starts_with("dry run: nothing below is written.\n\n")) << dry.out;
  EXPECT_NE(dry.out.find("  would write the "), std::string::npos) << dry.out;
  EXPECT_EQ(ReadFile(settings()), kOwnerSettings);
  EXPECT_EQ(Calls().find("enable"), std::string::npos) << Calls();
  EXPECT_FALSE(fs::exists(h_.home() + "/.config/systemd/user/kesh.service"));

  const testing::ProgramResult skipped =
      Install({"--no-repos"}, {"KESH_SKIP_AUTOSTART=1"});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("  skipped: KESH_SKIP_AUTOSTART is set"), std::string::npos)
      << skipped.out;
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace kesh::cli
