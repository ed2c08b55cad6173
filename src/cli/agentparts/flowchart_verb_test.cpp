// `kesh flowchart put` and `show` through the real binary, in a real
// checkout under a temp HOME.

#include "cli/agentparts/flowchart_verb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/line_chart.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace flowchart_verb_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;
using charttest::LineChart;

// Each test gets a fresh home with a repository that declares Ostra with a capital while most
// commands type ostra, so a mix-up between the typed and the declared spelling shows in paths and
// messages.
class FlowchartVerb : public ::testing::Test {
 protected:
  FlowchartVerb() {
    kesh::testing::InitRepo(repo);
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"Ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
    // The charter mentions the review skill, and that skill has a reference file beside it:
    // together they are the three sources the stamp lists.
    WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: Ostra\n---\nFollow .claude/skills/review/SKILL.md.\n");
    WriteFile(repo + "/.claude/skills/review/SKILL.md", "---\nname: review\n---\nRead the diff.\n");
    WriteFile(repo + "/.claude/skills/review/references/checklist.md", "- tests\n");
    // Kesh runs from this subfolder, so the declarations have to be found by walking up from the
    // working folder.
    std::filesystem::create_directories(repo + "/sub");
  }
  ProgramResult Kesh(std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), {"/usr/bin/env", "-C", repo + "/sub", KESH_BINARY, "flowchart"});
    return kesh::testing::RunProgram(args, h.Env({"KESH_TEST_PROGRAM=1"}), in);
  }
  // Only standard output is returned, so a test that needs the exit code calls Kesh itself.
  std::string Put(const std::string& chart, const std::string& agent = "ostra") {
    WriteFile(file, chart);
    return Kesh({"put", agent, "--file", file}).out;
  }
  // h comes first because the paths below are built from its home while the members are
  // initialised in order.
  Home h;
  const std::string repo = h.home() + "/repo";
  const std::string file = h.home() + "/chart.json";
  const std::string dest = repo + "/.kesh/agents/Ostra/flowchart.json";
};

TEST_F(FlowchartVerb, UsageFaultsExitTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // its beginning
  } cases[] = {
      {{"put"}, "kesh flowchart put: missing the agent's name and --file\nRun \"kesh flowchart put --help\" for the usage.\n"},
      {{"Put", "ostra"}, "kesh flowchart: unknown subcommand \"Put\"\n\nkesh flowchart — "},
      {{"put", "ostra"}, "kesh flowchart put: missing --file <chart.json>\nRun \"kesh flowchart put --help\" for the usage.\n"},
      {{"put", "ostra", "--file"},
       "kesh flowchart put: flag needs an argument: --file\nRun \"kesh flowchart put --help\" for the usage.\n"},
  };
  // The cases are a missing name, a subcommand in the wrong case, no --file at all and a --file
  // without its value; the last two have to give different messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(kesh::Join(std::span<const std::string>(c.args), " "));
    const ProgramResult r = Kesh(c.args);
    EXPECT_EQ(r.exit_code, 2);
    // Usage faults leave standard output empty, so a script that reads it does not take the fault
    // for a result.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Bare, the verb that groups the others shows its usage.
  EXPECT_TRUE(Kesh({}).out.ends_with("        naming its limit and, when there is one, its node or edge — fix them and put\n"
                                    "        it again.\n"));
  // Checked after every faulty call, so none of them may have made the chart folder.
  EXPECT_FALSE(std::filesystem::exists(repo + "/.kesh/agents"));
}

TEST_F(FlowchartVerb, PutStampsAndWritesWithTheDeclaredSpellingAndShowPrintsIt) {
  // The chart claims format 1 and a time in 1999, both of which put has to overwrite, and spells
  // the agent in a third way, OSTRA.
  WriteFile(file, LineChart("OSTRA", R"(,"format":1,"generated_at":"1999-01-01T00:00:00Z")"));
  // The last --file with a value wins.
  const ProgramResult r = Kesh({"put", "ostra", "--file", "nowhere.json", "--file", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "wrote .kesh/agents/Ostra/flowchart.json — 8 nodes, 7 edges, 3 source(s) fingerprinted. Commit it with "
            "your work; the app shows it as declared by Ostra.\n");
  const std::string text = ReadFile(dest);
  auto doc = json::Document::Parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->root().Get("agent").String(), "Ostra");
  // The chart brought no generated_by, so put built one from the declared name and the kind of
  // home.
  EXPECT_EQ(doc->root().Get("generated_by").String(), "Ostra (declared)");
  EXPECT_EQ(doc->root().Get("format").Int(), 2);
  EXPECT_NE(doc->root().Get("generated_at").String(), "1999-01-01T00:00:00Z");
  json::Value sources = doc->root().Get("sources");
  // The order is fixed: the charter, then the skill it mentions, then that skill's reference file.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.At(0).Get("path").String(), ".claude/agents/ostra.md");
  EXPECT_EQ(sources.At(2).Get("path").String(), ".claude/skills/review/references/checklist.md");
  // A SHA-256 in hexadecimal is 64 digits long; an empty one would mean that the source was not
  // read.
  EXPECT_EQ(sources.At(1).Get("sha256").String().value_or("").size(), 64u);
  EXPECT_TRUE(text.ends_with("}\n")) << text;

  // The agent's name in any case; a word past it is refused, not dropped.
  const ProgramResult show = Kesh({"show", "OSTRA"});
  EXPECT_EQ(show.exit_code, 0) << show.err;
  // show strips the file's last newline and prints one again, so its output equals the file byte
  // for byte.
  EXPECT_EQ(show.out, text);
  EXPECT_EQ(Kesh({"show", "OSTRA", "ignored"}).exit_code, 2);
  // With a second newline at the end of the file, show must still print just one.
  WriteFile(dest, text + "\n");
  EXPECT_EQ(Kesh({"show", "ostra"}).out, text);

  // A chart that says it is another agent's is refused; the chart stays.
  WriteFile(file, LineChart("fenlow"));
  const ProgramResult other = Kesh({"put", "ostra", "--file", file});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, "the chart says agent \"fenlow\" but you are putting it for \"Ostra\" — one of them is wrong\n");
  // The extra newline added above is still there, so the refused put did not rewrite the file even
  // with equal content.
  EXPECT_EQ(ReadFile(dest), text + "\n");

  // A chart of its own generated_by keeps it.
  WriteFile(file, LineChart("", R"(,"generated_by":"the owner")"));
  EXPECT_EQ(Kesh({"put", "ostra", "--file", file}).exit_code, 0);
  EXPECT_NE(ReadFile(dest).find(R"("generated_by": "the owner")"), std::string::npos) << ReadFile(dest);
}

TEST_F(FlowchartVerb, RefusalsAreOneSentenceAndWriteNothing) {
  struct Case {
    std::string name;
    std::string chart;
    std::string out;
  } cases[] = {
      {"format as a string", LineChart("ostra", R"(,"format":"2")"),
       file + ": \"format\" must be a whole number — and put writes it itself, so leave it out\n"},
      {"format 2.5", LineChart("ostra", R"(,"format":2.5)"),
       file + ": \"format\" must be a whole number — and put writes it itself, so leave it out\n"},
      {"not JSON", "{nope", file + " is not valid JSON: "},
      {"no start node", R"({"agent":"ostra","title":"t","nodes":[{"id":"e","kind":"end","label":"Done"}]})",
       "refused: the chart has no start node — a flow that begins nowhere reads as a fragment\n"},
  };
  // An old chart is put in place first, so each refusal is tested against a file that it could
  // have damaged.
  WriteFile(dest, "the old chart\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(file, c.chart);
    const ProgramResult r = Kesh({"put", "ostra", "--file", file});
    EXPECT_EQ(r.exit_code, 1);
    // Only the beginning is compared, because the JSON parser's own wording follows "is not valid
    // JSON: ".
    EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
    // A single newline in the output means that the refusal stayed on one line, whatever the
    // parser's message was.
    EXPECT_EQ(kesh::Count(r.out, "\n"), 1u) << r.out;
    EXPECT_EQ(ReadFile(dest), "the old chart\n");
  }
  const ProgramResult missing = Kesh({"put", "ostra", "--file", h.home() + "/none.json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(missing.out.starts_with("cannot read " + h.home() + "/none.json: ")) << missing.out;

  // A charter that mentions a skill that does not exist.
  WriteFile(repo + "/.claude/agents/ostra.md", "Follow .claude/skills/ghost/SKILL.md.\n");
  // The chart itself is valid, so the refusal can only come from the source that the stamp could
  // not read.
  WriteFile(file, LineChart("ostra"));
  const ProgramResult ghost = Kesh({"put", "ostra", "--file", file});
  EXPECT_EQ(ghost.exit_code, 1);
  EXPECT_EQ(ghost.out,
            "refused: the stamp names a source that cannot be read: .claude/skills/ghost/SKILL.md — a chart stamped "
            "on it would read stale on every machine (a charter mention of a skill that does not exist, or a path "
            "typo)\n");
  EXPECT_EQ(ReadFile(dest), "the old chart\n");

  // A declared name that would climb out of .kesh/agents.
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"../evil\"\n[agent.charter]\npath = \"e.md\"\n");
  WriteFile(repo + "/e.md", "evil\n");
  // The chart names no agent, so neither the name check nor the validator stops it and the
  // unusable folder name is what gets reported.
  WriteFile(file, LineChart(""));
  const ProgramResult evil = Kesh({"put", "../evil", "--file", file});
  EXPECT_EQ(evil.exit_code, 1);
  EXPECT_EQ(evil.out, "../evil cannot name a folder under .kesh/agents — nothing was written.\n");
  // From .kesh/agents, "../evil" leads to .kesh/evil, so that is where a chart that climbed out
  // would have landed.
  EXPECT_FALSE(std::filesystem::exists(repo + "/.kesh/evil"));
}

TEST_F(FlowchartVerb, TextsThatWillNotFitAreWarningsAndTheChartIsWritten) {
  // A sub over its budget, a detail of two sentences, an edge label over its
  // budget.
  const std::string three = Put(LineChart("ostra", "", R"(,"sub":")" + std::string(45, 's') + R"(","detail":"One. Two.")",
                                          R"(,"label":")" + std::string(30, 'l') + R"(")"));
  // The sub has 45 characters where 39 are allowed and the edge label 30 where 24 are, yet the
  // message still opens as for a clean put.
  EXPECT_TRUE(three.starts_with("wrote .kesh/agents/Ostra/flowchart.json — 8 nodes, 7 edges, ")) << three;
  const size_t at = three.find("\n3 warning(s) — the chart was written; fix these and put it again:");
  ASSERT_NE(at, std::string::npos) << three;
  // at + 1 skips the newline in front of the count line. The output's last newline leaves an empty
  // piece at the end, hence 1 + 3 + 1 = 5.
  const std::vector<std::string> lines = kesh::Split(three.substr(at + 1), "\n");
  ASSERT_EQ(lines.size(), 5u) << three;  // the count line, three findings, the end
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(lines[i].starts_with("  - ")) << lines[i];
  // The file exists although there were findings: lint results are reported and do not hold back
  // the write.
  EXPECT_TRUE(std::filesystem::exists(dest));
}

TEST_F(FlowchartVerb, ABuiltInsChartThroughItsHereSkillNamesTheBuiltIn) {
  // mirel is not declared in agent.toml; its home in this repository comes from this skill file.
  WriteFile(repo + "/.claude/skills/mirel-here/SKILL.md", "---\nname: mirel-here\n---\nHere.\n");
  // The chart brings its own generated_by, which a declared agent's chart would keep; for a
  // built-in it has to be replaced.
  WriteFile(file, LineChart("mirel", R"(,"generated_by":"someone")"));
  const ProgramResult r = Kesh({"put", "mirel", "--file", file});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("wrote .kesh/agents/mirel/flowchart.json — ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(
      "the app shows it as mirel's chart in this repository, drawn from Kesh's mirel and "
      ".claude/skills/mirel-here/SKILL.md.\n"))
      << r.out;
  auto doc = json::Document::Parse(ReadFile(repo + "/.kesh/agents/mirel/flowchart.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().Get("generated_by").String(), "mirel (built-in + .claude/skills/mirel-here/SKILL.md)");
  json::Value sources = doc->root().Get("sources");
  // A lower bound, so that the test does not depend on how many files the built-in itself is
  // stamped with.
  ASSERT_GE(sources.size(), 2u);
  // The built-in's own files come first, marked by a prefix since they do not lie in this
  // repository; the repository's skill comes last.
  EXPECT_TRUE(HasPrefix(sources.At(0).Get("path").String().value_or(""), "kesh-protocol:"));
  EXPECT_EQ(sources.At(sources.size() - 1).Get("path").String(), ".claude/skills/mirel-here/SKILL.md");
}

TEST_F(FlowchartVerb, NoHomeIsReportedAfterTheChartsForm) {
  // This folder lies beside the repository and not inside it, so walking up from it does not meet
  // the agent.toml that declares Ostra.
  const std::string outside = h.home() + "/elsewhere";
  std::filesystem::create_directories(outside);
  // Kesh always runs inside the repository, so this test needs its own call that starts from the
  // outside folder.
  auto put = [&](const std::string& chart) {
    WriteFile(file, chart);
    return kesh::testing::RunProgram({"/usr/bin/env", "-C", outside, KESH_BINARY, "flowchart", "put", "ghost",
                                      "--file", file},
                                     h.Env());
  };
  // The chart is sound, so what is left to report is the missing home.
  const ProgramResult good = put(LineChart("ghost"));
  EXPECT_EQ(good.exit_code, 1);
  EXPECT_EQ(good.out,
            "no .kesh/agent.toml between here and / declares \"ghost\" — run this from the agent's repository\n");
  // The home is missing here too, but the chart has no nodes and the validator speaks first; with
  // the checks the other way round both calls would give the same sentence.
  const ProgramResult bad = put(R"({"agent":"ghost","title":"t","nodes":[]})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "refused: the chart has no nodes\n");

  // Nothing was put for Ostra in this test, so its home is found but holds no chart, and the
  // sentence uses the declared spelling.
  const ProgramResult show = Kesh({"show", "ostra"});
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_EQ(show.out,
            "no committed chart for Ostra — the app may still show an extracted one; `kesh flowchart put` is how a "
            "declared chart comes to exist\n");
}

}  // namespace
}  // namespace flowchart_verb_test
}  // namespace kesh::cli
