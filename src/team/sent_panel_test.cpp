/*
 * Checks the sent panel three ways: from an empty summary, from one built by hand with held-back
 * rows, and from a stored build result compared with a golden file. The tests reach blocks by
 * index, so they also depend on the order of the block table. The golden test can rewrite its own
 * expected file when an environment variable is set.
 */
#include "team/sent_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/json_record.h"
#include "team/build.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

TEST(SentPanel, NothingSentGivesEmptyListsAndTheFixedWords) {
  const wire::TeamSent p = sentPanel(Summary{}, Time{});
  EXPECT_TRUE(p.agents.empty());
  EXPECT_EQ(p.root_tasks.total, 0);
  EXPECT_TRUE(p.root_tasks.by_state.empty());
  EXPECT_TRUE(p.refs.empty());
  EXPECT_TRUE(p.rows.empty());
  EXPECT_EQ(p.not_sent, "");
  EXPECT_EQ(p.summaries, 0);
  EXPECT_FALSE(p.overview.has_value());
  EXPECT_EQ(p.closing, "nothing else leaves this machine — no transcripts, no diffs, no costs");
  EXPECT_EQ(p.cadence, "every 5 s when it changes, every 30 s regardless");
  ASSERT_EQ(p.blocks.size(), 9u);
  std::string counts;
  for (const wire::TeamSentBlock& b : p.blocks) counts += std::to_string(b.count);
  // One digit per block in table order: the two leading ones are "person" and "counts", which
  // count as 1 even here.
  EXPECT_EQ(counts, "110000000");
  EXPECT_EQ(p.blocks[7].name, "overview");
  EXPECT_EQ(p.blocks[7].label, "not written yet");
  EXPECT_EQ(p.blocks[7].note, "");
}

TEST(SentPanel, HeldBackRowsAndBlankedFieldsByBlock) {
  Summary s;
  // Five tasks that share one reference; only the first has a summary, so the others must show
  // their title.
  for (int i = 0; i < 5; ++i) {
    s.root_tasks.push_back(SummaryTask{.id = "T-" + std::to_string(i), .title = "title",
                                       .summary = i == 0 ? "said" : "", .state = "active",
                                       .repo = "github.com/a/app",
                                       .refs = {{"pr", "github.com/a/app", "7", ""}}});
  }
  s.agents = {SummaryAgent{.name = "fen", .repo = "github.com/b/app", .goal = "g", .state = "w"}};
  // Moves the last task to the other owner, which splits the task rows four to one.
  s.root_tasks[4].repo = "github.com/b/app";
  s.agents.push_back({.name = "wren", .repo = "github.com/a/lib", .goal = "h", .state = "w"});
  s.deliverables = {SummaryDeliverable{.kind = "doc", .title = "D", .ref = "docs/d.md",
                                       .agent = "fen", .repo = "github.com/a/app"}};
  s.questions = {SummaryQuestion{.task = "T-1", .agent = "fen", .text = "?", .repo = "github.com/a/app"}};
  // The first entry concerns a blanked summary field, the second two whole tasks. Only the second
  // adds to `of`, hence 5 + 2 = 7 below, while both appear in the reason.
  s.local.not_sent = {{NotSentSummaryPath, 1}, {NotSentTaskCost, 2}};
  const wire::TeamSent p = sentPanel(s, FromUnix(1000));
  const wire::TeamSentBlock& tasks = p.blocks[3];
  EXPECT_EQ(tasks.name, "root_tasks");
  EXPECT_EQ(tasks.count, 5);
  EXPECT_EQ(tasks.of, 7);
  EXPECT_EQ(tasks.reason,
            "1 summary not sent: its summary names a path on this machine · 2 tasks not sent: "
            "their titles name a cost figure");
  // Two repositories named "app" under two owners go by owner and name; the
  // agent's "lib" by its bare name.
  ASSERT_EQ(tasks.by_repository.size(), 2u);
  EXPECT_EQ(tasks.by_repository[0].name, "a/app");
  EXPECT_EQ(tasks.by_repository[0].count, 4);
  EXPECT_EQ(tasks.by_repository[1].name, "b/app");
  // The agents' first repository is b/app, from fen, so wren's comes second.
  EXPECT_EQ(p.blocks[2].by_repository[1].name, "lib");
  // The same repo and id on five tasks collapse into one reference.
  EXPECT_EQ(p.refs.size(), 1u);
  EXPECT_EQ(p.root_tasks.by_state.at("active"), 5);
  EXPECT_EQ(p.agents, (std::vector<std::string>{"fen", "wren"}));
  // A blanked field adds a reason but not to `of`.
  Summary blank_only = s;
  blank_only.local.not_sent = {{NotSentSummaryPath, 3}};
  EXPECT_EQ(sentPanel(blank_only, Time{}).blocks[3].of, 0);
  // Rows: a task shows its summary or else its title; a deliverable its kind.
  EXPECT_EQ(p.rows[2].text, "said");
  // Two agent rows come first, so index 2 is the first task and index 3 the second, which has no
  // summary.
  EXPECT_EQ(p.rows[3].text, "title");
  EXPECT_EQ(p.rows.back().state, "doc");
  EXPECT_EQ(p.rows.back().id, "docs/d.md");
  // The question row sits just before the single deliverable and carries no state.
  EXPECT_EQ(p.rows[p.rows.size() - 2].state, "");
}

TEST(SentPanel, GoldenFromTheBuiltSummary) {
  const std::string golden = std::string(KESH_TEAM_TESTDATA) + "/build_core.json";
  // The golden summary's JSON is the first document of the build golden.
  const std::string whole = testing::ReadFile(golden);
  // A closing brace at the start of a line ends the first document; indented inner braces do not
  // match. The split keeps "\n}" in the first part, and split + 3 starts the second after the
  // newline.
  const size_t split = whole.find("\n}\n");
  ASSERT_NE(split, std::string::npos);
  Result<Summary> s = json::Decode<Summary>(whole.substr(0, split + 2));
  ASSERT_TRUE(s.has_value()) << s.error().text();
  Result<SummaryLocal> local = json::Decode<SummaryLocal>(whole.substr(split + 3));
  ASSERT_TRUE(local.has_value()) << local.error().text();
  // The local part comes from the second document, so it is attached before the panel is built.
  s->local = *local;
  const wire::TeamSent p = sentPanel(*s, FromCivil(2026, 5, 1, 12, 0, 5));
  Result<std::string> text = json::Encode(p, json::Options::Indented("", "  "));
  ASSERT_TRUE(text.has_value());
  const std::string file = std::string(KESH_TEAM_TESTDATA) + "/sent_core.json";
  // The variable's presence is enough, even with an empty value. The temporary stream closes at
  // the end of this statement, so the comparison below reads the new contents.
  if (std::getenv("KESH_UPDATE_GOLDENS") != nullptr) std::ofstream(file) << *text << "\n";
  EXPECT_EQ(*text + "\n", testing::ReadFile(file));
}

}  // namespace
}  // namespace kesh::team
