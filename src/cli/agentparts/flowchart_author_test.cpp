// `kesh flowchart author` and the interview's chart step through the real
// binary, answered by the compiled stand-in for claude; and the prompt.

#include "cli/agentparts/flowchart_author.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "flowchart/lint.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/line_chart.h"
#include "runtimes/testing/fake_runtime.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace flowchart_author_test {
namespace {

using e2e::Home;
using kesh::testing::ProgramResult;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// claude's headless answer carrying text.
std::string ClaudeSays(const std::string& text) {
  // The JSON library escapes text, so the quotes and newlines of a chart arrive as one string in
  // result and do not break the envelope.
  return nlohmann::json{{"type", "result"}, {"result", text}, {"is_error", false}, {"session_id", "ses-1"}}.dump();
}

// The line chart with sub spliced into its first step; without start, no
// start node.
std::string Chart(const std::string& agent, const std::string& step = "", bool start = true) {
  // step is raw JSON spliced into an object, so a caller brings the leading comma itself, as in
  // ,"sub":"x"; the empty default adds nothing.
  return charttest::LineChart(agent, "", step, "", start);
}

// Each test gets its own home, a repository declaring ostra, and a fake claude whose numbered
// answers are set before the binary runs. The tests judge a run by its exit code, its output, the
// prompts the fake recorded and the files left on disk.
class FlowchartAuthor : public ::testing::Test {
 protected:
  FlowchartAuthor() : claude(tools.Sub("fake"), "claude") {
    kesh::testing::InitRepo(repo);
    // The charter declared here and the skill its text mentions are the two sources behind "2
    // source(s) fingerprinted" in the tests below.
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
    WriteFile(charter, "---\nname: ostra\n---\nFollow .claude/skills/review/SKILL.md.\n");
    WriteFile(repo + "/.claude/skills/review/SKILL.md", "---\nname: review\n---\nRead the diff.\n");
    // This folder becomes TMPDIR for the binary. It has to exist and start empty, because
    // TempChartsLeft counts any entry in it as a leftover.
    std::filesystem::create_directories(tmp);
  }
  std::vector<std::string> Env() const {
    // KESH_CLAUDE points the binary at the fake, and TMPDIR sends its temporary files to the
    // folder that TempChartsLeft inspects.
    return h.Env({"KESH_CLAUDE=" + claude.path(), "KESH_LIVE_RUNTIMES=1", "TMPDIR=" + tmp});
  }
  ProgramResult Author(std::vector<std::string> extra = {}) {
    // env -C changes into repo before the binary starts, so ostra is looked up from there; the
    // extra words follow the agent's name.
    std::vector<std::string> args = {"/usr/bin/env", "-C", repo, KESH_BINARY, "flowchart", "author", "ostra"};
    args.insert(args.end(), extra.begin(), extra.end());
    return kesh::testing::RunProgram(args, Env());
  }
  // Answers are numbered from 1 in call order, and the count runs on across runs within one test:
  // a second run after two calls is answered by number 3.
  void Says(int n, const std::string& text) { claude.Set("stdout." + std::to_string(n), ClaudeSays(text)); }
  // The prompt of the n-th call (from 1).
  std::string Prompt(size_t n) const {
    const auto calls = claude.Calls();
    // A call that was never made gives an empty string instead of an index past the end, so the
    // test fails on a comparison and does not crash.
    return calls.size() >= n ? calls[n - 1].stdin_data : "";
  }
  bool TempChartsLeft() const { return !std::filesystem::is_empty(tmp); }

  // The order of these members matters, since they are initialised from top to bottom: claude is
  // built inside tools, repo needs h, and charter and dest need repo. The constructor's body runs
  // after them and may use every path.
  Home h;
  kesh::testing::TempDir tools;
  runtimes::testing::FakeRuntime claude;
  const std::string repo = h.home() + "/repo";
  const std::string charter = repo + "/.claude/agents/ostra.md";
  const std::string dest = repo + "/.kesh/agents/ostra/flowchart.json";
  const std::string tmp = h.home() + "/tmp";
};

TEST_F(FlowchartAuthor, TheObjectIsTakenFromProseAndPutWithTheWholeSourceStamped) {
  // A charter of 100,000 bytes goes into the prompt cut to 60,000.
  std::string big = "---\nname: ostra\n---\nFollow .claude/skills/review/SKILL.md.\n";
  // The lines in front survive the resize, so the skill is still mentioned near the start and
  // becomes the second source; the rest is padding.
  big.resize(100000, 'x');
  WriteFile(charter, big);
  ASSERT_EQ(big.size(), 100000u);
  // With prose on both sides the reply as a whole is not JSON, so a written chart shows that the
  // object was cut out of it.
  Says(1, "Here is the chart you asked for:\n" + Chart("ostra") + "\nI hope it helps.");
  const ProgramResult r = Author({"--runtime", "claude"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "asking claude to author ostra's chart from its charter and skills…\n"
            "wrote .kesh/agents/ostra/flowchart.json — 8 nodes, 7 edges, 2 source(s) fingerprinted. Commit it with "
            "your work; the app shows it as declared by ostra.\n");
  // A first chart that is valid and within its budgets ends the run, so there is no second call.
  ASSERT_EQ(claude.Calls().size(), 1u);
  const std::string prompt = Prompt(1);
  EXPECT_TRUE(prompt.starts_with("You are producing a flow chart of the AI agent \"ostra\"")) << prompt.substr(0, 200);
  const std::string head = "\n===== SOURCE .claude/agents/ostra.md =====\n";
  const size_t at = prompt.find(head);
  ASSERT_NE(at, std::string::npos);
  const size_t end = prompt.find("\n\n===== SOURCE .claude/skills/review/SKILL.md =====\n", at);
  ASSERT_NE(end, std::string::npos);
  // What lies between the end of the first heading and the blank line before the next one is the
  // charter as the prompt carries it: 60,000 of its 100,000 bytes.
  EXPECT_EQ(end - at - head.size(), kAuthorSourceBytes);
  EXPECT_TRUE(prompt.ends_with("Read the diff.\n\n\n\nOutput ONLY the JSON object.")) << prompt.substr(prompt.size() - 80);

  auto doc = json::Document::Parse(ReadFile(dest));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().Get("generated_by").String(), "claude (headless) · kesh flowchart author");
  // big is hashed at its full length; a hash of the shortened text in the prompt would not match.
  EXPECT_EQ(doc->root().Get("sources").At(0).Get("sha256").String(), Sha256Hex(big));
  EXPECT_FALSE(TempChartsLeft());
}

TEST_F(FlowchartAuthor, TwoRepliesWithoutAnObjectWriteNothing) {
  Says(1, "I would rather not.");
  Says(2, "Still no chart here.");
  const ProgramResult r = Author();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("\nclaude did not produce a chart: no JSON object in the reply\n")) << r.out;
  ASSERT_EQ(claude.Calls().size(), 2u);
  // The retry repeats the first prompt whole and adds the complaint. Comparing for equality also
  // shows that the unusable reply is not quoted back.
  EXPECT_EQ(Prompt(2), Prompt(1) +
                           "\n\nYour previous output was not a single JSON object (no JSON object in the reply). "
                           "Output ONLY the JSON object, nothing else.");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(TempChartsLeft());
}

TEST_F(FlowchartAuthor, AFirstChartOverItsBudgetsStandsWhenTheRetryIsRefused) {
  // One step breaks two limits: its sub has 45 characters where BudgetSub allows 39, and its
  // detail has two sentences. At 9 characters that detail is far below its length limit of 110, so
  // the finding is about the sentences.
  const std::string first = Chart("ostra", R"(,"sub":")" + std::string(45, 's') + R"(","detail":"One. Two.")");
  Says(1, first);
  // Without a start node the second answer is refused by the validator, which leaves the first
  // chart as the only one written.
  Says(2, Chart("ostra", "", false));
  const ProgramResult r = Author();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\n2 warning(s) — the chart was written"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nthe retry failed: refused: the chart has no start node — a flow that begins nowhere "
                              "reads as a fragment — the first chart stands\n"))
      << r.out;
  ASSERT_EQ(claude.Calls().size(), 2u);
  const std::string second = Prompt(2);
  // The retry after findings quotes the previous chart as it was answered, between the first
  // prompt and the list of findings, so that the runtime can correct it in place.
  EXPECT_TRUE(second.starts_with(Prompt(1) + "\n\nYour previous chart:\n" + first + "\n\n" +
                                 "Your previous chart was written but breaks 2 of its limits:\n  - "))
      << second.substr(Prompt(1).size());
  EXPECT_TRUE(second.ends_with("\nFix exactly those — changing other fields only where a finding says to — and keep "
                               "everything else as it was. Output the corrected JSON object only."));
  // The 45 letters are still in the file, so the refused retry neither replaced the first chart
  // nor shortened its text.
  EXPECT_NE(ReadFile(dest).find(std::string(45, 's')), std::string::npos);
  EXPECT_FALSE(TempChartsLeft());
}

TEST_F(FlowchartAuthor, AChartTheValidatorRefusesIsAskedForOnceMore) {
  // This time nothing has been written when the retry is asked for, so the second answer alone
  // decides the result.
  Says(1, Chart("ostra", "", false));
  Says(2, Chart("ostra"));
  const ProgramResult r = Author();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("— 8 nodes, 7 edges, 2 source(s) fingerprinted. Commit it with your work; the app "
                              "shows it as declared by ostra.\n"))
      << r.out;
  EXPECT_NE(Prompt(2).find("\n\nYour previous chart was refused by the validator: the chart has no start node"),
            std::string::npos);
  EXPECT_NE(Prompt(2).find("\nFix exactly that — "), std::string::npos);

  // A chart for another agent is refused by put without a retry.
  claude.Remove("stdout.1");
  claude.Remove("stdout.2");
  // The first run used up calls 1 and 2, so the next run's opening call takes answer 3.
  Says(3, Chart("fenlow"));
  const ProgramResult other = Author();
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_TRUE(other.out.ends_with("the chart says agent \"fenlow\" but you are putting it for \"ostra\" — one of "
                                  "them is wrong\n"))
      << other.out;
  // Two calls from the first run and one from this run make three; a retry after the wrong agent
  // name would have made four.
  EXPECT_EQ(claude.Calls().size(), 3u);
}

TEST_F(FlowchartAuthor, ASourceThatCannotBeReadIsRefusedBeforeAnyCall) {
  // The charter is rewritten to mention a skill that has no file, while the review skill stays on
  // disk unmentioned.
  WriteFile(charter, "Follow .claude/skills/ghost/SKILL.md.\n");
  const ProgramResult r = Author();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.ends_with("refused: the stamp names a source that cannot be read: .claude/skills/ghost/SKILL.md "
                              "— a chart stamped on it would read stale on every machine (a charter mention of a "
                              "skill that does not exist, or a path typo)\n"))
      << r.out;
  // An empty call list shows that the sources are checked before the runtime is asked, so no
  // answer is spent on a chart that could not be stamped.
  EXPECT_TRUE(claude.Calls().empty());
}

TEST_F(FlowchartAuthor, TheInterviewAuthorsTheNewAgentsFirstChart) {
  // The declarations start out empty, so scout is unknown until this run creates it.
  WriteFile(repo + "/.kesh/agent.toml", "");
  Says(1, Chart("scout"));
  const ProgramResult r = kesh::testing::RunProgram(
      {"/usr/bin/env", "-C", repo, KESH_BINARY, "agent", "new", "scout", "--purpose", "scouts", "--chart", "yes",
       "--icon", "no"},
      Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The expected text stops before the source count, so the test does not depend on how many
  // sources a new agent has.
  EXPECT_NE(r.out.find("claude is writing scout's first flow chart — a minute or two, on your plan…\n"
                       "wrote .kesh/agents/scout/flowchart.json — 8 nodes, 7 edges, "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/scout/flowchart.json"));
}

TEST(AuthorPrompt, StatesEveryBudgetTheLinterChecks) {
  using namespace flowchart;
  const std::string p = authorPrompt("ostra", "\n===== SOURCE a.md =====\ntext\n");
  // The limits are built from the linter's constants, so a prompt that states another number than
  // the linter enforces fails here.
  const std::string wanted[] = {
      "You are producing a flow chart of the AI agent \"ostra\" — ",
      "The contract:\n{\n  \"agent\": \"ostra\",\n  \"title\": \"Ostra — <what this agent is, a few words>\",",
      "1-" + std::to_string(BudgetVerdictWord) + " words",
      "Hard budgets — a longer string is cut off where it is shown, so write inside them:",
      "at most " + std::to_string(BudgetLabel) + " characters; steps are numbered \"1 · Name\"",
      "at most " + std::to_string(BudgetSub) + " characters; stay near " + std::to_string(BudgetSubFan),
      "at most " + std::to_string(BudgetDetail) + " characters; it must summarise",
      "approval sentence, at most " + std::to_string(BudgetGateDetail) + " characters",
      "at most " + std::to_string(BudgetEdgeLabel) + " characters; every edge leaving a gate is labelled",
      "at most " + std::to_string(BudgetNotes) + ", each at most " + std::to_string(BudgetNote) + " characters",
      "at most " + std::to_string(BudgetVerdictWord) + " words; drawn as \"verdict: <verdict>\"",
      "so that line too is at most " + std::to_string(BudgetSub) + " characters",
      "\nRules:\n- " + std::to_string(MinFlowNodes) + " to " + std::to_string(MaxFlowNodes) + " flow nodes",
      "The agent's sources:\n===== SOURCE a.md =====\ntext\n\n\nOutput ONLY the JSON object.",
  };
  for (const std::string& w : wanted) {
    // The trace names the phrase that is missing, since the loop gives every failure the same
    // line.
    SCOPED_TRACE(w);
    EXPECT_NE(p.find(w), std::string::npos);
  }
  // The numbers as the prompt is read today.
  EXPECT_EQ(std::vector<int>({BudgetLabel, BudgetSub, BudgetSubFan, BudgetDetail, BudgetGateDetail, BudgetEdgeLabel,
                              BudgetNotes, BudgetNote, BudgetVerdictWord, MinFlowNodes, MaxFlowNodes}),
            std::vector<int>({48, 39, 27, 110, 180, 24, 3, 160, 3, 8, 20}));
}

}  // namespace
}  // namespace flowchart_author_test
}  // namespace kesh::cli
