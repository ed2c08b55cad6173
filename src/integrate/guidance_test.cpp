/*
 * Runs the guidance and retired-command functions on real files in a temporary home folder and
 * compares whole file contents, results and messages. Expected contents come from Block, which
 * puts a stamp into GuidanceBody, so the tests follow changes to the habits text without being
 * edited. The fixture creates both runtime folders and holds a fake clock with a fixed start,
 * which tests advance by hand to show that a later install keeps the old time. Result 0 is Claude
 * Code and result 1 is Codex wherever both runtimes report.
 */
#include "integrate/guidance.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "integrate/testing/files.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::integrate {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Spelled out here instead of shared with the code, so a changed marker makes these tests fail.
constexpr char kBegin[] = "<!-- kesh:guidance:begin -->";

// The block as written at t.
std::string Block(const std::string& when) {
  const std::string& body = GuidanceBody();
  // The offset just past the begin marker's line, where the stamp belongs. The argument is
  // inserted as it stands, so a test can pass a word that is no time and replace it afterwards.
  const size_t first = body.find('\n') + 1;
  return body.substr(0, first) + "<!-- kesh:guidance:rev " + GuidanceRevision() + " written " +
         when + " -->\n" + body.substr(first);
}

class GuidanceTest : public ::testing::Test {
 protected:
  // Makes only the folders, because an install skips a runtime whose folder is missing. The
  // instruction files are left for each test to create.
  void SetUp() override {
    ASSERT_TRUE(MkdirAll(home_.Sub(".claude"), 0755).has_value());
    ASSERT_TRUE(MkdirAll(home_.Sub(".codex"), 0755).has_value());
  }
  std::string Claude() const { return home_.Sub(".claude/CLAUDE.md"); }
  std::string Codex() const { return home_.Sub(".codex/AGENTS.md"); }
  std::vector<GuidanceResult> Install() { return InstallGuidance(home_.path(), clock_); }

  TempDir home_;
  // The stamp of a fresh install therefore reads 2025-01-02T03:04:05Z.
  testing::FakeClock clock_{FromCivil(2025, 1, 2, 3, 4, 5)};
};

TEST(GuidanceBlock, HoldsTheHabitsAndEachBuiltInsLineInTableOrder) {
  const std::string& body = GuidanceBody();
  EXPECT_TRUE(HasPrefix(body, std::string(kBegin) + "\n## Kesh — announce your deliverables\n\n"));
  EXPECT_TRUE(HasSuffix(body, "\n<!-- kesh:guidance:end -->\n"));
  // Hashes the body again here, which ties the revision to the text with no stamp line in it.
  EXPECT_EQ(GuidanceRevision(), Sha256Hex(body).substr(0, 12));
  size_t at = 0;
  for (const builtins::Agent& a : builtins::Agents()) {
    const size_t found = body.find("\n" + std::string(a.Teach) + "\n", at);
    ASSERT_NE(found, std::string::npos) << a.Name;
    // Resumes one past the newline that opened the match, not past the one that closed it, because
    // neighbouring lines share a newline. In "\nA\nB\n" the first match is at 0, and "\nB\n" is
    // then found at 2. Searching onward also proves the table order.
    at = found + 1;
  }
  // These phrases are looked up anywhere in the body, so their order is not tested, only that the
  // wording is still there.
  for (std::string_view fixed :
       {"`kesh-protocol:run-protocol`", "*Working with Kesh*", "`announce`",
        "`kesh announce <document|report|pr> <ref> --title \"…\"`", "`--for owner`",
        "`--supersedes <the earlier ref>`", "`kesh step \"<what you are doing now>\"`",
        "`--eta HH:MM`", "\n<kesh-plan>\n", "`Kesh-Part: <key>`", "`Kesh-Part: <key> wip`",
        "`kesh step --done <key>`", "\n1 the change\n2 the tests\n</kesh-plan>\n",
        "`kesh step --plan --for <run id>`", "`kesh step --plan`",
        "`kesh outputs verdict <the path or URL you announced> --approved|--changes --note "
        "\"their words\"`",
        "`verdict`", "`kesh-msg:<id>`", "`kesh reply <id> \"<your answer>\"`", "`reply`",
        "`work`", "`title`", "`summary`"})
    EXPECT_TRUE(Contains(body, fixed)) << fixed;
}

TEST_F(GuidanceTest, AFileGainsTheStampedBlockAtItsEndAndALaterInstallChangesNoByte) {
  // Has no final newline, so the install must add one before its blank line.
  testing::WriteFile(Claude(), "# My rules\nBe brief.");
  // A mode other than the 0644 expected of a new file, so the later check can tell that the
  // rewrite kept it.
  ASSERT_EQ(::chmod(Claude().c_str(), 0600), 0);
  const auto results = Install();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].runtime, "Claude Code");
  EXPECT_EQ(results[0].path, Claude());
  EXPECT_TRUE(results[0].wrote);
  EXPECT_FALSE(results[0].err) << fixture::ErrText(results[0].err);
  const std::string once = "# My rules\nBe brief.\n\n" + Block("2025-01-02T03:04:05Z");
  EXPECT_EQ(ReadFile(Claude()), once);
  EXPECT_EQ(fixture::ModeOf(Claude()), 0600u);
  // A missing AGENTS.md is made, readable by the owner's tools.
  EXPECT_EQ(results[1].runtime, "Codex");
  EXPECT_TRUE(results[1].wrote);
  // A file that did not exist starts directly with the begin marker, with no blank line ahead of
  // it.
  EXPECT_EQ(ReadFile(Codex()), Block("2025-01-02T03:04:05Z"));
  EXPECT_EQ(fixture::ModeOf(Codex()), 0644u);

  // With the clock an hour on, the bytes stay equal only if the first stamp's time is kept.
  clock_.Advance(kHour);
  for (const GuidanceResult& r : Install()) {
    EXPECT_FALSE(r.wrote) << r.path;
    // An empty reason together with wrote false is how an up-to-date file is reported.
    EXPECT_EQ(r.skipped, "");
    EXPECT_FALSE(r.err);
  }
  EXPECT_EQ(ReadFile(Claude()), once);
  // The dry run has to agree with the install that has just left the file alone.
  const auto described = DescribeGuidance(home_.path(), clock_.Now());
  EXPECT_EQ(described[0].would, "would leave " + Claude() + " as it is (already current)");
}

TEST_F(GuidanceTest, AnOldBlockIsRewrittenAndMovedToTheEnd) {
  // The revision does not match this text, which makes no difference to an install: it replaces
  // any closed block without rehashing it.
  const std::string old = std::string(kBegin) +
                          "\n<!-- kesh:guidance:rev 0123456789ab written 2024-05-06T07:08:09Z "
                          "-->\n## Kesh\nold words\n<!-- kesh:guidance:end -->\n";
  // The middle case loses the blank line along with the old block, so "top" and "bottom" become
  // neighbours. In the third, the revision is current and the time is kept but written in UTC:
  // 23:00 at +01:00 becomes 22:00Z. In the last, "soon" is no time, so the clock's time is used
  // although the revision matches.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"older revision at the end", "top\n\n" + old, "top\n\n" + Block("2025-01-02T03:04:05Z")},
      {"in the middle", "top\n\n" + old + "bottom\n",
       "top\nbottom\n\n" + Block("2025-01-02T03:04:05Z")},
      {"current one in the middle keeps its time",
       "top\n" + Block("2024-12-31T23:00:00+01:00") + "bottom",
       "top\nbottom\n\n" + Block("2024-12-31T22:00:00Z")},
      {"a time that does not read", "x\n\n" + ReplaceAll(Block("x"), "written x", "written soon"),
       "x\n\n" + Block("2025-01-02T03:04:05Z")},
  };
  // Each round overwrites the whole file, so no case depends on the one before. Only the Claude
  // Code result is checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(Claude(), c.text);
    EXPECT_TRUE(Install()[0].wrote);
    EXPECT_EQ(ReadFile(Claude()), c.want);
  }
}

TEST_F(GuidanceTest, AStrayBeginMarkerNeverTakesTheOwnersTextWithIt) {
  // A begin marker with no end, followed by text that must survive the install, the second install
  // and the uninstall.
  const std::string text =
      "# Mine\n" + std::string(kBegin) + "\nthe owner's words after a stray marker\n";
  testing::WriteFile(Claude(), text);
  EXPECT_TRUE(Install()[0].wrote);
  // The text already ends its line, so a single newline is enough to make the blank line.
  const std::string once = text + "\n" + Block("2025-01-02T03:04:05Z");
  EXPECT_EQ(ReadFile(Claude()), once);
  clock_.Advance(kHour);
  // The end marker now in the file must pair with the second begin marker. Pairing it with the
  // stray one would drop the owner's words and change the file.
  EXPECT_FALSE(Install()[0].wrote);
  EXPECT_EQ(ReadFile(Claude()), once);

  const auto removed = UninstallGuidance(home_.path());
  // Codex is in the list too, because the installs above also wrote its file.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed[0].wrote);
  EXPECT_EQ(ReadFile(Claude()), text);
  // The stray marker alone is no block to remove: it is left, and said.
  const auto again = UninstallGuidance(home_.path());
  // The Codex file no longer holds a block and drops out of the list, while the stray marker still
  // earns Claude Code a result.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(again[0].wrote);
  EXPECT_EQ(again[0].skipped, Claude() + ": the Kesh block has no end marker, so it was left as it "
                                         "is — remove it yourself, or leave it.");
  EXPECT_EQ(ReadFile(Claude()), text);
}

TEST_F(GuidanceTest, UninstallJoinsTheTextAroundTheBlock) {
  // The first case drops the blank line before the block. The second leaves an empty file in place
  // instead of deleting it. The third has nothing before the block to trim.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"top\n\n" + Block("2025-01-02T03:04:05Z") + "bottom\n", "top\nbottom\n"},
      {Block("2025-01-02T03:04:05Z"), ""},
      {Block("2025-01-02T03:04:05Z") + "after\n", "after\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::WriteFile(Claude(), c.text);
    const auto removed = UninstallGuidance(home_.path());
    // No AGENTS.md was ever written here, so only the Claude Code file can report.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].path, Claude());
    EXPECT_TRUE(removed[0].wrote);
    EXPECT_EQ(ReadFile(Claude()), c.want);
  }
  // The last round left just "after\n", and a file without a marker gives no result at all.
  EXPECT_TRUE(UninstallGuidance(home_.path()).empty());
}

// Only the block and the blank line an install puts before it go: the
// owner's trailing blank lines stay, and a block edited by hand stays whole.
TEST_F(GuidanceTest, UninstallTakesOnlyTheBlockAndLeavesAnEditedOne) {
  // The install adds a fourth newline before its block, and the uninstall has to take back that
  // one alone.
  testing::WriteFile(Claude(), "# mine\n\n\n");
  testing::WriteFile(Codex(), "# codex\n");
  Install();
  std::string edited = ReadFile(Codex());
  // Swaps seven characters for seven inside the markers and leaves the stamp as it was, so only
  // the hash can reveal the edit.
  edited.replace(edited.find("## Kesh"), 7, "## Mine");
  testing::WriteFile(Codex(), edited);
  const auto removed = UninstallGuidance(home_.path());
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_TRUE(removed[0].wrote);
  EXPECT_EQ(ReadFile(Claude()), "# mine\n\n\n");
  EXPECT_FALSE(removed[1].wrote);
  EXPECT_EQ(removed[1].skipped, Codex() + ": the Kesh block was edited by hand, so it was left "
                                          "as it is — remove it yourself, or leave it.");
  EXPECT_EQ(ReadFile(Codex()), edited);
}

TEST_F(GuidanceTest, AMissingCodexFolderSkipsCodexOnly) {
  // A home of its own, since the fixture's SetUp has already made both folders.
  TempDir home;
  ASSERT_TRUE(MkdirAll(home.Sub(".claude"), 0755).has_value());
  const std::string skip =
      home.Sub(".codex") + " does not exist — Codex is not set up on this machine";
  const auto results = InstallGuidance(home.path(), clock_);
  EXPECT_TRUE(results[0].wrote);
  EXPECT_FALSE(results[1].wrote);
  EXPECT_EQ(results[1].skipped, skip);
  // Skipping must not create the folder, or the next run would take Codex for set up.
  EXPECT_FALSE(fixture::Exists(home.Sub(".codex")));

  const auto described = DescribeGuidance(home.path(), clock_.Now());
  EXPECT_EQ(described[1].would, "would skip " + home.Sub(".codex/AGENTS.md") + ": " + skip);
  const auto stamps = GuidanceStamps(home.path());
  EXPECT_TRUE(stamps[0].present);
  // The skipped runtime still has its entry, only without a block.
  EXPECT_FALSE(stamps[1].present);
}

TEST_F(GuidanceTest, DescribeSaysWhatInstallWouldWriteAndChangesNothing) {
  testing::WriteFile(Claude(), "mine\n");
  const auto described = DescribeGuidance(home_.path(), clock_.Now());
  EXPECT_EQ(described[0].would,
            "would write " + Claude() +
                " (a marked block — everything else in the file is untouched)");
  // A missing file counts as an empty document, so the description announces a write.
  EXPECT_EQ(described[1].would,
            "would write " + Codex() +
                " (a marked block — everything else in the file is untouched)");
  EXPECT_EQ(ReadFile(Claude()), "mine\n");
  // The description must not have created the file it spoke of.
  EXPECT_FALSE(fixture::Exists(Codex()));
}

TEST_F(GuidanceTest, AFileThatCannotBeReadIsAnErrorForItsRuntimeOnly) {
  // A folder in the file's place makes the read fail with something other than not found, which an
  // install must report and not treat as an empty file.
  ASSERT_TRUE(MkdirAll(Claude(), 0755).has_value());
  const auto results = Install();
  EXPECT_EQ(fixture::ErrText(results[0].err), "read " + Claude() + ": not a regular file");
  EXPECT_FALSE(results[0].wrote);
  // The error ends the work for one runtime only; the loop goes on to the next.
  EXPECT_TRUE(results[1].wrote);
  // The uninstall passes it over.
  const auto removed = UninstallGuidance(home_.path());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, Codex());
}

TEST_F(GuidanceTest, StampsSayWhenTheGuidanceWasWritten) {
  testing::WriteFile(Claude(), "x\n\n" + Block("2024-03-04T05:06:07Z"));
  // Turns the stamp into one with three proper words but a foreign revision and a time that cannot
  // be parsed.
  testing::WriteFile(Codex(), ReplaceAll(Block("y"), GuidanceRevision() + " written y",
                                         "feedfacecafe written not-a-time"));
  auto stamps = GuidanceStamps(home_.path());
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0].runtime, "Claude Code");
  EXPECT_EQ(stamps[0].path, Claude());
  EXPECT_TRUE(stamps[0].present);
  EXPECT_TRUE(stamps[0].current);
  EXPECT_EQ(stamps[0].rev, GuidanceRevision());
  EXPECT_EQ(stamps[0].written, FromCivil(2024, 3, 4, 5, 6, 7));
  EXPECT_EQ(stamps[1].runtime, "Codex");
  EXPECT_TRUE(stamps[1].present);
  EXPECT_FALSE(stamps[1].current);
  // The revision is kept even though the time beside it was rejected.
  EXPECT_EQ(stamps[1].rev, "feedfacecafe");
  EXPECT_TRUE(IsZero(stamps[1].written));

  // A malformed stamp gives no revision; no marker gives nothing.
  testing::WriteFile(Claude(), std::string(kBegin) + "\n<!-- kesh:guidance:rev abc -->\n");
  testing::WriteFile(Codex(), "no block\n");
  stamps = GuidanceStamps(home_.path());
  EXPECT_TRUE(stamps[0].present);
  EXPECT_EQ(stamps[0].rev, "");
  EXPECT_FALSE(stamps[0].current);
  EXPECT_FALSE(stamps[1].present);
  // The path is filled in even when the file holds no block.
  EXPECT_EQ(stamps[1].path, Codex());
}

TEST(GuidanceHome, WithoutAHomeFolderNothingIsTouched) {
  // Every path is empty, so the folder check fails and each runtime is skipped before a read or a
  // write.
  for (const GuidanceResult& r : InstallGuidance("")) EXPECT_FALSE(r.wrote);
  EXPECT_TRUE(UninstallGuidance("").empty());
  // Reading the empty path counts as not found, which gives the same sentence as a missing file.
  for (const CommandsResult& r : UninstallCommands("")) EXPECT_EQ(r.skipped, "not installed");
}

class RetiredCommandsTest : public GuidanceTest {
 protected:
  std::string ClaudeCommand() const { return home_.Sub(".claude/commands/kesh-mission.md"); }
  std::string CodexPrompt() const { return home_.Sub(".codex/prompts/kesh-mission.md"); }
};

TEST_F(RetiredCommandsTest, WithNoTextOfOursEveryFileIsTheOwners) {
  // No ScopedRetiredTexts is alive here, so no text is known and the file cannot match, whatever
  // it says.
  testing::WriteFile(ClaudeCommand(), "Set up a MISSION for $ARGUMENTS\n");
  const auto results = InstallCommands(home_.path());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].runtime, "Claude Code");
  EXPECT_EQ(results[0].skipped,
            "the file was edited since install, so it is the owner's now and was left alone");
  EXPECT_EQ(results[1].path, CodexPrompt());
  EXPECT_EQ(results[1].skipped, "not installed");
  EXPECT_TRUE(fixture::Exists(ClaudeCommand()));
  const auto described = DescribeCommands(home_.path());
  EXPECT_EQ(described[0].would, "would leave " + ClaudeCommand() +
                                    " alone (edited since install, so it is the owner's now)");
  EXPECT_EQ(described[1].would, "would leave " + CodexPrompt() + " alone (not installed)");
}

TEST_F(RetiredCommandsTest, AnUntouchedFileIsRemovedAndAnEditedOneKept) {
  const std::string claude_text = "Set up a MISSION for $ARGUMENTS.\n1. Ask for a title.\n";
  const std::string codex_text = "Set up a MISSION for $ARGUMENTS.\n5. Offer the /goal line.\n";
  // Lives to the end of the test and then clears the table, so other tests again start with no
  // known text.
  internal::ScopedRetiredTexts texts(claude_text, codex_text);
  testing::WriteFile(ClaudeCommand(), claude_text);
  // One extra blank at the end is enough to count as edited, because the comparison covers every
  // byte.
  testing::WriteFile(CodexPrompt(), codex_text + " ");

  const auto described = DescribeCommands(home_.path());
  EXPECT_EQ(described[0].would, "would remove " + ClaudeCommand() + " — missions are retired");
  // The description comes before the install, so the file must still be there.
  EXPECT_TRUE(fixture::Exists(ClaudeCommand()));

  const auto installed = InstallCommands(home_.path());
  // The file is gone, yet wrote is false: an install gives a removal as a skip with its reason,
  // while the uninstall further down sets wrote.
  EXPECT_FALSE(installed[0].wrote);
  EXPECT_EQ(installed[0].skipped,
            "removed — missions are retired; work is attributed by the session's agent bind, so "
            "there is no mission to set up");
  EXPECT_FALSE(fixture::Exists(ClaudeCommand()));
  EXPECT_EQ(installed[1].skipped,
            "the file was edited since install, so it is the owner's now and was left alone");
  EXPECT_EQ(ReadFile(CodexPrompt()), codex_text + " ");

  // Putting the exact text back makes the same file removable again.
  testing::WriteFile(CodexPrompt(), codex_text);
  const auto removed = UninstallCommands(home_.path());
  // The install above already removed this one.
  EXPECT_EQ(removed[0].skipped, "not installed");
  EXPECT_TRUE(removed[1].wrote);
  EXPECT_FALSE(fixture::Exists(CodexPrompt()));
}

TEST_F(RetiredCommandsTest, AFileThatCannotBeReadIsAnError) {
  // A folder where the command file should be: the read error has to be reported before any
  // comparison with a known text.
  ASSERT_TRUE(MkdirAll(ClaudeCommand(), 0755).has_value());
  const std::string err = "read " + ClaudeCommand() + ": not a regular file";
  EXPECT_EQ(fixture::ErrText(UninstallCommands(home_.path())[0].err), err);
  const auto described = DescribeCommands(home_.path());
  EXPECT_EQ(fixture::ErrText(described[0].err), err);
  // The sentence carries the read error's own text, so it is built from the same string as the
  // check on err.
  EXPECT_EQ(described[0].would,
            "would try to remove " + ClaudeCommand() + ", which cannot be read: " + err);
}

}  // namespace
}  // namespace kesh::integrate
