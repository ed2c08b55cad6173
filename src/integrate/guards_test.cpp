/*
 * Runs the guard installer against a temporary home and checks both the returned HookResult and
 * the JSON left on disk. The fixture ties a home, a fake clock, an account and the Codex target
 * together; a test usually writes a hooks file, calls Guards and reads the file back through Doc.
 * Several tests also call Install and Uninstall, because the guards share their backups and memos
 * with the hook entries. The last two tests need no files and check the target lookup and the
 * command parser alone.
 */
#include "integrate/guards.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "integrate/hook_entries.h"
#include "integrate/memo.h"
#include "integrate/testing/files.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Labels in table order. The same list serves for added, present and repointed, since all three
// are filled in one pass over the rows.
const std::vector<std::string> kLabels = {"PreToolUse edit-reminders.py",
                                          "PreToolUse main-guard.py",
                                          "SessionStart launch-check.py"};

// The owner's own Codex hooks, which every install must leave as they are.
constexpr char kOwners[] = R"({
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "/home/me/lint.sh", "timeout": 5}]}]
  },
  "theme": "dark"
}
)";

// Each test gets a new home. The account holds a pointer to clock_, so the clock must live as long
// as the account does.
class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this folder the runtime counts as not installed and InstallGuards only reports a
    // skip.
    ASSERT_TRUE(MkdirAll(home_.Sub(".codex"), 0755).has_value());
    // Install and Uninstall take the clock from the account, while Guards passes it directly. Both
    // must be the same clock for the backup stamps to collide as the tests expect.
    account_ = Account{home_.path(), &clock_};
    auto t = CodexTarget(account_);
    ASSERT_TRUE(t.has_value());
    target_ = *t;
  }

  std::string Hooks() const { return home_.Sub(".codex/hooks.json"); }
  std::string State() const { return home_.Sub("state"); }
  std::string Rulebook() const { return home_.Sub("rulebook"); }
  // Spells the folder layout out instead of asking GuardEntries, so that a changed layout makes
  // the tests fail.
  std::string Script(const std::string& folder, const std::string& name) const {
    return folder + "/kesh-protocol/scripts/" + name;
  }

  HookResult Guards(const std::string& folder, bool dry = false) {
    return InstallGuards(target_, folder, State(), dry, clock_);
  }
  // Parses the file again on every call; text that is not JSON throws and so fails the test.
  nlohmann::json Doc() const { return nlohmann::json::parse(ReadFile(Hooks())); }

  TempDir home_;
  testing::FakeClock clock_{FromCivil(2025, 1, 2, 3, 4, 5)};
  Account account_;
  Target target_;
};

TEST_F(GuardsTest, AnAbsentFileGetsTheThreeGroupsInTableOrder) {
  const HookResult r = Guards(Rulebook());
  EXPECT_FALSE(r.err) << fixture::ErrText(r.err);
  EXPECT_EQ(r.added, kLabels);
  EXPECT_TRUE(r.present.empty());
  EXPECT_TRUE(r.changed);
  // No file existed before the write, so there was nothing to back up.
  EXPECT_EQ(r.backup, "");

  const nlohmann::json hooks = Doc()["hooks"];
  // Three rows but two events: both PreToolUse groups share one array.
  ASSERT_EQ(hooks.size(), 2u);
  ASSERT_EQ(hooks["PreToolUse"].size(), 2u);
  const nlohmann::json& edit = hooks["PreToolUse"][0];
  EXPECT_EQ(edit["matcher"],
            "^(apply_patch|Bash|exec_command|shell|local_shell|exec|run_command|create_file|"
            "write_file)$");
  EXPECT_EQ(edit["hooks"][0]["type"], "command");
  EXPECT_EQ(edit["hooks"][0]["command"],
            "python3 " + Script(Rulebook(), "edit-reminders.py"));
  EXPECT_EQ(edit["hooks"][0]["timeout"], 10);
  const nlohmann::json& main = hooks["PreToolUse"][1];
  EXPECT_EQ(main["matcher"],
            "^(Bash|exec|exec_command|shell|local_shell|run_command|container\\.exec)$");
  EXPECT_EQ(main["hooks"][0]["command"], "python3 " + Script(Rulebook(), "main-guard.py"));
  EXPECT_EQ(main["hooks"][0]["timeout"], 10);
  ASSERT_EQ(hooks["SessionStart"].size(), 1u);
  // The empty matcher is written out as "" rather than left away.
  EXPECT_EQ(hooks["SessionStart"][0]["matcher"], "");
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["timeout"], 30);
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["command"],
            "python3 " + Script(Rulebook(), "launch-check.py"));

  // An absent file is remembered as an empty memo, which differs from nullopt, where no memo
  // exists at all.
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoOriginal), std::optional<std::string>(""));
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoInstalled),
            std::optional<std::string>(ReadFile(Hooks())));
}

TEST_F(GuardsTest, AfterTheHookEntriesTheyAreAppendedAndOneUninstallRestoresTheFile) {
  testing::WriteFile(Hooks(), kOwners);
  // Index 1 is the Codex result in the lists that Install and Uninstall return.
  ASSERT_TRUE(Install("/opt/kesh/bin/kesh", State(), account_)[1].changed);
  const std::string after_hooks = ReadFile(Hooks());

  const HookResult r = Guards(Rulebook());
  EXPECT_FALSE(r.err) << fixture::ErrText(r.err);
  EXPECT_EQ(r.added, kLabels);
  // Install has already used the plain name and the clock has not moved, so this backup gets "-2".
  // It holds the file as it stood between the two installs.
  EXPECT_EQ(r.backup, Hooks() + ".kesh-backup-20250102T030405Z-2");
  EXPECT_EQ(ReadFile(r.backup), after_hooks);

  const nlohmann::json doc = Doc();
  EXPECT_EQ(doc["theme"], "dark");
  const nlohmann::json& pre = doc["hooks"]["PreToolUse"];
  // The owner's group, one hook entry and two guards make 4. The order matters: new groups go to
  // the end and the owner's stays first.
  ASSERT_EQ(pre.size(), 4u);
  EXPECT_EQ(pre[0]["hooks"][0]["command"], "/home/me/lint.sh");
  EXPECT_EQ(pre[1]["hooks"][0]["command"], "/opt/kesh/bin/kesh hook PreToolUse --runtime codex");
  EXPECT_EQ(pre[2]["hooks"][0]["command"], "python3 " + Script(Rulebook(), "edit-reminders.py"));
  EXPECT_EQ(pre[3]["hooks"][0]["command"], "python3 " + Script(Rulebook(), "main-guard.py"));
  const nlohmann::json& start = doc["hooks"]["SessionStart"];
  // One hook entry and then launch-check.py; the owner's file had no SessionStart.
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0]["hooks"][0]["command"],
            "/opt/kesh/bin/kesh hook SessionStart --runtime codex");

  // The original memo is still the owner's file from before both installs.
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoOriginal), std::optional<std::string>(kOwners));
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoInstalled),
            std::optional<std::string>(ReadFile(Hooks())));

  // One call takes out both kinds of entries. The file still equals the installed memo, and the
  // remembered bytes come back exactly, layout included.
  const HookResult removed = Uninstall(State(), account_)[1];
  EXPECT_FALSE(removed.err) << fixture::ErrText(removed.err);
  EXPECT_EQ(removed.restore, "verbatim");
  EXPECT_EQ(ReadFile(Hooks()), kOwners);
}

TEST_F(GuardsTest, AFileChangedSinceTheLastWriteKeepsItsInstalledMemo) {
  ASSERT_TRUE(Install("/opt/kesh/bin/kesh", State(), account_)[1].changed);
  const auto memo = LoadMemo(State(), "codex", kMemoInstalled);
  std::string edited = ReadFile(Hooks());
  // The last closing brace belongs to the root object, so the text inserted before it becomes one
  // more top-level key.
  edited.insert(edited.rfind('}'), ", \"owner\": true");
  testing::WriteFile(Hooks(), edited);

  ASSERT_TRUE(Guards(Rulebook()).changed);
  // The file no longer matched the memo when the guards were added, so the memo is not renewed. A
  // renewed memo would count the owner's edit as installed content, and a verbatim restore would
  // lose it.
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoInstalled), memo);
  const HookResult removed = Uninstall(State(), account_)[1];
  // Here the entries are taken out one by one and "owner" stays. The hooks key disappears too,
  // since nothing is left in it.
  EXPECT_EQ(removed.restore, "structural");
  EXPECT_EQ(Doc()["owner"], true);
  EXPECT_FALSE(Doc().contains("hooks"));
}

TEST_F(GuardsTest, AFolderWithASpaceIsQuoted) {
  const std::string folder = home_.Sub("my rules");
  ASSERT_TRUE(Guards(folder).changed);
  EXPECT_EQ(Doc()["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "python3 '" + Script(folder, "launch-check.py") + "'");
  EXPECT_EQ(GuardEntries(folder)[0].command,
            "python3 '" + Script(folder, "edit-reminders.py") + "'");
  // GuardPath has to undo the quoting, or a later run could not tell that the entry already names
  // the right folder.
  EXPECT_EQ(GuardPath(GuardEntries(folder)[0].command).text, Script(folder, "edit-reminders.py"));
}

TEST_F(GuardsTest, AMovedFolderRepointsEveryEntryKeepingMatcherAndTimeout) {
  // Entries as an older install left them, with the owner's own matcher and
  // timeout on one of them.
  testing::WriteFile(Hooks(), R"({"hooks": {
    "PreToolUse": [
      {"matcher": "mine", "hooks": [{"type": "command", "command": "python3 /old/kesh-protocol/scripts/edit-reminders.py", "timeout": 7}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "python3 /old/kesh-protocol/scripts/main-guard.py", "timeout": 10}]}],
    "SessionStart": [
      {"matcher": "", "hooks": [{"type": "command", "command": "python3 /old/kesh-protocol/scripts/launch-check.py", "timeout": 30}]}]}})");

  // The dry run comes first, while the file still has the old paths; the real run below must then
  // find the same three entries.
  const HookResult dry = Guards(Rulebook(), true);
  EXPECT_EQ(dry.would, "would re-point 3 guard hooks in " + Hooks() +
                           " from /old/kesh-protocol/scripts/edit-reminders.py, "
                           "/old/kesh-protocol/scripts/main-guard.py, "
                           "/old/kesh-protocol/scripts/launch-check.py to " +
                           Rulebook() + "/kesh-protocol/scripts");
  // The dry run announces the name the backup would get, but the file must not exist yet.
  EXPECT_EQ(dry.backup, Hooks() + ".kesh-backup-20250102T030405Z");
  EXPECT_FALSE(fixture::Exists(dry.backup));

  const HookResult r = Guards(Rulebook());
  EXPECT_FALSE(r.err) << fixture::ErrText(r.err);
  EXPECT_TRUE(r.added.empty());
  // All three are listed as present as well as re-pointed, while added stays empty.
  EXPECT_EQ(r.present, kLabels);
  EXPECT_EQ(r.repointed, kLabels);
  EXPECT_EQ(r.repointed_from,
            (std::vector<std::string>{"/old/kesh-protocol/scripts/edit-reminders.py",
                                      "/old/kesh-protocol/scripts/main-guard.py",
                                      "/old/kesh-protocol/scripts/launch-check.py"}));
  const nlohmann::json hooks = Doc()["hooks"];
  const nlohmann::json& edit = hooks["PreToolUse"][0];
  // The entry is found by its script and not by its matcher, so "mine" and the timeout 7 survive,
  // although the table has another pattern and 10.
  EXPECT_EQ(edit["matcher"], "mine");
  EXPECT_EQ(edit["hooks"][0]["timeout"], 7);
  EXPECT_EQ(edit["hooks"][0]["command"], "python3 " + Script(Rulebook(), "edit-reminders.py"));
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["timeout"], 30);
  EXPECT_EQ(hooks["SessionStart"][0]["hooks"][0]["command"],
            "python3 " + Script(Rulebook(), "launch-check.py"));
  // The file held the system's entries already: no original memo.
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoOriginal), std::nullopt);
}

TEST_F(GuardsTest, AnEntryWhosePathCannotBeReadCountsAsInPlace) {
  // The command runs a known script, but its path is relative, so it cannot be compared with the
  // rulebook's.
  const std::string odd = R"({"hooks": {"PreToolUse": [{"matcher": "", "hooks": [
      {"type": "command", "command": "python3 rel/kesh-protocol/scripts/main-guard.py"}]}]}})";
  testing::WriteFile(Hooks(), odd);
  const HookResult r = Guards(Rulebook());
  EXPECT_EQ(r.present, std::vector<std::string>{"PreToolUse main-guard.py"});
  EXPECT_TRUE(r.repointed.empty());
  // Only the script that was found is left out; the other two rows are still added in the same
  // run.
  EXPECT_EQ(r.added,
            (std::vector<std::string>{"PreToolUse edit-reminders.py",
                                      "SessionStart launch-check.py"}));
  // The entry keeps index 0 because the new PreToolUse group is appended behind it.
  EXPECT_EQ(Doc()["hooks"]["PreToolUse"][0]["hooks"][0]["command"],
            "python3 rel/kesh-protocol/scripts/main-guard.py");
}

TEST_F(GuardsTest, ASecondRunWritesNothing) {
  testing::WriteFile(Hooks(), kOwners);
  ASSERT_TRUE(Guards(Rulebook()).changed);
  const std::string once = ReadFile(Hooks());
  // An atomic replace gives the file a new inode even when the bytes are the same, so an equal
  // inode shows that no write took place.
  const ino_t inode = fixture::InodeOf(Hooks());

  const HookResult dry = Guards(Rulebook(), true);
  EXPECT_EQ(dry.would, "would leave " + Hooks() + " as it is (guard hooks already installed)");
  const HookResult r = Guards(Rulebook());
  EXPECT_EQ(r.skipped, "guard hooks already installed");
  EXPECT_EQ(r.present, kLabels);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(r.backup, "");
  EXPECT_EQ(ReadFile(Hooks()), once);
  EXPECT_EQ(fixture::InodeOf(Hooks()), inode);
  // The first run backed up the owner's file under the plain name; another backup in the same
  // second would have to be "-2".
  EXPECT_FALSE(fixture::Exists(Hooks() + ".kesh-backup-20250102T030405Z-2"));
}

TEST_F(GuardsTest, ADryRunSaysWhatItWouldAddAndWritesNothing) {
  testing::WriteFile(Hooks(), kOwners);
  const HookResult r = Guards(Rulebook(), true);
  EXPECT_EQ(r.would, "would add 3 guard hooks to " + Hooks() +
                         ": PreToolUse edit-reminders.py, PreToolUse main-guard.py, "
                         "SessionStart launch-check.py");
  // added is filled in a dry run too, so a caller has to look at changed to learn whether anything
  // was written.
  EXPECT_EQ(r.added, kLabels);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(ReadFile(Hooks()), kOwners);
  // r.backup holds a planned name here, not the path of an existing file.
  EXPECT_FALSE(fixture::Exists(r.backup));
  EXPECT_EQ(LoadMemo(State(), "codex", kMemoOriginal), std::nullopt);
}

TEST_F(GuardsTest, WithoutCodexTheResultIsSkipped) {
  TempDir bare;
  Account account{bare.path(), &clock_};
  // The lookup works without the .codex folder, since it only builds a path; whether the runtime
  // is there is decided by InstallGuards.
  Target t = *CodexTarget(account);
  // The skip reason must be the same in both modes; the dry run repeats it in would.
  for (bool dry : {false, true}) {
    const HookResult r = InstallGuards(t, Rulebook(), State(), dry, clock_);
    EXPECT_EQ(r.skipped, bare.Sub(".codex") +
                             " does not exist — that runtime is not installed on this machine");
    EXPECT_TRUE(r.present.empty());
    EXPECT_FALSE(r.changed);
    if (dry) {
      EXPECT_EQ(r.would, "would skip " + t.path + ": " + r.skipped);
    }
  }
  // Neither run may create the folder, or the next one would take the runtime for installed.
  EXPECT_FALSE(fixture::Exists(bare.Sub(".codex")));
}

TEST_F(GuardsTest, FilesKeshCannotEditSafelyAreLeftUntouched) {
  struct Case {
    std::string content;
    std::string err;
  } cases[] = {
      {"[1, 2]\n", Hooks() + " is not a JSON object Kesh can edit safely: not a JSON object"},
      {R"({"hooks": []})", Hooks() + ": the `hooks` key is not an object: not a JSON object"},
      {R"({"hooks": {"PreToolUse": {"matcher": ""}}})",
       Hooks() + ": hooks.PreToolUse is not an array"},
      {R"({"hooks": {"SessionStart": "x"}})", Hooks() + ": hooks.SessionStart is not an array"},
  };
  // In the last case both PreToolUse rows have been merged in memory before SessionStart turns out
  // to be a string. The result must still list nothing as added, and the file must keep its bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    testing::WriteFile(Hooks(), c.content);
    const HookResult r = Guards(Rulebook());
    EXPECT_EQ(fixture::ErrText(r.err), c.err);
    EXPECT_TRUE(r.added.empty());
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(ReadFile(Hooks()), c.content);
    // The error comes before the commit, so there is not even a backup.
    EXPECT_FALSE(fixture::Exists(Hooks() + ".kesh-backup-20250102T030405Z"));
  }
}

TEST_F(GuardsTest, AnUnreadableFileIsAnError) {
  // Makes a folder at the place of the hooks file, which exists but cannot be read as one.
  ASSERT_TRUE(MkdirAll(Hooks(), 0755).has_value());
  const HookResult r = Guards(Rulebook());
  EXPECT_EQ(fixture::ErrText(r.err), "read " + Hooks() + ": not a regular file");
  EXPECT_FALSE(r.changed);
}

TEST(CodexTarget, NeedsAHomeFolder) {
  // The folder need not exist, because only the path is put together.
  auto t = CodexTarget(Account{"/home/ann", &SystemClock()});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->id, "codex");
  EXPECT_EQ(t->path, "/home/ann/.codex/hooks.json");
  auto none = CodexTarget(Account{"", &SystemClock()});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "cannot find the home folder for Codex's hooks file: $HOME is not defined");
}

TEST(GuardPath, ReadsOnlyAPython3Command) {
  struct Case {
    std::string command;
    std::string path;
    // The relative path is returned as text with absolute false, which is what makes RepointGuard
    // leave such an entry alone. In "python3 /a b" the bare space starts a second word, so the
    // rest is not one path and the result is empty. "python" without the 3 fails on the prefix.
    bool absolute;
  } cases[] = {
      {"python3 /r/kesh-protocol/scripts/main-guard.py", "/r/kesh-protocol/scripts/main-guard.py",
       true},
      {"python3 '/my r/x.py'", "/my r/x.py", true},
      {"python3 rel/x.py", "rel/x.py", false},
      {"python3 ", "", false},
      {"python /r/x.py", "", false},
      {"python3 /a b", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Unquoted u = GuardPath(c.command);
    EXPECT_EQ(u.text, c.path);
    EXPECT_EQ(u.absolute, c.absolute);
  }
}

}  // namespace
}  // namespace kesh::integrate
