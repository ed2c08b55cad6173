// The install's drawing loops over a real checkout, with runners the test
// plays and a hook that records every call.

#include "cli/install/install_draw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "cli/install/asset_work.h"
#include "cli/common/install_opts.h"
#include "cli/common/testing/line_chart.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace install_draw_test {
namespace {

using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// A drawing the icon step accepts; the file on disk is expected to hold exactly this text and a
// final newline.
constexpr std::string_view kGlyph =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#111" d="M12 3 L21 12 L12 21 Z"/></svg>)";

using kesh::testing::Drain;

// Sets up a repository with two agents that reach their purpose by different routes. ostra
// declares none, so its charter's description has to be used; pilot declares one, and its charter
// has no description to fall back on.
class InstallDraw : public ::testing::Test {
 protected:
  InstallDraw() : out_(std::tmpfile()) {
    kesh::testing::InitRepo(repo);
    WriteFile(repo + "/.kesh/agent.toml",
              "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n"
              "[[agent]]\nname = \"pilot\"\npurpose = \"flies the plan\"\n[agent.charter]\npath = "
              "\".claude/agents/pilot.md\"\n");
    WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: ostra\ndescription: reviews the diffs\n---\nRead.\n");
    WriteFile(repo + "/.claude/agents/pilot.md", "---\nname: pilot\n---\nFly.\n");
    opts.out = out_;
    // This is 2026-01-01T00:00:00 UTC, the time the recorded file is checked for; a nonzero value
    // keeps the loops off the real clock.
    opts.now = Time(std::chrono::seconds(1767225600));
    // The fixture's own repository is left out of the recorded text, giving "ostra icon start"; a
    // call for another repository would begin with its path and so fail the comparison.
    hook = [this](const std::string& r, const std::string& agent, std::string_view kind, bool starting,
                  const std::string& failure) {
      calls.push_back((r == repo ? "" : r) + agent + " " + std::string(kind) + (starting ? " start" : " done") +
                      (failure.empty() ? "" : " " + failure));
    };
  }
  ~InstallDraw() override { std::fclose(out_); }
  std::string Out() { return Drain(out_); }

  kesh::testing::TempDir base;
  // Initialised from base, so it must stay declared after it; the constructor body then uses both.
  const std::string repo = base.Sub("repo");
  InstallOpts opts;
  std::FILE* out_;
  onboard::Selection sel;
  std::vector<std::string> calls;
  drawHook hook;
};

// One item's failure must not end the loop: both agents are tried, both reasons are printed, and
// the result keeps ostra's alone.
TEST_F(InstallDraw, TwoFailedIconsPrintBothAndReturnTheFirst) {
  assetWork w;
  w.repo = repo;
  w.pendingIcons = {"ostra", "pilot"};
  std::vector<std::string> prompts;
  const runtimechoice::Runner run = [&](const std::string& p) -> Result<std::string> {
    prompts.push_back(p);
    return std::string("I would rather describe it in words.");
  };
  const drawResult r = drawIcons(opts, sel, {w}, {}, {}, "claude", run, hook);
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.failure, "ostra: refused: no <svg> element in the reply");
  // Each run took far less than the heartbeat's delay: no label.
  EXPECT_EQ(Out(), "  ostra · refused: no <svg> element in the reply\n"
                   "  pilot · refused: no <svg> element in the reply\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"ostra icon start", "ostra icon done refused: no <svg> element in the reply",
                                             "pilot icon start", "pilot icon done refused: no <svg> element in the reply"}));
  // A reply without a drawing is asked for once more, so two agents make four prompts: 0 and 1 are
  // ostra's, 2 and 3 pilot's. The first of each pair shows where the purpose came from, the
  // charter for ostra and the declaration for pilot.
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_TRUE(prompts[0].starts_with("You are drawing the icon for the AI agent \"ostra — reviews the diffs\"."));
  EXPECT_TRUE(prompts[2].starts_with("You are drawing the icon for the AI agent \"pilot — flies the plan\"."));
  // The selection lists files written, so two failures must leave it empty.
  EXPECT_TRUE(sel.written.empty());
}

// Follows one successful icon from the prompt, through the printed line and the file, to the saved
// selection.
TEST_F(InstallDraw, DrawnIconsAreRecordedWithTheirWriterAndFollowTheStyleAndGuidance) {
  assetWork w;
  w.repo = repo;
  w.pendingIcons = {"pilot"};
  // Placed first in the work list to show that a repository without pending icons is passed over
  // and the loop still reaches the next one; the single prompt below confirms it.
  assetWork charts_only;
  charts_only.repo = base.Sub("other");
  charts_only.pendingCharts = {{"ostra", "no chart yet", true, ""}};
  std::vector<std::string> prompts;
  const runtimechoice::Runner run = [&](const std::string& p) -> Result<std::string> {
    prompts.push_back(p);
    // The reply wraps the drawing in a code fence, which must not reach the file.
    return "```\n" + std::string(kGlyph) + "\n```";
  };
  const styleguide::Source guide_src{repo, "repo", {{"docs/brand.md", "guidelines", "Ink only."}}};
  const drawResult r = drawIcons(opts, sel, {charts_only, w}, {{repo, guide_src}},
                                 {{repo, iconStyle{"ink", "rounded", "calm", "", ""}}}, "codex", run, hook);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(Out(), "  pilot · drawn — .kesh/agents/pilot/icon.svg\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"pilot icon start", "pilot icon done"}));
  ASSERT_EQ(prompts.size(), 1u);
  // The style and excerpts are found by repository path. The two empty style fields add no line
  // between the tone and the guidance.
  EXPECT_TRUE(Contains(prompts[0], "- palette: ink\n- glyph feel: rounded\n- tone: calm\n\n\nThe team's committed "
                                   "design guidance, from repo:\n\n--- docs/brand.md (guidelines) ---\nInk only.\n"))
      << prompts[0];
  EXPECT_EQ(ReadFile(repo + "/.kesh/agents/pilot/icon.svg"), std::string(kGlyph) + "\n");

  kesh::testing::TempDir state;
  // Saved and read back as JSON, so the check covers what is stored on disk: a path relative to
  // the repository, the writer's name and the fixed time.
  ASSERT_TRUE(onboard::SaveSelection(state.path(), sel));
  const nlohmann::json saved = nlohmann::json::parse(ReadFile(state.path() + "/repos.json"));
  ASSERT_EQ(saved["written"].size(), 1u);
  const nlohmann::json& files = saved["written"][0]["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], ".kesh/agents/pilot/icon.svg");
  EXPECT_EQ(files[0]["by"], "install-icons");
  EXPECT_TRUE(files[0]["at"].get<std::string>().starts_with("2026-01-01T00:00:00")) << files[0]["at"];
}

// Mixes a refused chart with a written one, so the result carries done and a failure at the same
// time.
TEST_F(InstallDraw, AChartRefusalPrintsOnceAndAWrittenChartIsRecorded) {
  assetWork w;
  w.repo = repo;
  w.pendingCharts = {{"ostra", "no chart yet", true, ""}, {"pilot", "no chart yet", true, ""}};
  // ostra's two answers lack a start node; pilot's first answer is right.
  int n = 0;
  const runtimechoice::Runner run = [&](const std::string&) -> Result<std::string> {
    ++n;
    // Replies 1 and 2 are ostra's first try and its retry, and reply 3 is pilot's. The limit of 2
    // therefore depends on a refused chart being asked for exactly once more.
    return n <= 2 ? charttest::LineChart("ostra", "", "", "", false) : charttest::LineChart("pilot");
  };
  const drawResult r = authorCharts(opts, sel, {w}, "claude", run, hook);
  EXPECT_TRUE(r.done);
  const std::string out = Out();
  const std::string refused = "  ostra · chart refused: the chart has no start node";
  EXPECT_TRUE(out.starts_with(refused)) << out;
  // Guards the prefix trimming in authorCharts, without which the line would read "chart refused:
  // refused: ".
  EXPECT_FALSE(Contains(out, "refused: refused")) << out;
  EXPECT_TRUE(r.failure.starts_with("ostra: the chart has no start node")) << r.failure;
  EXPECT_TRUE(Contains(out, "\n  pilot · chart re-authored — .kesh/agents/pilot/flowchart.json\n")) << out;
  // Two calls for each agent: ostra's retry happens inside its one item and the hook does not hear
  // of it.
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "ostra chart start");
  EXPECT_TRUE(calls[1].starts_with("ostra chart done the chart has no start node")) << calls[1];
  EXPECT_EQ(calls[2], "pilot chart start");
  EXPECT_EQ(calls[3], "pilot chart done");
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/pilot/flowchart.json"));
  ASSERT_EQ(sel.written.size(), 1u);
  ASSERT_EQ(sel.written[0].files.size(), 1u);
  EXPECT_EQ(sel.written[0].files[0].path, ".kesh/agents/pilot/flowchart.json");
  EXPECT_EQ(sel.written[0].files[0].by, "install-charts");

  // No icons pending: drawIcons does nothing.
  calls.clear();
  // The same work list has charts pending but no icons, so neither the runner nor the hook may be
  // reached.
  const drawResult none = drawIcons(opts, sel, {w}, {}, {}, "claude", run, hook);
  EXPECT_FALSE(none.done);
  EXPECT_TRUE(calls.empty());
}

// Covers a written chart whose message has more than one line, where the path line replaces the
// first and the rest follow, indented.
TEST_F(InstallDraw, LaterLinesOfAChartMessagePrintTrimmedUnderIt) {
  assetWork w;
  w.repo = repo;
  w.pendingCharts = {{"ostra", "no chart yet", true, ""}};
  // A first chart over its budgets, then a refused retry: the first stands
  // and the message says so on later lines.
  int n = 0;
  const runtimechoice::Runner run = [&](const std::string&) -> Result<std::string> {
    // The first reply carries a 45-character sub and the second lacks a start node, so the retry
    // fails and the first chart is the one written.
    return ++n == 1 ? charttest::LineChart("ostra", "", R"(,"sub":")" + std::string(45, 's') + R"(")")
                    : charttest::LineChart("ostra", "", "", "", false);
  };
  // The null hook also exercises the loops' silent path, where no progress call is made.
  const drawResult r = authorCharts(opts, sel, {w}, "claude", run, nullptr);
  EXPECT_TRUE(r.done);
  const std::string out = Out();
  EXPECT_TRUE(out.starts_with("  ostra · chart re-authored — .kesh/agents/ostra/flowchart.json\n      ")) << out;
  // This "refused: " stays because only the failure branch trims the prefix, and only at the front
  // of the message.
  EXPECT_TRUE(out.ends_with("\n      the retry failed: refused: the chart has no start node — a flow that begins "
                            "nowhere reads as a fragment — the first chart stands\n"))
      << out;
  // Exactly six spaces are expected: the format string adds them after the line is trimmed, so a
  // seventh would mean the message's own indent got through.
  for (const std::string& line : Split(out, "\n")) {
    if (line.empty() || line.starts_with("  ostra · ")) continue;
    EXPECT_TRUE(line.starts_with("      ") && !line.starts_with("       ")) << line;
  }
}

}  // namespace
}  // namespace install_draw_test
}  // namespace kesh::cli
