// The `flowchart` tool of the real `kesh mcp`, started in a checkout that
// declares ostra: a good chart answers put's message, a refused one an
// error result with put's sentence.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli::flowchart_mcp_test {
namespace {

using e2e::Home;
using kesh::testing::ReadFile;
using kesh::testing::WriteFile;

// Seeds a throwaway repository with an agent declaration, its charter and two chart files, then
// sends both charts through one server session. The calls name each file by its bare name, so the
// server must resolve it against the folder it was started in. The accepted chart is checked by
// its reply and on disk, the refused one by its reply alone.
TEST(FlowchartTool, PutsTheChartFromTheServersFolder) {
  Home h;
  const std::string repo = h.home() + "/repo";
  kesh::testing::InitRepo(repo);
  WriteFile(repo + "/.kesh/agent.toml",
            "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
  WriteFile(repo + "/.claude/agents/ostra.md", "---\nname: ostra\n---\nReviews.\n");
  std::string nodes = R"({"id":"s","kind":"start","label":"Asked"})";
  // Six steps between one start and one end give the 8 nodes the reply counts. Each piece brings
  // its own leading comma, so the start node has to be in the string first; i = 1 appends id p1
  // with label "1 · Work".
  for (int i = 1; i <= 6; ++i) {
    nodes += R"(,{"id":"p)" + std::to_string(i) + R"(","kind":"step","label":")" + std::to_string(i) + R"( · Work"})";
  }
  nodes += R"(,{"id":"e","kind":"end","label":"Done"})";
  WriteFile(repo + "/chart.json", R"({"agent":"ostra","title":"Ostra","nodes":[)" + nodes + R"(],"edges":[]})");
  WriteFile(repo + "/bad.json", R"({"agent":"ostra","title":"Ostra","nodes":[]})");

  kesh::testing::TempDir logs;
  testing_mcp::MCPSession s(KESH_BINARY, h.Env(), logs.Sub("stderr"), repo);
  ASSERT_TRUE(s.initialized()) << ReadFile(logs.Sub("stderr"));

  testing_mcp::ToolReply r = s.Call("flowchart", R"({"agent":"ostra","file":"chart.json"})");
  EXPECT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text,
            "wrote .kesh/agents/ostra/flowchart.json — 8 nodes, 0 edges, 1 source(s) fingerprinted. Commit it with "
            "your work; the app shows it as declared by ostra.");
  // The reply is only text; this shows that the file it names was written.
  EXPECT_TRUE(std::filesystem::exists(repo + "/.kesh/agents/ostra/flowchart.json"));

  r = s.Call("flowchart", R"({"agent":"ostra","file":"bad.json"})");
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text, "refused: the chart has no nodes");
}

}  // namespace
}  // namespace kesh::cli::flowchart_mcp_test
