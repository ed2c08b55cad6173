/*
 * Runs install, describe, inspect and uninstall against real files in a temporary home folder and
 * compares the results with golden files, byte for byte where the layout matters. The fixture
 * supplies the home, a state folder inside it and a fixed clock, so backup names can be predicted.
 * Most tests follow the same path: write an owner's file, install, perhaps edit the file or move
 * the program, then uninstall and look at the file, the result and the memos together. Only the
 * Claude folder exists at the start; tests that need Codex call AddCodex first.
 */
#include "integrate/hook_entries.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "base/time.h"
#include "integrate/memo.h"
#include "testing/fake_clock.h"
#include "base/path.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::TempDir;

// The events each runtime fires: Claude Code's eight and its failed-call
// event; Codex has no Notification.
const std::vector<std::string> kEvents = {"SessionStart",     "SessionEnd",   "Stop",
                                          "PreToolUse",       "PostToolUse",  "SubagentStop",
                                          "UserPromptSubmit", "Notification", "PostToolUseFailure"};
// In the same order as the first seven of kEvents. The describe test relies on this when it uses
// one text as the whole Codex list and as the start of the Claude list.
const std::vector<std::string> kCodexEvents = {"SessionStart", "SessionEnd",  "Stop",
                                               "PreToolUse",   "PostToolUse", "SubagentStop",
                                               "UserPromptSubmit"};
constexpr char kProgram[] = "/opt/kesh/bin/kesh";

// KESH_INTEGRATE_TESTDATA is a macro that has to be defined by the build and names the folder of
// the golden files.
std::string Testdata(const std::string& name) {
  return ReadFile(path::Join(KESH_INTEGRATE_TESTDATA, name));
}

// Uses lstat, so a dangling symlink still counts as existing.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Settings are written by renaming a new file into place, which changes the inode. An equal inode
// therefore shows that no write took place, which equal bytes alone would not.
ino_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Gives a missing error a printable form, so a comparison with an expected text fails with a
// message instead of reading an empty optional.
std::string ErrText(const std::optional<Error>& err) { return err ? err->text() : "<none>"; }

class HookEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this folder the Claude runtime would count as not installed and be skipped.
    ASSERT_TRUE(MkdirAll(home_.Sub(".claude"), 0755).has_value());
    // The account keeps a pointer to clock_, so both have to live in the fixture.
    account_ = Account{home_.path(), &clock_};
  }

  void AddCodex() { ASSERT_TRUE(MkdirAll(home_.Sub(".codex"), 0755).has_value()); }
  std::string Settings() const { return home_.Sub(".claude/settings.json"); }
  std::string CodexHooks() const { return home_.Sub(".codex/hooks.json"); }
  std::string State() const { return home_.Sub("state"); }
  // The stamp is the start time given to clock_ below; the two have to be changed together.
  std::string FirstBackup(const std::string& file) const {
    return file + ".kesh-backup-20250102T030405Z";
  }

  // The backups of file, sorted by name.
  std::vector<std::string> Backups(const std::string& file) const {
    std::vector<std::string> out;
    const std::string dir = file.substr(0, file.rfind('/'));
    const std::string prefix = file.substr(file.rfind('/') + 1) + ".kesh-backup-";
    // A folder that cannot be opened gives an empty list, the same as a folder without backups.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d))
        if (HasPrefix(e->d_name, prefix)) out.push_back(dir + "/" + e->d_name);
      ::closedir(d);
    }
    // readdir gives no fixed order. After sorting, a plain backup name comes before the same name
    // with `-2` added, because it is a prefix of it.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The wrappers fix the state folder and the account, so a test names only the program, and that
  // only when it matters.
  std::vector<HookResult> Install(std::string_view program = kProgram) {
    return integrate::Install(program, State(), account_);
  }
  std::vector<HookResult> Describe(std::string_view program = kProgram) {
    return integrate::DescribeInstall(program, State(), account_);
  }
  std::vector<HookResult> Uninstall() { return integrate::Uninstall(State(), account_); }
  // Index 0 is Claude and index 1 is Codex throughout these tests; the Targets test further down
  // pins that order.
  HookStatus InspectClaude() { return Inspect(Targets(home_.path())[0]); }

  TempDir home_;
  testing::FakeClock clock_{FromCivil(2025, 1, 2, 3, 4, 5)};
  Account account_;
};

// Starts with the folder present but no settings file. The result has to match the golden file,
// and the side effects are checked as well: file mode, backups and both memos.
TEST_F(HookEntriesTest, InstallIntoAnAbsentFileWritesEveryEvent) {
  auto results = Install();
  ASSERT_EQ(results.size(), 2u);
  const HookResult& claude = results[0];
  EXPECT_EQ(claude.target.id, "claude");
  EXPECT_FALSE(claude.err) << ErrText(claude.err);
  EXPECT_EQ(claude.added, kEvents);
  EXPECT_TRUE(claude.changed);
  // With no old content there is nothing to save, so no backup is named here and none is found on
  // disk below.
  EXPECT_EQ(claude.backup, "");
  EXPECT_EQ(ReadFile(Settings()), Testdata("fresh.installed.json"));
  struct stat st {};
  ASSERT_EQ(::stat(Settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Backups(Settings()).empty());
  // The memo exists and is empty, which is not the same as no memo: it records that there was no
  // content before. Uninstall needs it for the exact restore.
  EXPECT_EQ(LoadMemo(State(), "claude", kMemoOriginal), std::optional<std::string>(""));
  EXPECT_EQ(LoadMemo(State(), "claude", kMemoInstalled),
            std::optional<std::string>(ReadFile(Settings())));

  const HookResult& codex = results[1];
  EXPECT_EQ(codex.target.id, "codex");
  EXPECT_EQ(codex.skipped, home_.Sub(".codex") +
                               " does not exist — that runtime is not installed on this machine");
  EXPECT_FALSE(codex.changed);
  // Skipping a runtime must not create its folder, or the next run would take it for installed.
  EXPECT_FALSE(Exists(home_.Sub(".codex")));

  HookStatus status = InspectClaude();
  EXPECT_TRUE(status.Installed());
  EXPECT_EQ(status.ours.size(), 9u);
  EXPECT_EQ(status.foreign, 0);
  // Entries are listed in file order, which in a fresh file is the order of kEvents, so index 2 is
  // Stop.
  EXPECT_EQ(status.ours[2].command, std::string(kProgram) + " hook Stop --runtime claude_code");
}

// The owner's file already has a hook under PreToolUse, so this covers adding to an existing list
// as well as adding new events.
TEST_F(HookEntriesTest, InstallKeepsTheOwnersMembersAndHooksInPlace) {
  const std::string owner = Testdata("owner.json");
  testing::WriteFile(Settings(), owner);
  auto results = Install();
  const HookResult& claude = results[0];
  EXPECT_FALSE(claude.err) << ErrText(claude.err);
  EXPECT_EQ(claude.added, kEvents);
  EXPECT_EQ(ReadFile(Settings()), Testdata("owner.installed.json"));
  EXPECT_EQ(claude.backup, FirstBackup(Settings()));
  // The backup holds the bytes from before the install, and the original memo has to agree with
  // it.
  EXPECT_EQ(ReadFile(claude.backup), owner);
  EXPECT_EQ(LoadMemo(State(), "claude", kMemoOriginal), std::optional<std::string>(owner));

  HookStatus status = InspectClaude();
  EXPECT_TRUE(status.Installed());
  // The owner's own hook is still found after the install, and counted apart from ours.
  EXPECT_EQ(status.foreign, 1);
}

// Describes first, checks that nothing on disk moved, then installs and compares the two results
// field by field. It catches a dry run that drifts away from the real one.
TEST_F(HookEntriesTest, DescribeSaysExactlyWhatInstallThenDoes) {
  AddCodex();
  const std::string owner = Testdata("owner.json");
  testing::WriteFile(Settings(), owner);

  auto described = Describe();
  const std::string add_codex =
      "SessionStart, SessionEnd, Stop, PreToolUse, PostToolUse, SubagentStop, UserPromptSubmit";
  // Nine events for Claude: the seven shared with Codex and then the last two of kEvents.
  EXPECT_EQ(described[0].would, "would add 9 hooks to " + Settings() + ": " + add_codex +
                                    ", Notification, PostToolUseFailure");
  EXPECT_EQ(described[0].backup, FirstBackup(Settings()));
  EXPECT_EQ(described[1].would, "would add 7 hooks to " + CodexHooks() + ": " + add_codex);
  // Codex has no hooks file yet, so the description promises no backup for it.
  EXPECT_EQ(described[1].backup, "");
  for (const HookResult& r : described) EXPECT_FALSE(r.changed);
  EXPECT_EQ(ReadFile(Settings()), owner);
  EXPECT_FALSE(Exists(CodexHooks()));
  EXPECT_TRUE(Backups(Settings()).empty());
  // A dry run must not leave a record either, since a later uninstall would read it as proof of an
  // install.
  EXPECT_FALSE(Exists(home_.Sub("state/integrate")));

  auto installed = Install();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(installed[i].added, described[i].added);
    // The names can only be equal because the clock stands still between the two calls.
    EXPECT_EQ(installed[i].backup, described[i].backup);
    EXPECT_TRUE(installed[i].changed);
  }

  auto again = Describe();
  EXPECT_EQ(again[0].would, "would leave " + Settings() + " as it is (already installed)");
  EXPECT_EQ(again[0].skipped, "already installed");
}

// The folder is missing here, not just the file, so the sentence is about skipping and not about
// adding.
TEST_F(HookEntriesTest, DescribeOfAMissingRuntimeSaysItWouldSkip) {
  auto described = Describe();
  EXPECT_EQ(described[1].would, "would skip " + CodexHooks() + ": " + home_.Sub(".codex") +
                                    " does not exist — that runtime is not installed on this "
                                    "machine");
}

// Both runtimes are installed beforehand, so the second run has nothing to add or re-point in
// either. Bytes, inode and number of backups are compared, as each would reveal a different kind
// of needless work.
TEST_F(HookEntriesTest, InstallTwiceChangesNothing) {
  AddCodex();
  testing::WriteFile(Settings(), Testdata("owner.json"));
  Install();
  const std::string bytes = ReadFile(Settings());
  const ino_t inode = InodeOf(Settings());
  const size_t backups = Backups(Settings()).size();

  for (const HookResult& r : Install()) {
    SCOPED_TRACE(r.target.id);
    EXPECT_EQ(r.skipped, "already installed");
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.added.empty());
    EXPECT_EQ(r.backup, "");
  }
  EXPECT_EQ(ReadFile(Settings()), bytes);
  EXPECT_EQ(InodeOf(Settings()), inode);
  EXPECT_EQ(Backups(Settings()).size(), backups);
}

// Covers both kinds of exact restore: a file that existed gets its bytes back, and a file the
// install created disappears.
TEST_F(HookEntriesTest, UninstallRightAfterInstallRestoresTheOriginalBytes) {
  AddCodex();
  const std::string owner = Testdata("owner.json");
  testing::WriteFile(Settings(), owner);
  Install();
  const std::string installed = ReadFile(Settings());
  EXPECT_NE(ReadFile(CodexHooks()).find("hook Stop --runtime codex"), std::string::npos);

  auto results = Uninstall();
  const HookResult& claude = results[0];
  EXPECT_FALSE(claude.err) << ErrText(claude.err);
  EXPECT_EQ(claude.restore, "verbatim");
  EXPECT_TRUE(claude.changed);
  EXPECT_EQ(ReadFile(Settings()), owner);
  // The order is that of the installed file and not of kEvents. PreToolUse comes first because the
  // owner's file already had that member, and the other events were added behind it.
  EXPECT_EQ(claude.removed,
            (std::vector<std::string>{"PreToolUse", "SessionStart", "SessionEnd", "Stop",
                                      "PostToolUse", "SubagentStop", "UserPromptSubmit",
                                      "Notification", "PostToolUseFailure"}));
  // Uninstall backs up too, and what it saves is the installed content, not the original.
  EXPECT_EQ(ReadFile(claude.backup), installed);

  // Codex had no file before: the restore removes it.
  const HookResult& codex = results[1];
  EXPECT_EQ(codex.restore, "verbatim");
  EXPECT_EQ(codex.removed, kCodexEvents);
  EXPECT_FALSE(Exists(CodexHooks()));
  // A restore also ends the record, so a later install starts afresh with whatever the file holds
  // then.
  for (const char* id : {"claude", "codex"}) {
    EXPECT_FALSE(LoadMemo(State(), id, kMemoOriginal).has_value()) << id;
    EXPECT_FALSE(LoadMemo(State(), id, kMemoInstalled).has_value()) << id;
  }
}

// One changed word makes the file differ from the installed memo, which rules out the exact
// restore. The golden file has the edited model, so bringing back the original would fail here.
TEST_F(HookEntriesTest, UninstallAfterAnOwnerEditRemovesOnlyOurEntries) {
  testing::WriteFile(Settings(), Testdata("owner.json"));
  Install();
  testing::WriteFile(Settings(),
                     ReplaceAll(ReadFile(Settings()), "\"model\": \"opus\"", "\"model\": \"sonnet\""));

  const HookResult r = Uninstall()[0];
  EXPECT_FALSE(r.err) << ErrText(r.err);
  EXPECT_EQ(r.restore, "structural");
  // All nine entries of ours are counted, while the owner's hook under PreToolUse stays.
  EXPECT_EQ(r.removed.size(), 9u);
  EXPECT_EQ(ReadFile(Settings()), Testdata("owner.uninstalled.json"));
  EXPECT_FALSE(LoadMemo(State(), "claude", kMemoInstalled).has_value());
  // The owner's `hooks` key is still there, which selects this wording over the plain \"nothing to
  // remove\".
  EXPECT_EQ(Uninstall()[0].skipped, "nothing of Kesh's is installed here");
}

// Once someone else changed the file, a later install must not refresh the
// memo: an exact restore would then undo their edit.
TEST_F(HookEntriesTest, AnOwnerEditBetweenInstallsKeepsTheUninstallStructural) {
  // The program files are real ones in a second temporary folder, so that old and new are two
  // distinct binaries on disk.
  TempDir bin;
  testing::WriteFile(bin.Sub("old/kesh"), "old build");
  testing::WriteFile(bin.Sub("new/kesh"), "new build");
  testing::WriteFile(Settings(), Testdata("owner.json"));
  Install(bin.Sub("old/kesh"));
  testing::WriteFile(Settings(),
                     ReplaceAll(ReadFile(Settings()), "\"model\": \"opus\"", "\"model\": \"sonnet\""));
  // The second install does write the file, as all nine entries move to the new path. That makes
  // it the moment at which the memo could wrongly take in the owner's edit.
  ASSERT_EQ(Install(bin.Sub("new/kesh"))[0].repointed.size(), 9u);

  const HookResult r = Uninstall()[0];
  EXPECT_EQ(r.restore, "structural");
  EXPECT_EQ(ReadFile(Settings()), Testdata("owner.uninstalled.json"));
}

// Follows one file through an install, a move of the program, a second name for the same program
// and an exact uninstall.
TEST_F(HookEntriesTest, AMovedProgramIsRepointed) {
  TempDir bin;
  const std::string old_exe = bin.Sub("old/kesh");
  const std::string new_exe = bin.Sub("new/kesh");
  testing::WriteFile(old_exe, "old build");
  testing::WriteFile(new_exe, "new build");
  const std::string owner = Testdata("owner.json");
  testing::WriteFile(Settings(), owner);
  Install(old_exe);

  EXPECT_EQ(Describe(new_exe)[0].would,
            "would re-point 9 hooks in " + Settings() + " from " + old_exe + " to " + new_exe);
  const HookResult r = Install(new_exe)[0];
  EXPECT_FALSE(r.err) << ErrText(r.err);
  // Events that already have an entry of ours are moved in place and not added again, so `added`
  // stays empty.
  EXPECT_TRUE(r.added.empty());
  EXPECT_EQ(r.repointed, kEvents);
  // Nine entries named the same old path, which is reported once.
  EXPECT_EQ(r.repointed_from, std::vector<std::string>{old_exe});
  EXPECT_TRUE(r.changed);

  HookStatus status = InspectClaude();
  EXPECT_TRUE(status.Installed());
  EXPECT_EQ(status.foreign, 1);
  for (const Entry& e : status.ours)
    EXPECT_EQ(e.command, new_exe + " hook " + e.event + " --runtime claude_code");
  const std::string file = ReadFile(Settings());
  // A re-pointed group is rewritten from its names, in sorted order, in the
  // layout around it; the owner's entries keep their bytes.
  EXPECT_NE(file.find("\"command\": \"" + new_exe + " hook Stop --runtime claude_code\",\n"
                      "\t\t\t\t\t\t\"timeout\": 10,\n\t\t\t\t\t\t\"type\": \"command\""),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("{ \"matcher\": \"Bash\", \"hooks\": [ { \"type\": \"command\", \"command\": "
                      "\"/usr/local/bin/audit.sh --tag caf\\u00e9 && echo ok\", \"timeout\": 5 } ] },"),
            std::string::npos);

  // The same program by another name is no move.
  ASSERT_EQ(::symlink(new_exe.c_str(), bin.Sub("link").c_str()), 0);
  // The link resolves to the program already named in the file, so the path in the file is kept.
  EXPECT_EQ(Install(bin.Sub("link"))[0].skipped, "already installed");

  // The memo followed the re-point, so the exact restore still holds.
  EXPECT_EQ(Uninstall()[0].restore, "verbatim");
  EXPECT_EQ(ReadFile(Settings()), owner);
}

// One command has no folder in front of the program, the other has an unquoted blank in its path.
// Both still count as ours, so these events get no second entry, but neither is moved to the new
// program.
TEST_F(HookEntriesTest, EntriesWhosePathCannotBeReadAreInstalledButNeverRepointed) {
  const std::string file = R"({"hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "kesh hook Stop --runtime claude_code"}]}],
    "SessionEnd": [{"hooks": [{"type": "command", "command": "/opt/my kesh hook SessionEnd --runtime claude_code"}]}]
  }})";
  testing::WriteFile(Settings(), file);
  const HookResult r = Install()[0];
  // Seven of the nine events are added; Stop and SessionEnd already have their entries.
  EXPECT_EQ(r.added, (std::vector<std::string>{"SessionStart", "PreToolUse", "PostToolUse",
                                               "SubagentStop", "UserPromptSubmit",
                                               "Notification", "PostToolUseFailure"}));
  EXPECT_TRUE(r.repointed.empty());
  HookStatus status = InspectClaude();
  EXPECT_TRUE(status.Installed());
  // Stop stands before SessionEnd in this file, so it comes first here although kEvents has them
  // the other way round.
  EXPECT_EQ(status.ours[0].command, "kesh hook Stop --runtime claude_code");
  EXPECT_EQ(status.ours[1].command, "/opt/my kesh hook SessionEnd --runtime claude_code");
}

// The path has both a blank and a single quote, so it cannot go into the command unquoted.
TEST_F(HookEntriesTest, AProgramPathWithBlanksOrQuotesIsShellQuoted) {
  const std::string exe = "/opt/My Tools/kesh's";
  Install(exe);
  HookStatus status = InspectClaude();
  ASSERT_EQ(status.ours.size(), kEvents.size());
  // Inside the shell's single quotes, a quote is written by closing them, adding an escaped quote
  // and opening them again. The backslash is doubled only for the C++ string.
  EXPECT_EQ(status.ours[0].command,
            "'/opt/My Tools/kesh'\\''s' hook SessionStart --runtime claude_code");
  // The second install has to recognise the quoted command as its own. Otherwise it would add
  // another entry or report a move.
  EXPECT_EQ(Install(exe)[0].skipped, "already installed");
}

TEST_F(HookEntriesTest, FilesKeshCannotEditSafelyAreReportedAndLeftAlone) {
  AddCodex();
  struct Case {
    std::string content;
    std::string error;  // after the file's path
  };
  // The first two are valid JSON with a wrong shape at `hooks` or below it, so the message names
  // the place. The other three fail as a whole: a trailing comma, a top level that is not an
  // object, and a text that ends too soon.
  const std::vector<Case> cases = {
      {R"({"hooks": []})", ": the `hooks` key is not an object: not a JSON object"},
      {R"({"hooks": {"Stop": {}}})", ": hooks.Stop is not an array"},
      {R"({"a": 1,})",
       " is not a JSON object Kesh can edit safely: invalid character '}' looking for "
       "beginning of object key string"},
      {"[1]", " is not a JSON object Kesh can edit safely: not a JSON object"},
      {R"({"a": 1)", " is not a JSON object Kesh can edit safely: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The Codex file is removed in each round so that its install has work to do. Left in place,
    // the second round would report it as already installed and the last check of the loop would
    // fail.
    testing::WriteFile(Settings(), c.content);
    ::unlink(CodexHooks().c_str());
    auto results = Install();
    EXPECT_EQ(ErrText(results[0].err), Settings() + c.error);
    EXPECT_FALSE(results[0].changed);
    // Matters for the Stop case, where SessionStart and SessionEnd were handled before the failure
    // and must not be reported as added.
    EXPECT_TRUE(results[0].added.empty());
    EXPECT_EQ(ReadFile(Settings()), c.content);
    EXPECT_TRUE(Backups(Settings()).empty());
    // A memo left by a failed install would make a later uninstall believe the file had been
    // written.
    EXPECT_FALSE(LoadMemo(State(), "claude", kMemoOriginal).has_value());
    // One broken file never stops the other target.
    EXPECT_TRUE(results[1].changed);
  }
}

TEST_F(HookEntriesTest, InspectAndUninstallPassTheParserErrorOn) {
  testing::WriteFile(Settings(), R"({"hooks": [1]})");
  // Inspect hands on the bare parser text, whereas the install and uninstall messages put the path
  // in front.
  EXPECT_EQ(ErrText(InspectClaude().err), "not a JSON object");
  const HookResult r = Uninstall()[0];
  EXPECT_FALSE(r.err) << ErrText(r.err);
  // No install ran in this test, so there is no memo and uninstall treats the odd file as a skip
  // and not as an error.
  EXPECT_EQ(r.skipped, Settings() + ": the `hooks` key is not an object, and Kesh never wrote "
                                    "into the file — nothing of Kesh's is there");
  EXPECT_EQ(ReadFile(Settings()), R"({"hooks": [1]})");
}

TEST_F(HookEntriesTest, ASettingsFileThatCannotBeReadIsAnError) {
  // A folder in the file's place cannot be read as a file by any user, while permission bits would
  // not stop a test run as root.
  ASSERT_TRUE(MkdirAll(Settings(), 0755).has_value());
  auto installed = Install();
  EXPECT_NE(ErrText(installed[0].err).find("not a regular file"), std::string::npos)
      << ErrText(installed[0].err);
  EXPECT_FALSE(installed[0].changed);
  // Kesh never wrote into it, so nothing of Kesh's can be there.
  auto removed = Uninstall();
  EXPECT_FALSE(removed[0].err) << ErrText(removed[0].err);
  EXPECT_EQ(removed[0].skipped, Settings() + " cannot be read (read " + Settings() +
                                    ": not a regular file), and Kesh never wrote into it — "
                                    "nothing of Kesh's is there");
  HookStatus status = InspectClaude();
  // Inspect reports an unreadable file in the same way as a missing one.
  EXPECT_FALSE(status.file_found);
  struct stat st {};
  ASSERT_EQ(::stat(Settings().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(HookEntriesTest, UninstallSaysWhyItHadNothingToDo) {
  struct Case {
    std::string content;  // empty: no file
    std::string skipped;
  };
  // The wording depends on how far the search got: no file, a file without a `hooks` key, and a
  // `hooks` key that holds only someone else's command.
  const std::vector<Case> cases = {
      {"", "nothing to remove: " + Settings() + " does not exist"},
      {R"({"model": "opus"})", "nothing to remove"},
      {R"({"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/true"}]}]}})",
       "nothing of Kesh's is installed here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipped);
    ::unlink(Settings().c_str());
    if (!c.content.empty()) testing::WriteFile(Settings(), c.content);
    const HookResult r = Uninstall()[0];
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_FALSE(r.changed);
    EXPECT_FALSE(r.err) << ErrText(r.err);
    // When there was content, it has to come through unchanged; for the first case there is no
    // file to compare.
    if (!c.content.empty()) {
      EXPECT_EQ(ReadFile(Settings()), c.content);
    }
  }
}

// A working Codex file holds the seven events Codex fires; an older one
// with a Notification entry as well is no less installed. Claude Code
// without its failed-call entry misses that one.
TEST_F(HookEntriesTest, EachRuntimeIsCheckedAgainstTheEventsItFires) {
  AddCodex();
  const Target codex = Targets(home_.path())[1];
  // Holds an entry for each of the seven events and none for Notification, which must not be
  // reported as missing for this runtime.
  testing::WriteFile(CodexHooks(), Testdata("codex.seven.json"));
  HookStatus status = Inspect(codex);
  EXPECT_FALSE(status.err) << ErrText(status.err);
  EXPECT_EQ(status.ours.size(), 7u);
  EXPECT_TRUE(status.Missing().empty());
  EXPECT_TRUE(status.Installed());
  EXPECT_EQ(Install()[1].skipped, "already installed");

  testing::WriteFile(CodexHooks(), R"({"hooks": {"Notification": [{"hooks": [
      {"type": "command", "command": "/opt/kesh/bin/kesh hook Notification --runtime codex"}]}]}})");
  // The Notification entry is ours, but it stands for none of the events Codex fires, so all seven
  // are still missing.
  EXPECT_EQ(Inspect(codex).Missing(), kCodexEvents);
  const HookResult added = Install()[1];
  EXPECT_EQ(added.added, kCodexEvents);
  EXPECT_TRUE(Inspect(codex).Installed());

  std::string eight = Testdata("fresh.installed.json");
  // Makes a file with eight events out of the golden one by cutting it just before the comma that
  // leads to the last event. The two braces cut off with it are added back below.
  const size_t cut = eight.find(",\n    \"PostToolUseFailure\"");
  ASSERT_NE(cut, std::string::npos);
  testing::WriteFile(Settings(), eight.substr(0, cut) + "\n  }\n}\n");
  EXPECT_EQ(InspectClaude().Missing(), std::vector<std::string>{"PostToolUseFailure"});
  EXPECT_FALSE(InspectClaude().Installed());
  // Only the gap is filled; the eight entries already there are neither repeated nor moved.
  EXPECT_EQ(Install()[0].added, std::vector<std::string>{"PostToolUseFailure"});
  EXPECT_TRUE(InspectClaude().Installed());
}

TEST_F(HookEntriesTest, GuardEntriesAloneAreNotInstalledAndGoWithUninstall) {
  testing::WriteFile(Settings(), R"({"hooks": {"PreToolUse": [{"matcher": "Edit", "hooks": [
      {"type": "command", "command": "python3 /p/kesh-protocol/scripts/main-guard.py"}]}]}})");
  HookStatus status = InspectClaude();
  EXPECT_TRUE(status.present);
  EXPECT_TRUE(status.file_found);
  EXPECT_FALSE(status.Installed());
  // The guard stands under PreToolUse, yet that event is listed as missing with the others,
  // because a guard is no hook entry.
  EXPECT_EQ(status.Missing(), kEvents);
  ASSERT_EQ(status.ours.size(), 1u);
  EXPECT_TRUE(status.ours[0].guard);
  EXPECT_EQ(status.ours[0].event, "PreToolUse");

  const HookResult r = Uninstall()[0];
  // The file was written by hand, so there is no original on record and the exact restore is out
  // of reach.
  EXPECT_EQ(r.restore, "structural");
  EXPECT_EQ(r.removed, std::vector<std::string>{"PreToolUse"});
  // Without the install's record, what held only Kesh's entry held nothing
  // of the owner's: the event, "hooks" and then the file itself go.
  EXPECT_TRUE(r.removed_file);
  EXPECT_FALSE(std::filesystem::exists(Settings()));
}

// Mixes the cases a removal by name would get wrong: a group shared with the owner and holding an
// extra name, a second member also called Stop, and an event whose value is not a list.
TEST_F(HookEntriesTest, UninstallKeepsTheOwnersEntriesInAGroupItShares) {
  testing::WriteFile(Settings(), R"({"hooks": {
    "Stop": [{"matcher": "x", "extra": 1, "hooks": [
      {"type": "command", "command": "/bin/kesh hook Stop --runtime claude_code"},
      {"type": "command", "command": "/bin/notify"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "/bin/second"}]}],
    "Custom": "not a list"}})");
  const HookResult r = Uninstall()[0];
  EXPECT_EQ(r.restore, "structural");
  // In the first Stop group the kesh entry goes and /bin/notify stays, so neither the group nor
  // the event is empty and both are kept, along with `matcher` and `extra`. The second Stop and
  // Custom lose nothing and are copied through.
  EXPECT_EQ(ReadFile(Settings()),
            // Only the entry goes: the group keeps its other names, and
            // everything keeps its layout.
            R"({"hooks": {
    "Stop": [{"matcher": "x", "extra": 1, "hooks": [
      {"type": "command", "command": "/bin/notify"}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "/bin/second"}]}],
    "Custom": "not a list"}})");
}

// The clock does not advance between the two calls, so both backups ask for the same name.
TEST_F(HookEntriesTest, AnInstallAndAnUninstallWithinOneSecondKeepBothBackups) {
  const std::string owner = Testdata("owner.json");
  testing::WriteFile(Settings(), owner);
  const HookResult installed = Install()[0];
  const std::string written = ReadFile(Settings());
  const HookResult removed = Uninstall()[0];

  EXPECT_EQ(installed.backup, FirstBackup(Settings()));
  // The second backup takes a numbered name instead of overwriting the first, which holds the
  // owner's original.
  EXPECT_EQ(removed.backup, FirstBackup(Settings()) + "-2");
  EXPECT_EQ(Backups(Settings()),
            (std::vector<std::string>{installed.backup, removed.backup}));
  EXPECT_EQ(ReadFile(installed.backup), owner);
  EXPECT_EQ(ReadFile(removed.backup), written);
}

// Pins the order and the paths that the other tests rely on when they pick a target by index.
TEST(Targets, TheTwoRuntimesUnderTheHomeFolder) {
  auto targets = Targets("/home/u");
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].id, "claude");
  EXPECT_EQ(targets[0].label, "Claude Code");
  EXPECT_EQ(targets[0].runtime, "claude_code");
  EXPECT_EQ(targets[0].path, "/home/u/.claude/settings.json");
  EXPECT_EQ(targets[0].dir, "/home/u/.claude");
  EXPECT_EQ(targets[0].note, "");
  EXPECT_EQ(targets[1].id, "codex");
  EXPECT_EQ(targets[1].label, "Codex");
  EXPECT_EQ(targets[1].runtime, "codex");
  EXPECT_EQ(targets[1].path, "/home/u/.codex/hooks.json");
  EXPECT_EQ(targets[1].dir, "/home/u/.codex");
  // The note advises accepting the trust prompt, never switching trust off.
  EXPECT_EQ(targets[1].note,
            "Codex will not run a hook until it is trusted; `codex exec` skips untrusted hooks "
            "silently. Run `codex` once interactively and accept the prompt.");
  EXPECT_EQ(targets[1].note.find("dangerously"), std::string::npos);
}

TEST(Targets, WithoutAHomeFolderEveryOperationSaysSo) {
  testing::FakeClock clock;
  TempDir state;
  // An empty home leaves the targets without a path. Each operation then has to stop with an error
  // before it touches the disk.
  Account nobody{"", &clock};
  for (const HookResult& r : Install(kProgram, state.path(), nobody))
    EXPECT_NE(ErrText(r.err).find("no home folder"), std::string::npos);
  for (const HookResult& r : Uninstall(state.path(), nobody))
    EXPECT_NE(ErrText(r.err).find("no home folder"), std::string::npos);
  // For inspection the error is what sets this case apart from a missing settings file, which
  // gives none.
  for (const HookStatus& s : List(nobody)) EXPECT_TRUE(s.err.has_value());
}

}  // namespace
}  // namespace kesh::integrate
