/*
 * Checks chart extraction at three levels: the shape readers on inline Markdown, the text helpers
 * on short strings, and Extract on files in a temporary folder. One sample per shape feeds the
 * reader tests, and the file tests reuse the samples as charter or skill bodies, so editing a
 * sample can move expectations in both. Nodes and edges are flattened to strings, which lets one
 * comparison cover order, ids and kinds. The fixture's paths and fake clock fix the source paths
 * and the stamp.
 */
#include "flowchart/extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/utf8.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::flowchart {
namespace {

using testing::WriteFile;

// G3 is named in the last row but has no row in the gate table, so its node keeps the bare id as
// label. The cell "none" yields no gate, while "G2, then G3" yields two, chained in that order.
const char kPhases[] =
    "## Phases\n"
    "\n"
    "| Phase | Who | Runs on | Does | Gates |\n"
    "|---|---|:-:|---|---|\n"
    "| 1 Intake | me | claude | Reads the **ticket**. | G1 |\n"
    "| 2 Build | me | codex | Writes `code`. | none |\n"
    "| 3 Ship | me | gh | Opens the PR. | G2, then G3 |\n"
    "\n"
    "| # | Gate | Who |\n"
    "|---|---|---|\n"
    "| G1 | Scope approved | owner |\n"
    "| G2 | Review passed | reviewer |\n";

// Two lines look like steps but must not count: number 9 sits in a code fence, and number 5
// follows the next second-level heading, which closes the section. The sub-heading right under
// step 3 leaves that step without text.
const char kSteps[] =
    "# Agent\n"
    "\n"
    "## The flow\n"
    "\n"
    "### **Intake** work\n"
    "**1 · Read the ticket.** Read it `whole`. Then ask.\n"
    "**2 · Plan** Write the plan.\n"
    "\n"
    "**3 · Build**\n"
    "### Review\n"
    "**4 · Check** Run the tests.\n"
    "\n"
    "```\n"
    "**9 · Fenced** not a step\n"
    "```\n"
    "## Notes\n"
    "**5 · Outside** not in the section\n";

const char kHeadings[] =
    "## Phases\n"
    "\n"
    "### Phase 1 · Intake -> **GATE 1**\n"
    "Read the ticket. It is long.\n"
    "\n"
    "```\n"
    "### 2 · Fenced heading\n"
    "```\n"
    "\n"
    "### 3 · Build → **G2, conditionally**\n"
    "Build it.\n"
    "\n"
    "## Approvals\n"
    "**Gate 1** approves the scope.\n"
    "Gate 2 approves the build when tests pass. More.\n";

std::vector<std::string> Ids(const Shape& s) {
  std::vector<std::string> out;
  for (const Node& n : s.nodes) out.push_back(n.ID + ":" + n.Kind);
  return out;
}

// Label and kind are appended without a separator, so a bare "p1>g1" in an expectation also
// asserts that both are empty.
std::vector<std::string> Links(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  for (const Edge& e : edges) out.push_back(e.From + ">" + e.To + e.Label + e.Kind);
  return out;
}

TEST(ExtractShapes, PhasesTable) {
  Shape s = FromTables(kPhases);
  ASSERT_TRUE(s.found);
  // The last row stays the end node although its two gates come after it. The headings reader
  // differs: there a last heading with a gate becomes a step.
  EXPECT_EQ(Ids(s), (std::vector<std::string>{"p1:start", "g1:gate", "p2:step", "p3:end",
                                              "g2:gate", "g3:gate"}));
  EXPECT_EQ(Links(s.edges),
            (std::vector<std::string>{"p1>g1", "g1>p2", "p2>p3", "p3>g2", "g2>g3"}));
  EXPECT_EQ(s.nodes[0].Label, "1 Intake");
  EXPECT_EQ(s.nodes[0].Sub, "runs on: claude");
  EXPECT_EQ(s.nodes[0].Detail, "Reads the **ticket**.");
  EXPECT_EQ(s.nodes[0].More, "");
  EXPECT_EQ(s.nodes[1].Label, "G1 — Scope approved");
  EXPECT_EQ(s.nodes[5].Label, "G3");  // not in the gate table
  EXPECT_EQ(s.nodes[2].Detail, "Writes `code`.");
}

TEST(ExtractShapes, TableCases) {
  const std::string head =
      "| Phase | Who | Runs on | Does | Gates |\n"
      "|---|---|---|---|---|\n";
  const std::string long_cell =
      "Reads **every** file of the change with `git diff` and writes down each finding it has, "
      "one per line, before anything else happens here";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
  };
  // A trailing "| |" leaves row 2 with four cells, so it is dropped; a leading one is discarded,
  // which makes "2 B" the first cell. A tab keeps its place as a cell but reads as blank, so that
  // row goes together with its gate. Surviving rows are not renumbered: with the second gone, the
  // third is still p3. The first phases table decides alone, even when a usable one follows.
  const Case cases[] = {
      {"one row is an end node", head + "| 1 Only | a | b | c | d |\n", {"p1:end"}},
      {"two rows", head + "| 1 A | a | b | c | d |\n| 2 B | a | b | c | d |\n",
       {"p1:start", "p2:end"}},
      {"rows with fewer than five cells are dropped",
       head + "| 1 A | a | b | c | d |\n| 2 B | a | b | c | |\n| 3 C | a | b | c | d |\n",
       {"p1:start", "p3:end"}},
      {"an empty leading cell shifts the row left",
       head + "| 1 A | a | b | c | d |\n| | 2 B | a | b | c | G7 |\n",
       {"p1:start", "p2:end", "g7:gate"}},
      {"a blank first cell skips the row and its gates",
       head + "| 1 A | a | b | c | d |\n|\t| a | b | c | G4 |\n| 3 C | a | b | c | d |\n",
       {"p1:start", "p3:end"}},
      {"only blank first cells", head + "|\t| a | b | c | G4 |\n", {}},
      {"the first phases table is too narrow",
       "| Phase | Does |\n|---|---|\n| 1 A | x |\n\n" + head + "| 1 A | a | b | c | d |\n", {}},
      {"no separator line", "| Phase | Who | Runs on | Does | Gates |\n| 1 A | a | b | c | d |\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shape s = FromTables(c.text);
    EXPECT_EQ(s.found, !c.ids.empty());
    EXPECT_EQ(Ids(s), c.ids);
  }

  Shape s = FromTables(head + "| 1 Long | a | b | " + long_cell + " | d |\n| 2 Short | a | b | " +
                       "Reads **one** file. | d |\n");
  ASSERT_EQ(s.nodes.size(), 2u);
  const Node& n = s.nodes[0];
  // The cell has 135 code points against a limit of 110. Its first 109 end with the space after
  // "before", so the cut falls there and the ellipsis makes 109 in all. Detail keeps the Markdown
  // markers, More drops them.
  EXPECT_EQ(n.Detail,
            "Reads **every** file of the change with `git diff` and writes down each finding it "
            "has, one per line, before…");
  EXPECT_EQ(n.More,
            "Reads every file of the change with git diff and writes down each finding it has, one "
            "per line, before anything else happens here");
  EXPECT_EQ(s.nodes[1].More, "");
}

TEST(ExtractShapes, NumberedSteps) {
  Shape s = FromSteps(kSteps);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(Ids(s), (std::vector<std::string>{"s1:start", "s2:step", "s3:step", "s4:end"}));
  EXPECT_EQ(Links(s.edges), (std::vector<std::string>{"s1>s2", "s2>s3", "s3>s4"}));
  EXPECT_EQ(s.nodes[0].Label, "1 · Read the ticket");
  EXPECT_EQ(s.nodes[0].Stage, "intake work");
  // Detail is the first sentence, so the paragraph's second one survives in More; step 2 has a
  // single sentence and gets no More.
  EXPECT_EQ(s.nodes[0].Detail, "Read it whole.");
  EXPECT_EQ(s.nodes[0].More, "Read it whole. Then ask.");
  EXPECT_EQ(s.nodes[1].Stage, "");  // same sub-heading: only the first step carries it
  EXPECT_EQ(s.nodes[1].Detail, "Write the plan.");
  EXPECT_EQ(s.nodes[1].More, "");
  EXPECT_EQ(s.nodes[2].Detail, "");  // a heading right below the bold line
  EXPECT_EQ(s.nodes[3].Stage, "review");
  // The headings way finds nothing here; the steps are too few without the fenced one.
  EXPECT_FALSE(FromHeadings(kSteps).found);
  EXPECT_FALSE(FromSteps("## The flow\n**1 · A** a\n**2 · B** b\n```\n**3 · C** c\n```\n").found);
  // Three steps are enough, so this fails on the heading alone: "flow" inside a longer word opens
  // no section.
  EXPECT_FALSE(FromSteps("## Workflows\n**1 · A** a\n**2 · B** b\n**3 · C** c\n").found);
  EXPECT_TRUE(FromSteps("## How THE TICK runs\n**1 · A** a\n**2 · B** b\n**3 · C** c\n").found);
}

TEST(ExtractShapes, PhaseHeadings) {
  Shape s = FromHeadings(kHeadings);
  ASSERT_TRUE(s.found);
  // The fenced heading counts; the conditional gate on the last heading ends the chart.
  EXPECT_EQ(Ids(s),
            (std::vector<std::string>{"h1:start", "g1:gate", "h2:step", "h3:step", "g2:gate"}));
  EXPECT_EQ(Links(s.edges), (std::vector<std::string>{"h1>g1", "g1>h2", "h2>h3", "h3>g2"}));
  EXPECT_EQ(s.nodes[0].Label, "1 · Intake");
  EXPECT_EQ(s.nodes[0].Detail, "Read the ticket.");
  EXPECT_EQ(s.nodes[0].More, "Read the ticket. It is long.");
  EXPECT_EQ(s.nodes[1].Label, "GATE 1");
  EXPECT_EQ(s.nodes[1].LabelSuffix, "");
  EXPECT_EQ(s.nodes[1].Detail, "approves the scope.");
  EXPECT_EQ(s.nodes[2].Label, "2 · Fenced heading");
  EXPECT_EQ(s.nodes[3].Label, "3 · Build");
  EXPECT_EQ(s.nodes[4].Label, "G2");
  // The comma splits "G2, conditionally" into label and suffix. The detail comes from the line on
  // "Gate 2", so both spellings name the same gate, and it stops after one sentence.
  EXPECT_EQ(s.nodes[4].LabelSuffix, "conditionally");
  EXPECT_EQ(s.nodes[4].Detail, "approves the build when tests pass.");
  // Without the gate mark the last heading is the end.
  Shape plain = FromHeadings("## Steps\n### 1 · A\n### 2 · B\n### 3 · C\n");
  EXPECT_EQ(Ids(plain), (std::vector<std::string>{"h1:start", "h2:step", "h3:end"}));
  EXPECT_FALSE(FromHeadings("## Steps\n### 1 · A\n### 2 · B\n").found);
}

TEST(ExtractText, Helpers) {
  EXPECT_EQ(StripMD("**a** `b` *c*"), "a b *c*");
  EXPECT_EQ(FirstParagraph("\n\n  one\n two  \n\nthree"), "one two");
  EXPECT_EQ(FirstParagraph("one\n# heading\nthree"), "one");
  EXPECT_EQ(FirstParagraph("\n```\none\n"), "");
  // A sentence ends at a period followed by a space. A period at the very start does not end one,
  // and "break.Here" holds no break.
  EXPECT_EQ(FirstSentence("  `a`. b. c"), "a.");
  EXPECT_EQ(FirstSentence(". Starts with a dot. Then"), ". Starts with a dot.");
  EXPECT_EQ(FirstSentence("No break.Here"), "No break.Here");
  EXPECT_EQ(OneLine(" a \n\t b  "), "a b");

  struct Case {
    std::string text;
    int n;
    std::string want;
  };
  // Clip keeps n-1 code points, then backs up to the last space if its index is above n/2. For
  // "abcdef ghijkl" and 10 it keeps "abcdef gh", finds the space at 6, above 5, and returns
  // "abcdef…".
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"abcdefghijkl", 10, "abcdefghi…"},            // no space: cut at n-1
      {"abc defghijkl", 10, "abc defgh…"},           // a space at 3 is not above n/2
      {"abcdef ghijkl", 10, "abcdef…"},              // the space itself is dropped
      {"ééééééé éééé", 10, "ééééééé…"},            // code points, not bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = Clip(c.text, c.n);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(RuneCount(got), static_cast<size_t>(c.n));
  }

  EXPECT_EQ(MoreFor("Read it.", "Read it. Then more."), "Read it. Then more.");
  EXPECT_EQ(MoreFor("Read **it**.", "Read `it`."), "");
  EXPECT_EQ(MoreFor("Read…", "Read"), "Read");  // a clipped detail always has its more
}

// Sets up paths but writes no charter, because the first half of Reasons needs the file to be
// absent. The charter sits under .claude/agents so that the folder holding .claude is the root for
// source paths and skill mentions.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = dir_.Sub("repo");
    charter_ = repo_ + "/.claude/agents/rev.md";
  }
  testing::TempDir dir_;
  std::string repo_, charter_;
  testing::FakeClock clock_;
};

// The charter carries numbered steps of its own, yet the skill it loads comes first. The skill
// that does not exist is passed over without an error, and the charter is still listed as the
// second source.
TEST_F(ExtractTest, ASkillWithAPhasesTableWins) {
  WriteFile(charter_,
            "---\nname: rev\ndescription: Reviews every change. It is careful.\n---\n"
            "Load .claude/skills/missing/SKILL.md and .claude/skills/review/SKILL.md.\n" +
                std::string(kSteps));
  const std::string skill = repo_ + "/.claude/skills/review/SKILL.md";
  WriteFile(skill, "---\nmetadata:\n  version: 2\n---\n" + std::string(kPhases));
  Extraction x = Extract("rev", charter_, clock_);
  ASSERT_TRUE(x.chart.has_value()) << x.reason;
  EXPECT_EQ(x.reason, "");
  const Chart& c = *x.chart;
  EXPECT_EQ(c.Agent, "rev");
  EXPECT_EQ(c.Title, "Reviews every change");
  EXPECT_EQ(c.GeneratedBy, "kesh extractor, from review/SKILL.md");
  EXPECT_EQ(c.GeneratedAt, "2024-01-02T03:04:05Z");
  EXPECT_EQ(c.Format, 2);
  ASSERT_EQ(c.Sources.size(), 2u);
  EXPECT_EQ(c.Sources[0].Path, ".claude/skills/review/SKILL.md");
  EXPECT_EQ(c.Sources[0].Version, "2");
  EXPECT_EQ(c.Sources[1].Path, ".claude/agents/rev.md");
  EXPECT_EQ(c.Nodes.size(), 6u);

  // Deterministic: the same clock gives the same bytes.
  Extraction again = Extract("rev", charter_, clock_);
  ASSERT_TRUE(again.chart.has_value());
  // The second run reads the files again, and comparing the serialized text also covers fields not
  // checked above.
  EXPECT_EQ(*MarshalIndent(*again.chart), *MarshalIndent(c));
}

// The steps come first in the text and still lose, since the shapes are tried in a fixed order.
// The 95-byte description has no period and exceeds the limit of 90, so the agent's name becomes
// the title.
TEST_F(ExtractTest, InOneFileTheTableWinsOverSteps) {
  const std::string long_title(95, 'x');
  WriteFile(charter_, "---\ndescription: " + long_title + "\n---\n" + std::string(kSteps) +
                          std::string(kPhases));
  Extraction x = Extract("rev", charter_, clock_);
  ASSERT_TRUE(x.chart.has_value()) << x.reason;
  EXPECT_EQ(x.chart->Title, "rev");
  EXPECT_EQ(x.chart->GeneratedBy, "kesh extractor, from agents/rev.md");
  ASSERT_EQ(x.chart->Sources.size(), 1u);
  EXPECT_EQ(x.chart->Sources[0].Path, ".claude/agents/rev.md");
  EXPECT_EQ(x.chart->Nodes[0].ID, "p1");
}

TEST_F(ExtractTest, Reasons) {
  Extraction missing = Extract("rev", charter_, clock_);
  EXPECT_FALSE(missing.chart.has_value());
  EXPECT_EQ(missing.reason, "the charter could not be read: open " + charter_ +
                                ": no such file or directory");

  WriteFile(charter_, "---\nname: rev\n---\nJust prose.\n");
  Extraction none = Extract("rev", charter_, clock_);
  EXPECT_FALSE(none.chart.has_value());
  EXPECT_EQ(none.reason,
            "no phases table or numbered steps in the charter or the skills it loads — nothing to "
            "extract without guessing");
}

// No .claude folder stands above this path, so the source is given relative to the file's own
// folder, as "agent.md". Without a description the title falls back to the agent's name.
TEST_F(ExtractTest, ACharterOutsideAClaudeFolderIsItsOwnRoot) {
  const std::string loose = dir_.Sub("loose/agent.md");
  WriteFile(loose, std::string(kHeadings));
  Extraction x = Extract("loose", loose, clock_);
  ASSERT_TRUE(x.chart.has_value()) << x.reason;
  EXPECT_EQ(x.chart->Title, "loose");
  ASSERT_EQ(x.chart->Sources.size(), 1u);
  EXPECT_EQ(x.chart->Sources[0].Path, "agent.md");
}

}  // namespace
}  // namespace kesh::flowchart
