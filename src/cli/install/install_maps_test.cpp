// The install's agent-maps step in process: real repositories declaring
// agents, the real map generation with a runner answering its three model
// steps from fixtures, and the policy and job files it leaves.

#include "cli/install/install_maps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentmap/folder.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "base/json_record.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace maps_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

using kesh::testing::Drain;

// The three model steps' answers: aliases, relations, the reading.
const std::vector<std::string> kAnswers = {
    R"({"aliases": []})",
    R"({"relations": [{"from": "planner", "to": "builder", "kind": "handoff",
        "label": "plans", "sources": [{"path": "agents/planner.md", "start_line": 3}]}]})",
    R"({"roles": [
  {"id": "plan", "name": "plan", "description": "Plans.",
   "sources": [{"path": "agents/planner.md", "line": 1}]},
  {"id": "build", "name": "build", "description": "Builds.",
   "sources": [{"path": "agents/builder.md", "line": 1}]}],
 "agents": [{"id": "planner", "role": "plan", "sentence": "Plans the work."},
            {"id": "builder", "role": "build", "sentence": "Builds what it is handed."}],
 "spine": {"order": ["plan", "build"]},
 "flows": [{"from": "planner", "to": ["builder"], "tier": "primary", "label": "plans",
            "covers": ["r1"], "sources": [{"path": "agents/planner.md", "line": 3}]}],
 "unresolved": [], "contradictions": []})"};

// Two repositories, A and B, with the same two agents, a fixed runtime and a runner that answers
// from kAnswers. The tests change opts_ before calling Run, then compare the printed text with the
// files under the state folder.
class MapsStep : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    for (const std::string& r : {A(), B()}) {
      WriteFile(r + "/.kesh/agent.toml",
                "[[agent]]\nname = \"planner\"\n[agent.charter]\npath = \"agents/planner.md\"\n"
                "[[agent]]\nname = \"builder\"\n[agent.charter]\npath = \"agents/builder.md\"\n");
      WriteFile(r + "/agents/planner.md", "# Planner\nPlans the work.\nHand every plan to builder.\n");
      WriteFile(r + "/agents/builder.md", "# Builder\nBuilds what it is handed.\n");
    }
    opts_.stateDir = d_.Sub("state");
    opts_.out = out_;
    opts_.mapModel = "sonnet";
    opts_.failed = std::make_shared<FailedSteps>();
    // Fixes the runtime without looking for one on the machine. Exe and How show up in the
    // expected "runtime: /opt/claude (on PATH)" line.
    opts_.iconRuntime = [](std::string_view, std::string_view) {
      runtimechoice::Resolved r;
      r.choice.Name = "claude";
      r.choice.Exe = "/opt/claude";
      r.choice.How = "on PATH";
      return r;
    };
    // Each step's answer by what its prompt asks.
    opts_.mapAuthor = [this](const Context&, const runtimes::Choice&,
                             std::string_view prompt) -> Result<std::string> {
      // Counted so that a test can show that no model step ran at all.
      ++calls_;
      // The answer is chosen by words in the prompt and not by call order, so two repositories, or
      // a repeated step, still get the fitting one. A prompt with neither phrase gets the reading.
      if (prompt.find("OPENING BLOCK") != std::string_view::npos) return kAnswers[0];
      if (prompt.find("EXCERPTS") != std::string_view::npos) return kAnswers[1];
      return kAnswers[2];
    };
  }
  void TearDown() override { std::fclose(out_); }
  std::string A() const { return d_.Sub("a"); }
  std::string B() const { return d_.Sub("b"); }
  // Derives the folder from the repository's ID with the same two calls the step uses, so the
  // tests hold no folder name of their own.
  std::string Folder(const std::string& repo) const {
    return agentmap::DirFor(opts_.stateDir, agentmap::RepoInputFor(repo).ID);
  }
  // Gives nullopt both when the file is absent and when it does not decode as a policy.
  std::optional<agentmap::Policy> PolicyOf(const std::string& repo) const {
    const std::string p = Folder(repo) + "/policy.json";
    if (!std::filesystem::exists(p)) return std::nullopt;
    Result<agentmap::Policy> got = json::Decode<agentmap::Policy>(ReadFile(p));
    if (!got) return std::nullopt;
    return *got;
  }
  // Always passes A before B; the expected lines and the one-sided failure test depend on that
  // order.
  MapsResult Run(std::string* printed) {
    const MapsResult r = InstallAgentMaps({A(), B()}, opts_);
    *printed = Drain(out_);
    return r;
  }
  TempDir d_;
  InstallOpts opts_;
  std::FILE* out_ = nullptr;
  size_t calls_ = 0;
};

// Of the 7 agents, 2 are declared in agent.toml and 5 are built in. The single relation is the
// planner to builder handoff from the second canned answer.
TEST_F(MapsStep, TwoRepositoriesGetTheirPoliciesAndTheirMaps) {
  std::string out;
  const MapsResult r = Run(&out);
  EXPECT_TRUE(r.recorded);
  EXPECT_EQ(r.code, 0);
  EXPECT_GT(calls_, 0u);
  // The two declared agents and the built-ins that join every roster.
  EXPECT_EQ(out, "Agent maps (how each repository's agents work together)\n"
                 "  runtime: /opt/claude (on PATH) as the default account\n"
                 "  " + A() + ": 7 agents, 1 relation\n"
                 "  " + B() + ": 7 agents, 1 relation\n"
                 "  2 written · 0 left for the daemon · 0 could not be written now. Every\n"
                 "        repository here keeps auto-refresh on, so the daemon finishes what this\n"
                 "        step did not.\n");
  for (const std::string& repo : {A(), B()}) {
    SCOPED_TRACE(repo);
    std::optional<agentmap::Policy> p = PolicyOf(repo);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->schema, 2);
    EXPECT_TRUE(p->auto_refresh);
    EXPECT_EQ(p->generated_by, "install");
    EXPECT_EQ(p->runtime, "claude");
    EXPECT_EQ(p->path, repo);
    EXPECT_TRUE(std::filesystem::exists(Folder(repo) + "/map.json"));
    // job.json is still there after a finished map, but it must no longer say that a generation is
    // under way.
    const std::string job = ReadFile(Folder(repo) + "/job.json");
    EXPECT_EQ(job.find("generating"), std::string::npos) << job;
  }
}

TEST_F(MapsStep, PastTheDeadlineOrDrawingLaterEveryRepositoryIsLeftWithItsPolicy) {
  struct Case {
    const char* name;
    bool draw_later;
    std::string line;  // after the path
  };
  for (const Case& c : std::vector<Case>{
           {"deadline", false, ": left for the daemon (this step's 5m0s ran out)\n"},
           {"draw later", true, ": left for the daemon, which maps it in the background\n"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the first case's policies are cleared; otherwise they could
    // satisfy the second case's checks.
    std::filesystem::remove_all(opts_.stateDir);
    Time t = FromUnix(1'700'000'000);
    // The deadline is taken at the first reading; every later one is past it.
    opts_.mapsClock = [&t] {
      const Time now = t;
      t += 6 * kMinute;
      return now;
    };
    // The clock is past the deadline in this case too, but drawLater is tested first, so its line
    // is the one printed.
    opts_.drawLater = c.draw_later;
    calls_ = 0;
    std::string out;
    const MapsResult r = Run(&out);
    EXPECT_TRUE(r.recorded);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(calls_, 0u);
    // Searched as one string, so A's line must be followed directly by B's.
    EXPECT_NE(out.find("  " + A() + c.line + "  " + B() + c.line), std::string::npos) << out;
    EXPECT_NE(out.find("  0 written · 2 left for the daemon · 0 could not be written now."),
              std::string::npos)
        << out;
    for (const std::string& repo : {A(), B()}) {
      std::optional<agentmap::Policy> p = PolicyOf(repo);
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->auto_refresh);
      // Neither way of leaving a repository reaches BeginGeneration, hence a policy without a job.
      EXPECT_FALSE(std::filesystem::exists(Folder(repo) + "/job.json"));
    }
  }
}

TEST_F(MapsStep, APolicyThatCannotBeSavedFailsTheStepAndTheNextIsStillMapped) {
  // A folder where the first repository's policy file goes.
  std::filesystem::create_directories(Folder(A()) + "/policy.json");
  std::string out;
  const MapsResult r = Run(&out);
  // Both hold at once: the code comes from A's failed policy and recorded from B's saved one.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.recorded);
  EXPECT_NE(out.find("  " + A() + ": could not record the map policy: "), std::string::npos) << out;
  EXPECT_NE(out.find("  " + B() + ": 7 agents, 1 relation\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  1 written · 0 left for the daemon · 1 could not be written now."),
            std::string::npos)
      << out;
  ASSERT_EQ(opts_.failed->steps.size(), 1u);
  EXPECT_TRUE(opts_.failed->steps[0].line.starts_with("Agent maps — " + A() + ": could not record"))
      << opts_.failed->steps[0].line;
}

TEST_F(MapsStep, AFailedGenerationIsOneLineAndTheJobSaysSo) {
  // Replaces the fixture's runner with one that fails on every call, so neither repository gets
  // past generation.
  opts_.mapAuthor = [](const Context&, const runtimes::Choice&, std::string_view) -> Result<std::string> {
    return std::unexpected(Error(Code::kUnavailable, "model refused"));
  };
  std::string out;
  const MapsResult r = Run(&out);
  // A refused model is not a failed step: the code stays 0 and the failed list stays empty, though
  // the summary counts both repositories.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(opts_.failed->steps.empty());
  EXPECT_NE(out.find("  0 written · 0 left for the daemon · 2 could not be written now."),
            std::string::npos)
      << out;
  const std::string job = ReadFile(Folder(A()) + "/job.json");
  EXPECT_NE(job.find("model refused"), std::string::npos) << job;
}

TEST_F(MapsStep, NoMapsAndADryRunRecordNothing) {
  opts_.noMaps = true;
  std::string out;
  MapsResult r = Run(&out);
  EXPECT_FALSE(r.recorded);
  EXPECT_NE(out.find("  skipped: --no-maps. No agent map was authored"), std::string::npos) << out;
  EXPECT_FALSE(PolicyOf(A()));
  opts_.noMaps = false;
  opts_.dryRun = true;
  std::rewind(out_);
  r = Run(&out);
  EXPECT_FALSE(r.recorded);
  // calls_ is not reset between the two runs, so zero here covers --no-maps and the dry run
  // together.
  EXPECT_EQ(calls_, 0u);
  EXPECT_NE(out.find("  " + A() + ": would write a map of 7 agents\n    would write " + Folder(A()) +
                     "/map.json\n"),
            std::string::npos)
      << out;
  // Both repositories have a roster, which gives "2 maps", and the sonnet model is named because
  // the picked runtime is claude.
  EXPECT_NE(out.find("  a real run authors 2 maps with claude on sonnet, three model steps each"),
            std::string::npos)
      << out;
  // Checked after both runs, so it shows that neither created the maps folder under the state
  // folder.
  EXPECT_FALSE(std::filesystem::exists(opts_.stateDir + "/agent-maps"));
}

TEST(MapsWords, WholeMinutesAndTheCostSentence) {
  EXPECT_EQ(WholeMinutes(90 * kSecond), "1m30s");
  EXPECT_EQ(WholeMinutes(5 * kMinute), "5 minutes");
  EXPECT_EQ(WholeMinutes(kMinute), "1 minute");
  // With no map to author, the runtime, model and budget do not enter the sentence.
  EXPECT_EQ(MapsDryRunCost("codex", "", 0, kMapsBudget),
            "no repository here declares an agent, so a real run makes no model run. --no-maps "
            "skips this step.");
  // The empty model becomes "its default model", a count of 1 takes the singular "map", and the
  // budget goes through WholeMinutes.
  EXPECT_EQ(MapsDryRunCost("codex", "", 1, kMapsBudget),
            "a real run authors 1 map with codex on its default model, three model steps each, "
            "more when an answer is refused or slow; it starts no new repository after 5 "
            "minutes. --no-maps skips this step.");
}

}  // namespace
}  // namespace maps_test
}  // namespace kesh::cli
