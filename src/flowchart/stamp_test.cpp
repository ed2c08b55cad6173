/*
 * Stamps charts from real files in a temporary repository, changes the files or the stamp, and
 * checks the verdict together with its exact phrase. The fixture holds a charter without a
 * version, a skill that names one and a checklist governed by that skill, so both ways of judging
 * a source are covered. The remaining tests take on unreadable sources, the rulebook, older stamps
 * and formats, and the naming functions, which need no fixture.
 */
#include "flowchart/stamp.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/time.h"
#include "charterblock/charterblock.h"
#include "testing/temp_dir.h"

namespace kesh::flowchart {
namespace {

using testing::WriteFile;

// Ends in a line break of its own, which is removed along with the block: the fingerprint expected
// below is that of the charter text with no empty line left in its place.
const std::string kBlock = std::string(charterblock::kBegin) + "\nrules v1\n" +
                           std::string(charterblock::kEnd) + "\n";

// Puts the block between front matter and body. Tests pass another block to change only the part
// that the fingerprint ignores.
std::string Charter(const std::string& body, const std::string& block = kBlock) {
  return "---\nname: rev\n---\n" + block + body;
}

// Version and body can be varied separately, because a change to the body alone must not make a
// chart stale.
std::string Skill(const std::string& version, const std::string& body = "steps\n") {
  return "---\nname: review\nmetadata:\n  version: " + version + "\n---\n" + body;
}

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Sub("repo");
    charter_ = repo_ + "/.claude/agents/rev.md";
    skill_ = repo_ + "/.claude/skills/review/SKILL.md";
    ref_ = repo_ + "/.claude/skills/review/references/checklist.md";
    WriteFile(charter_, Charter("Read the diff.\n"));
    WriteFile(skill_, Skill("1.0"));
    WriteFile(ref_, "check this\n");
  }

  // Reads the files as they are at the time of the call. The tests rely on the order: source 0 is
  // the charter, 1 the skill and 2 the checklist.
  Chart Stamped() {
    Chart c;
    c.Agent = "rev";
    c.Title = "rev";
    c.GeneratedBy = "by hand";
    c.Nodes = {{"a", "start", "A", "", "", "", "", "", "", "more", ""}};
    Stamp(c, repo_, std::vector<std::string>{charter_, skill_, ref_}, now_);
    return c;
  }

  testing::TempDir dir_;
  std::string repo_, charter_, skill_, ref_;
  // Almost a full second past :05, so the expected stamp shows that fractions are cut off;
  // rounding would give :06.
  Time now_ = FromUnix(1767323045, 999999999);  // 2026-01-02T03:04:05.999Z
};

TEST_F(StampTest, StampRecordsNamesFingerprintsAndVersions) {
  Chart c = Stamped();
  EXPECT_EQ(c.GeneratedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(c.Format, 2);
  EXPECT_EQ(c.GeneratedBy, "by hand");
  ASSERT_EQ(c.Sources.size(), 3u);
  EXPECT_EQ(c.Sources[0].Path, ".claude/agents/rev.md");
  EXPECT_EQ(c.Sources[0].SHA256, Sha256Hex("---\nname: rev\n---\nRead the diff.\n"));
  EXPECT_EQ(c.Sources[0].Version, "");
  EXPECT_EQ(c.Sources[1].Path, ".claude/skills/review/SKILL.md");
  EXPECT_EQ(c.Sources[1].Version, "1.0");
  EXPECT_EQ(c.Sources[2].Path, ".claude/skills/review/references/checklist.md");
  EXPECT_EQ(c.Sources[2].Version, "1.0");  // governed by the skill above

  Freshness f = Check(c, repo_);
  EXPECT_FALSE(f.Stale);
  EXPECT_FALSE(f.Legacy);
  EXPECT_EQ(f.Why, "");
}

TEST_F(StampTest, CheckJudgesEachKindOfChange) {
  struct Case {
    const char* name;
    // "charter" selects the charter; any other value selects the skill.
    std::string file, content;
    bool stale;
    std::string why;
  };
  // Differs from the usual block in text and length, yet the verdict must stay current.
  const std::string other_block = std::string(charterblock::kBegin) + "\nrules v2, longer\n" +
                                  std::string(charterblock::kEnd) + "\n";
  const Case cases[] = {
      {"only the contract block changed", "charter", Charter("Read the diff.\n", other_block),
       false, ""},
      {"the block removed", "charter", "---\nname: rev\n---\nRead the diff.\n", false, ""},
      {"the charter's body changed", "charter", Charter("Read every diff.\n"), true,
       ".claude/agents/rev.md changed after this chart was made"},
      {"the skill's text changed, its version did not", "skill", Skill("1.0", "other\n"), false,
       ""},
      {"the skill's version moved", "skill", Skill("1.1"), true,
       ".claude/skills/review/SKILL.md moved from rules version 1.0 to 1.1 after this chart was "
       "made"},
      {"the skill names no version now", "skill", "---\nname: review\n---\nsteps\n", true,
       ".claude/skills/review/SKILL.md no longer names a rules version; this chart was made at "
       "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the original files again before the chart is stamped. Otherwise the change made by
    // the previous case would be part of the new stamp and go unnoticed.
    SetUp();
    Chart chart = Stamped();
    WriteFile(c.file == "charter" ? charter_ : skill_, c.content);
    Freshness f = Check(chart, repo_);
    EXPECT_EQ(f.Stale, c.stale);
    // When the skill's version moves, the checklist it governs is affected as well. The phrase
    // names the skill because it was stamped earlier and the first problem ends the check.
    EXPECT_EQ(f.Why, c.why);
    EXPECT_FALSE(f.OldFormat);
    // These charts have the current format, so being stale always means that a source changed.
    EXPECT_EQ(f.SourceStale(), c.stale);
    StaleVerdict v = StaleIn(chart, Roots{repo_, ""});
    EXPECT_EQ(v.stale, c.stale);
    EXPECT_EQ(v.why, c.why);
  }
}

TEST_F(StampTest, UnreadableSources) {
  Chart c = Stamped();
  // The charter and the skill are untouched and pass, so the check gets as far as the third
  // source.
  ASSERT_EQ(::remove(ref_.c_str()), 0);
  EXPECT_EQ(Check(c, repo_).Why,
            "its source .claude/skills/review/references/checklist.md is no longer readable");

  // A FIFO is neither stamped nor checked by reading it: both answer at once.
  const std::string fifo = repo_ + "/notes.md";
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // read would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Chart f;
  Stamp(f, repo_, std::vector<std::string>{fifo}, now_);
  ASSERT_EQ(f.Sources.size(), 1u);
  EXPECT_EQ(f.Sources[0].Path, "notes.md");
  EXPECT_EQ(f.Sources[0].SHA256, "");
  // The hash of empty text is what a FIFO taken for an empty file would match. The chart must be
  // stale because the source is unreadable, not because a hash differs.
  f.Sources[0].SHA256 = Sha256Hex("");
  EXPECT_EQ(Check(f, repo_).Why, "its source notes.md is no longer readable");

  Chart book;
  book.Sources = {{"kesh-protocol:skills/run-protocol/SKILL.md", "ab", ""}};
  // Only the repository is given, so the prefixed name has nowhere to resolve. The stamped hash
  // plays no part, as the check ends before any file is read.
  Freshness nb = Check(book, repo_);
  EXPECT_TRUE(nb.Stale);
  EXPECT_EQ(nb.Why,
            "its source kesh-protocol:skills/run-protocol/SKILL.md cannot be read: no Kesh "
            "rulebook folder was given to read it under");
}

TEST_F(StampTest, RulebookSources) {
  const std::string book = dir_.Sub("plugin/kesh-protocol");
  const std::string core = book + "/skills/run-protocol/SKILL.md";
  WriteFile(core, Skill("3"));
  Chart c;
  c.Format = 2;
  const Roots roots{repo_, book};
  // The rulebook lies outside the repository here, so each file is below exactly one of the two
  // roots and its name follows from that.
  StampIn(c, roots, std::vector<std::string>{core, charter_}, now_);
  ASSERT_EQ(c.Sources.size(), 2u);
  EXPECT_EQ(c.Sources[0].Path, "kesh-protocol:skills/run-protocol/SKILL.md");
  EXPECT_EQ(c.Sources[0].Version, "3");
  EXPECT_EQ(c.Sources[1].Path, ".claude/agents/rev.md");
  EXPECT_FALSE(CheckIn(c, roots).Stale);
  // Restamp reads with the repository alone and leaves the rulebook entry be.
  Chart before = c;
  // The charter's entry is already up to date, so nothing moves and the answer is false.
  EXPECT_FALSE(Restamp(c, repo_));
  // Comparing the serialized charts covers the fields outside the sources too.
  EXPECT_EQ(*MarshalIndent(c), *MarshalIndent(before));
}

TEST_F(StampTest, LegacyStampsAreCurrentAndRestampBringsThemUp) {
  // Three older kinds of stamp are set up side by side: an absolute path, a skill without a
  // version, and a hash that includes the contract block. The checklist's entry stays as it is.
  Chart c = Stamped();
  const std::string whole_charter = Sha256Hex(Charter("Read the diff.\n"));
  c.Sources[0] = {charter_, c.Sources[0].SHA256, ""};  // absolute path inside the repo
  c.Sources[1].Version = "";  // stamped by fingerprint before versions were recorded
  c.Sources.push_back({".claude/agents/rev.md", whole_charter, ""});  // whole-file hash
  Freshness f = Check(c, repo_);
  // Old conventions alone do not make a chart stale, since the files behind them are unchanged.
  EXPECT_FALSE(f.Stale) << f.Why;
  EXPECT_TRUE(f.Legacy);

  EXPECT_TRUE(Restamp(c, repo_));
  EXPECT_EQ(c.Sources[0].Path, ".claude/agents/rev.md");
  EXPECT_EQ(c.Sources[1].Version, "1.0");
  // The hash of the whole file has been replaced by the fingerprint without the block, so both
  // charter entries now agree.
  EXPECT_EQ(c.Sources[3].SHA256, c.Sources[0].SHA256);
  // Restamping does not redraw the chart, so its time of creation stays.
  EXPECT_EQ(c.GeneratedAt, "2026-01-02T03:04:05Z");
  f = Check(c, repo_);
  EXPECT_FALSE(f.Stale);
  EXPECT_FALSE(f.Legacy);
  // A second run finds nothing left to change.
  EXPECT_FALSE(Restamp(c, repo_));

  // An absolute stamp outside the repository is no legacy: it has no other name.
  const std::string outside = dir_.Sub("elsewhere.md");
  WriteFile(outside, "x\n");
  Chart o;
  // An older format would make a chart with sources stale, so the current one is set to leave the
  // verdict to the source.
  o.Format = 2;
  o.Sources = {{outside, Sha256Hex("x\n"), ""}};
  f = Check(o, repo_);
  EXPECT_FALSE(f.Stale);
  EXPECT_FALSE(f.Legacy);
}

TEST_F(StampTest, OlderFormatAndNoSources) {
  Chart c = Stamped();
  // The files are unchanged, so the check passes all the sources and reaches the format, the only
  // thing wrong.
  c.Format = 1;
  Freshness f = Check(c, repo_);
  EXPECT_TRUE(f.Stale);
  EXPECT_TRUE(f.OldFormat);
  EXPECT_FALSE(f.SourceStale());
  EXPECT_EQ(f.Why, "written in an older chart format");

  Chart bare;
  bare.Format = 1;
  // With no sources there is nothing to be out of date against, and the old format is not held
  // against the chart.
  EXPECT_FALSE(Check(bare, repo_).Stale);
}

TEST(StampNames, SourceName) {
  struct Case {
    Roots roots;
    std::string path, want;
  };
  // A path is returned as given when it is relative, outside the root or the root itself. The last
  // three cases nest one root in the other: the deeper root names the file, whichever of the two
  // it is.
  const Case cases[] = {
      {{"/r", ""}, "/r/a/b.md", "a/b.md"},
      {{"/r", ""}, "a/b.md", "a/b.md"},
      {{"/r", ""}, "/other/b.md", "/other/b.md"},
      {{"/r/a", ""}, "/r/b.md", "/r/b.md"},
      {{"/r", ""}, "/r", "/r"},
      {{"", "/book"}, "/book/skills/x/SKILL.md", "kesh-protocol:skills/x/SKILL.md"},
      {{"/r", "/r/plugins/kesh-protocol"}, "/r/plugins/kesh-protocol/skills/x/SKILL.md",
       "kesh-protocol:skills/x/SKILL.md"},
      {{"/r", "/r/plugins/kesh-protocol"}, "/r/a.md", "a.md"},
      {{"/r/repo", "/r"}, "/r/repo/a.md", "a.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SourceName(c.roots, c.path), c.want);
  }
}

TEST(StampNames, SourcesKey) {
  // With no files the key is the start of the hash of empty text, not an empty string.
  EXPECT_EQ(SourcesKey({}), Sha256Hex("").substr(0, 12));
  testing::TempDir a, b;
  WriteFile(a.Sub("x/SKILL.md"), Skill("2"));
  WriteFile(a.Sub("x/c.md"), "body\n");
  // Folder name and skill text differ from the first tree, but the version is the same, so the key
  // must be too.
  WriteFile(b.Sub("y/SKILL.md"), Skill("2", "different text\n"));
  WriteFile(b.Sub("y/c.md"), "body\n");
  // Covers the three kinds of entry: a skill counted by version, a plain file counted by
  // fingerprint, and a missing file that adds only its name.
  const std::vector<std::string> here{a.Sub("x/SKILL.md"), a.Sub("x/c.md"), a.Sub("gone.md")};
  const std::vector<std::string> there{b.Sub("y/SKILL.md"), b.Sub("y/c.md"), b.Sub("gone.md")};
  const std::string key = SourcesKey(here);
  EXPECT_EQ(key, Sha256Hex("SKILL.md:2\nc.md:" + Sha256Hex("body\n") + "\ngone.md:\n").substr(0, 12));
  EXPECT_EQ(SourcesKey(there), key);  // base names and versions only
  // This file stands beside the skill, not in one of its governed folders, so it has no version
  // and its content decides.
  WriteFile(b.Sub("y/c.md"), "changed\n");
  EXPECT_NE(SourcesKey(there), key);
}

}  // namespace
}  // namespace kesh::flowchart
