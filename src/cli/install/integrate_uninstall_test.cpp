// The charter half of the uninstall: blocks taken out where the receipt
// says the install wrote, edited ones left unless the owner says yes, the
// receipt reduced to what stays, drawn files named and kept.

#include "cli/install/integrate_uninstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "integrate/guidance.h"
#include "integrate/hook_entries.h"
#include "integrate/notes.h"
#include "testing/captured_file.h"
#include "cli/common/testing/e2e_home.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;
using Captured = ::kesh::testing::CapturedFile;
namespace fs = std::filesystem;

// The first three figures count files by kind and the fourth is the total. With 1 icon in a total
// of 2 the kinds add up to less than the total, so the phrase falls back to "2 files" rather than
// leave one unmentioned; a total of 1 with nothing counted gives the singular "1 file".
TEST(KeptPhrase, CountsTheKindsOrFallsBackToFiles) {
  struct Case {
    int icons, charts, restamped, total;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {2, 1, 0, 3, "2 agent icons and 1 flow chart"},
           {1, 0, 2, 3, "1 agent icon and 2 re-stamped flow charts"},
           {0, 1, 0, 1, "1 flow chart"},
           {1, 0, 0, 2, "2 files"},
           {0, 0, 0, 1, "1 file"},
       }) {
    EXPECT_EQ(KeptPhrase(c.icons, c.charts, c.restamped, c.total), c.want);
  }
}

// Two repositories share one receipt. In repo_, a.md holds the block as written, b.md an edited
// one, and gone.md is in the receipt but never created; other_ holds one clean block that a run
// limited to repo_ must not touch.
class CharterUninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The receipt and the `only` filter work on canonical paths, so the root is resolved before
    // the other paths are built from it. A temporary folder reached through a symlink could
    // otherwise fail to match.
    root_ = onboard::Canonical(tmp_.path());
    repo_ = root_ + "/repo";
    other_ = root_ + "/other";
    state_ = root_ + "/state";
    const std::string body = integrate::CharterBody();
    // Puts a line inside the block, straight after its first line: a body "X\nY\n" becomes "#
    // b\nX\nmy own line\nY\n". The text around the insertion stays as the install writes it.
    edited_ = "# b\n" + body.substr(0, body.find('\n') + 1) + "my own line\n" +
              body.substr(body.find('\n') + 1);
    WriteFile(repo_ + "/.claude/agents/a.md", "# a\n" + body);
    WriteFile(repo_ + "/.claude/agents/b.md", edited_);
    WriteFile(other_ + "/.claude/agents/c.md", "# c\n" + body);
    onboard::Selection sel;
    sel.selected = {{.path = repo_, .by = "flag"}};
    // The other repository comes first, so the checks can show that its entry keeps both its
    // content and its place when the later one is reduced.
    sel.written = {
        {.path = other_, .charters = {".claude/agents/c.md"}, .contract = "v9"},
        {.path = repo_,
         .charters = {".claude/agents/a.md", ".claude/agents/b.md", ".claude/agents/gone.md"},
         .contract = "v9",
         .files = {{.path = "icons/a.svg", .by = "install-icons"},
                   {.path = "icons/b.svg", .by = "install-icons"},
                   {.path = "charts/a.svg", .by = "install-charts"}}},
    };
    // A fatal failure in SetUp keeps the test body from running, so no test works on a receipt
    // that was not saved.
    ASSERT_TRUE(onboard::SaveSelection(state_, sel));
  }
  // Loads the receipt from disk on each call, so a check sees what the uninstall saved. The result
  // is dereferenced at once: call it only where the receipt must be loadable.
  onboard::Selection Saved() { return *onboard::LoadSelection(state_); }

  TempDir tmp_;
  std::string root_, repo_, other_, state_, edited_;
};

// The empty asker stands for a run without a terminal: nobody can say yes, so the edited block
// stays and the run still counts as a success.
TEST_F(CharterUninstall, OneRepositoryWithoutATerminal) {
  Captured out;
  EXPECT_EQ(UninstallOneRepo(state_, repo_, {}, out.file()), 0);
  const std::string a = repo_ + "/.claude/agents/a.md";
  const std::string b = repo_ + "/.claude/agents/b.md";
  // The whole text is compared, which pins the order too: charters as the receipt lists them, then
  // the drawn files. Expected notes go through WrapNote because the temporary path's length moves
  // the line breaks.
  EXPECT_EQ(out.text(),
            "Agent charters in " + repo_ + "\n"
            "  removed the contract from " + a + "\n"
            "  " + integrate::WrapNote("(the file is in your working tree — `git checkout -- " + a +
                                       "` would have done the same)") + "\n"
            "  " + integrate::WrapNote(b + ": the Kesh block was edited by hand, so it was left "
                                       "alone — run `kesh integrate uninstall` in a terminal to "
                                       "see the difference, or remove it yourself.") + "\n"
            "  .claude/agents/gone.md: the file is gone (nothing to remove)\n"
            "  " + integrate::WrapNote("install drew 2 agent icons and 1 flow chart, and they are "
                                       "NOT removed — they are your files, committed or ready to "
                                       "commit. Delete any you do not want:") + "\n"
            "    " + repo_ + "/icons/a.svg\n    " + repo_ + "/icons/b.svg\n    " + repo_ +
                "/charts/a.svg\n"
            "\n");
  EXPECT_EQ(ReadFile(a), "# a\n");
  EXPECT_EQ(ReadFile(b), edited_);
  const onboard::Selection sel = Saved();
  ASSERT_EQ(sel.written.size(), 2u);
  EXPECT_EQ(sel.written[0].path, other_);  // untouched, and still first
  // Only b.md still holds a block. a.md was cleaned and gone.md has nothing left to remove, so
  // both leave the receipt.
  EXPECT_EQ(sel.written[1].charters, (std::vector<std::string>{".claude/agents/b.md"}));
  // The drawn files leave the receipt once they have been named, so a later run does not list them
  // again.
  EXPECT_TRUE(sel.written[1].files.empty());
  // Taking the charters out of one repository does not withdraw its selection; it can still be
  // written in.
  EXPECT_EQ(sel.Writable(), (std::vector<std::string>{repo_}));
  EXPECT_NE(ReadFile(other_ + "/.claude/agents/c.md"), "# c\n");
}

TEST_F(CharterUninstall, TheOwnersAnswerDecidesAnEditedBlock) {
  // The order matters, because both passes share one fixture. "No" leaves b.md and its receipt
  // entry in place for the second pass to ask about; "yes" first would leave nothing to ask.
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    std::vector<std::string> shown;
    Captured out;
    // The asker is a function that returns a function: the inner one gets the text to show, and
    // its return value is the owner's answer.
    EXPECT_EQ(UninstallOneRepo(state_, repo_,
                               [&](const std::string&) -> integrate::CharterAsk {
                                 return [&](const std::string& s) {
                                   shown.push_back(s);
                                   return yes;
                                 };
                               },
                               out.file()),
              0);
    // One question per pass: in the first, a.md is removed without asking because its block is
    // unedited, and in the second only b.md is left.
    EXPECT_EQ(shown.size(), 1u);
    const std::string b = repo_ + "/.claude/agents/b.md";
    if (!yes) {
      EXPECT_NE(out.text().find("  " + b + ": left as you edited it — nothing was removed\n"),
                std::string::npos)
          << out.text();
      EXPECT_EQ(ReadFile(b), edited_);
    } else {
      EXPECT_NE(out.text().find("  removed the contract from " + b + "\n"), std::string::npos)
          << out.text();
      EXPECT_EQ(ReadFile(b), "# b\n");
      // The first pass already cleared the drawn files and the other charters, so removing b.md
      // empties the entry and it is dropped whole.
      EXPECT_EQ(Saved().written.size(), 1u);  // only the other repository's entry
    }
  }
}

TEST_F(CharterUninstall, ARepositoryWithoutAReceipt) {
  // Kept to show that a repository the receipt does not name leaves the file's bytes as they were.
  const std::string before = ReadFile(state_ + "/repos.json");
  e2e::Home h;
  const testing::ProgramResult r =
      testing::RunProgram({KESH_BINARY, "integrate", "uninstall", "--repo", root_ + "/elsewhere"},
                          {"HOME=" + h.home(), "KESH_STATE_DIR=" + state_, "PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Kesh has no receipt for " + root_ + "/elsewhere — it wrote nothing there.\n");
  EXPECT_EQ(ReadFile(state_ + "/repos.json"), before);

  // The same repository through the binary, standard input not a terminal.
  const testing::ProgramResult one =
      testing::RunProgram({KESH_BINARY, "integrate", "uninstall", "--repo=" + repo_},
                          {"HOME=" + h.home(), "KESH_STATE_DIR=" + state_, "PATH=/usr/bin:/bin"});
  // This run joins the path to the flag with "=", the one above passes it as a separate argument.
  // Leaving an edited block alone is not a failure, so the status is 0.
  EXPECT_EQ(one.exit_code, 0) << one.err;
  // Where the note wraps depends on the length of the temporary folder's path.
  EXPECT_NE(integrate::FlatLine(one.out).find("b.md: the Kesh block was edited"), std::string::npos)
      << one.out;
  EXPECT_EQ(ReadFile(repo_ + "/.claude/agents/b.md"), edited_);
}

TEST_F(CharterUninstall, AnUnreadableReceiptStopsWithItsError) {
  // Text that does not parse must stop the run before any charter is opened: the status is 1, out
  // stays empty, the broken file keeps its bytes and a.md keeps its block.
  WriteFile(state_ + "/repos.json", "{not json");
  Captured out;
  EXPECT_EQ(UninstallOneRepo(state_, repo_, {}, out.file()), 1);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(ReadFile(state_ + "/repos.json"), "{not json");
  EXPECT_NE(ReadFile(repo_ + "/.claude/agents/a.md"), "# a\n");
}

// The whole uninstall through the binary: runtimes guarded, a systemctl on
// PATH that answers and logs.
class WholeUninstall : public ::testing::Test {
 protected:
  // The fake logs its arguments and looks at the second one, so `systemctl --user is-active x`
  // exits with 3, systemctl's status for a unit that is not running. Other calls succeed.
  void SetUp() override {
    WriteFile(fakes_.path() + "/systemctl",
              "#!/bin/sh\necho \"$*\" >> \"" + fakes_.path() + "/calls\"\n"
              "case \"$2\" in is-active) exit 3 ;; esac\nexit 0\n");
    // The script needs its execute bit to be run by name from PATH, where its folder stands before
    // the system's.
    fs::permissions(fakes_.path() + "/systemctl", fs::perms::owner_all);
  }
  testing::ProgramResult Uninstall() {
    return testing::RunProgram({KESH_BINARY, "integrate", "uninstall"},
                               {"HOME=" + h_.home(), "KESH_STATE_DIR=" + h_.state(),
                                "PATH=" + fakes_.path() + ":/usr/bin:/bin",
                                "KESH_SKIP_RUNTIMES=1", "KESH_TEST_PROGRAM=1"});
  }
  e2e::Home h_;
  TempDir fakes_;
};

TEST_F(WholeUninstall, PutsTheFilesBackAndASecondRunFindsNothing) {
  const std::string settings = h_.home() + "/.claude/settings.json";
  const std::string owner = "{\n  \"model\": \"opus\"\n}\n";
  WriteFile(settings, owner);
  WriteFile(h_.home() + "/.claude/CLAUDE.md", "# mine\n");
  ASSERT_FALSE(integrate::Install(KESH_BINARY, h_.state(), integrate::Account{h_.home()})[0].err);
  integrate::InstallGuidance(h_.home());
  // Without this check the byte-for-byte comparison at the end would also pass if the install had
  // changed nothing.
  ASSERT_NE(ReadFile(settings), owner);
  const std::string repo = h_.home() + "/repo";
  const std::string charter = repo + "/.claude/agents/a.md";
  WriteFile(charter, "# a\n" + integrate::CharterBody());
  onboard::Selection sel;
  sel.selected = {{.path = repo, .by = "flag"}};
  sel.written = {{.path = repo, .charters = {".claude/agents/a.md"}, .contract = "v9"}};
  ASSERT_TRUE(onboard::SaveSelection(h_.state(), sel));

  const testing::ProgramResult r = Uninstall();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Each piece is searched from the start of the output, so this proves that the sections ran and
  // what they said, not their order.
  for (const std::string& want : std::vector<std::string>{
           "Claude Code\n  " + settings + "\n  removed ",
           "  the file is byte-for-byte what it was before install\n",
           "Kesh tools (MCP)\n  skipped: KESH_SKIP_RUNTIMES is set",
           "Background daemon\n  no autostart entry found\n",
           "  removed the contract from " + charter + "\n",
           "Announce guidance\n  removed the marked block from " + h_.home() + "/.claude/CLAUDE.md\n",
           "Repository selection\n  repository selection forgotten\n\n",
       }) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n---\n" << r.out;
  }
  EXPECT_EQ(ReadFile(settings), owner);
  EXPECT_EQ(ReadFile(h_.home() + "/.claude/CLAUDE.md"), "# mine\n");
  EXPECT_EQ(ReadFile(charter), "# a\n");
  // With no charter left and the selection forgotten, the receipt has nothing to hold and the file
  // itself goes.
  EXPECT_FALSE(fs::exists(h_.state() + "/repos.json"));

  const testing::ProgramResult again = Uninstall();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("  the receipt names no charter — install wrote in no repository\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("  no kesh guidance blocks found\n"), std::string::npos) << again.out;
}

TEST_F(WholeUninstall, EveryFailedLineMakesTheStatusOne) {
  // A charter that cannot be read (a folder where the file was) and a
  // receipt entry left for it.
  const std::string repo = h_.home() + "/repo";
  // Creates a folder named a.md, so reading the charter fails although the path exists; a missing
  // path would count as gone, not as failed.
  fs::create_directories(repo + "/.claude/agents/a.md");
  onboard::Selection sel;
  sel.written = {{.path = repo, .charters = {".claude/agents/a.md"}, .contract = "v9"}};
  ASSERT_TRUE(onboard::SaveSelection(h_.state(), sel));
  const testing::ProgramResult r = Uninstall();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("  " + repo + "/.claude/agents/a.md: FAILED: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  repository selection forgotten; the receipt keeps the charters"),
            std::string::npos)
      << r.out;
  // The entry survives the failure, so a later run still knows which charter to clean. The direct
  // call below relies on it and fails the same way.
  EXPECT_EQ(onboard::LoadSelection(h_.state())->written.size(), 1u);

  Captured out;
  EXPECT_EQ(UninstallOneRepo(h_.state(), repo, {}, out.file()), 1) << out.text();
}

}  // namespace
}  // namespace kesh::cli
