#include "kesh/chart_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "assets/assets.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace chart_home_test {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

TEST(WalkUp, TestsAtMostTwentyFourFoldersAndStopsAtTheTop) {
  TempDir t;
  std::string deep = t.path();
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
  std::filesystem::create_directories(deep);
  // d6 is 23 folders above d29, d5 is 24.
  const std::string d6 = deep.substr(0, deep.find("/d7/"));
  const std::string d5 = deep.substr(0, deep.find("/d6/"));
  EXPECT_EQ(walkUp(deep, [&](const std::string& f) { return f == d6; }), d6);
  int tested = 0;
  EXPECT_EQ(walkUp(deep, [&](const std::string& f) { ++tested; return f == d5; }), "");
  EXPECT_EQ(tested, kWalkUpFolders);

  struct Case {
    std::string start;
    std::vector<std::string> visited;
  } cases[] = {
      {"/", {"/"}},
      {"/a", {"/a", "/"}},
      {"a/b", {"a/b", "a", "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<std::string> seen;
    EXPECT_EQ(walkUp(c.start, [&](const std::string& f) { seen.push_back(f); return false; }), "");
    EXPECT_EQ(seen, c.visited);
  }
}

TEST(DeclaredRepoFrom, WalksPastUnreadableFilesAndDeclarationsWithoutACharter) {
  TempDir t;
  const std::string root = t.Sub("root");
  WriteFile(root + "/.kesh/agent.toml",
            "[[agent]]\nname = \"Ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
  WriteFile(root + "/a/.kesh/agent.toml", "this is [not toml\n");
  WriteFile(root + "/a/b/.kesh/agent.toml", "name = \"ostra\"\npurpose = \"no charter\"\n");
  std::filesystem::create_directories(root + "/a/b/c");

  const DeclaredRepo found = declaredRepoFrom(root + "/a/b/c", "OSTRA");
  EXPECT_EQ(found.repo, root);
  EXPECT_EQ(found.charter, root + "/.claude/agents/ostra.md");
  EXPECT_EQ(found.name, "Ostra");
  EXPECT_EQ(found.refusal, "");

  const DeclaredRepo none = declaredRepoFrom(root + "/a/b/c", "ghost");
  EXPECT_EQ(none.repo, "");
  EXPECT_EQ(none.refusal, "");

  WriteFile(root + "/a/b/.kesh/agent.toml",
            "[[agent]]\nname = \"ostra\"\n\n[[agent]]\nname = \"Ostra\"\n");
  const DeclaredRepo clash = declaredRepoFrom(root + "/a/b/c", "ostra");
  EXPECT_EQ(clash.repo, "");
  EXPECT_NE(clash.refusal.find("declares \"ostra\" and \"Ostra\""), std::string::npos)
      << clash.refusal;
}

TEST(AskLine, OneReaderAnswersQuestionsInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "scout\n  what it does  \n\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader in(fds[0]);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<std::string> answers;
  std::vector<bool> ended;
  for (int i = 0; i < 5; ++i) {
    bool e = false;
    answers.push_back(askLine(-1, in, out, "q" + std::to_string(i) + "? ", &e));
    ended.push_back(e);
  }
  ::close(fds[0]);
  EXPECT_EQ(answers, (std::vector<std::string>{"scout", "what it does", "", "last", ""}));
  EXPECT_EQ(ended, (std::vector<bool>{false, false, false, false, true}));
  std::rewind(out);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "q0? q1? q2? q3? q4? ");
}

TEST(NoIconLine, SaysWhichOfIconAndChartIsMissing) {
  struct Case {
    bool icon, chart;
    std::string line;
  } cases[] = {
      {false, false,
       "  no icon yet — the rail draws a placeholder. `kesh agent icon ostra` draws one, or the next "
       "install will offer to. No flow chart either — `kesh flowchart author ostra` writes one."},
      {false, true,
       "  no icon yet — the rail draws a placeholder. `kesh agent icon ostra` draws one, or the next "
       "install will offer to."},
      {true, false,
       "  no flow chart yet — the app shows no process for it. `kesh flowchart author ostra` writes "
       "one, or the next install will offer to."},
      {true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.icon) + std::to_string(c.chart));
    TempDir t;
    if (c.icon) WriteFile(assets::IconPath(t.path(), "ostra"), "<svg/>");
    if (c.chart) WriteFile(assets::ChartPath(t.path(), "ostra"), "{}");
    EXPECT_EQ(noIconLine(t.path(), "ostra"), c.line);
  }
}

}  // namespace
}  // namespace chart_home_test
}  // namespace kesh::cli
