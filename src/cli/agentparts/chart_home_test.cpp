/*
 * Pins down how an agent's home is found and reported, by building small folder trees in temporary
 * folders and comparing whole answers, wording included. The lookup tests lay agent.toml files at
 * different heights and start the search below them, so what stops the walk and what it passes
 * over shows in which folder is returned. The rest cover the prompt reader over a pipe and the
 * reminder about a missing icon or chart. Since the sentences are matched literally, rewording a
 * message means changing it here too.
 */
#include "cli/agentparts/chart_home.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "assets/assets.h"
#include "builtins/builtins.h"
#include "daemon/rulebook_dir.h"
#include "cli/agentparts/run_target.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::cli {
namespace chart_home_test {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The limit counts the start folder itself. From d29 the 24 folders looked at are d29 down to d6,
// so a match on d6 is the last one possible and d5 is one step too far.
TEST(WalkUp, TestsAtMostTwentyFourFoldersAndStopsAtTheTop) {
  TempDir t;
  std::string deep = t.path();
  for (int i = 0; i < 30; ++i) deep += "/d" + std::to_string(i);
  std::filesystem::create_directories(deep);
  // d6 is 23 folders above d29, d5 is 24.
  const std::string d6 = deep.substr(0, deep.find("/d7/"));
  // Searching for "/d6/" with both slashes cuts just before d6, leaving a path that ends in d5.
  const std::string d5 = deep.substr(0, deep.find("/d6/"));
  EXPECT_EQ(walkUp(deep, [&](const std::string& f) { return f == d6; }), d6);
  // Counting the calls shows that the walk gave up at the limit; an empty answer alone would also
  // fit a walk that ended sooner.
  int tested = 0;
  EXPECT_EQ(walkUp(deep, [&](const std::string& f) { ++tested; return f == d5; }), "");
  EXPECT_EQ(tested, kWalkUpFolders);

  // The visited lists fix both the order and the end of the walk. "a/b" goes to "a" and then ".",
  // which is its own parent, so a relative start never climbs above the working folder.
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
    // The predicate refuses each folder, so the walk runs to its natural end and seen holds the
    // complete path it took.
    EXPECT_EQ(walkUp(c.start, [&](const std::string& f) { seen.push_back(f); return false; }), "");
    EXPECT_EQ(seen, c.visited);
  }
}

// Going up from c, the walk meets a charterless declaration in b, a broken file in a, and then the
// full declaration at root, which has to win over both.
TEST(DeclaredRepoFrom, WalksPastUnreadableFilesAndDeclarationsWithoutACharter) {
  TempDir t;
  const std::string root = t.Sub("root");
  WriteFile(root + "/.kesh/agent.toml",
            "[[agent]]\nname = \"Ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
  WriteFile(root + "/a/.kesh/agent.toml", "this is [not toml\n");
  // This declaration uses the top-level form with no [[agent]] table, so that form is exercised as
  // well.
  WriteFile(root + "/a/b/.kesh/agent.toml", "name = \"ostra\"\npurpose = \"no charter\"\n");
  std::filesystem::create_directories(root + "/a/b/c");

  // The lookup ignores case, but name comes back as the file spells it: asking for "OSTRA" yields
  // "Ostra".
  const DeclaredRepo found = declaredRepoFrom(root + "/a/b/c", "OSTRA");
  EXPECT_EQ(found.repo, root);
  EXPECT_EQ(found.charter, root + "/.claude/agents/ostra.md");
  EXPECT_EQ(found.name, "Ostra");
  EXPECT_EQ(found.refusal, "");

  // An agent that nobody declares is not an error at this level. Both fields stay empty, and a
  // caller has to test repo, not just refusal, to know whether something was found.
  const DeclaredRepo none = declaredRepoFrom(root + "/a/b/c", "ghost");
  EXPECT_EQ(none.repo, "");
  EXPECT_EQ(none.refusal, "");

  // Two names that differ only in case leave no way to choose. The clash sits below the valid
  // declaration at root, so an empty repo proves that the walk stopped there and did not go on up.
  WriteFile(root + "/a/b/.kesh/agent.toml",
            "[[agent]]\nname = \"ostra\"\n\n[[agent]]\nname = \"Ostra\"\n");
  const DeclaredRepo clash = declaredRepoFrom(root + "/a/b/c", "ostra");
  EXPECT_EQ(clash.repo, "");
  EXPECT_NE(clash.refusal.find("declares \"ostra\" and \"Ostra\""), std::string::npos)
      << clash.refusal;
}

// A checkout with Ostra declared (charter and one skill) two folders above
// a charterless declaration of the same name.
TEST(FindChartHome, ACharterHigherUpWinsOverACharterlessDeclarationBelow) {
  TempDir t;
  const std::string root = t.Sub("root");
  WriteFile(root + "/.kesh/agent.toml",
            "[[agent]]\nname = \"Ostra\"\n[agent.charter]\npath = \".claude/agents/ostra.md\"\n");
  // The charter mentions the skill by its path, and that mention is what brings the skill file
  // into home.skills after the charter.
  WriteFile(root + "/.claude/agents/ostra.md", "Use .claude/skills/review/SKILL.md.\n");
  WriteFile(root + "/.claude/skills/review/SKILL.md", "review\n");
  WriteFile(root + "/a/b/.kesh/agent.toml", "[[agent]]\nname = \"ostra\"\n");
  std::filesystem::create_directories(root + "/a/b/c/d");

  // The folder in dest takes the declared spelling "Ostra", neither the "OSTRA" asked for nor the
  // "ostra" of the lower file.
  const FoundHome f = findChartHome(root + "/a/b/c/d", "OSTRA");
  EXPECT_EQ(f.why, "");
  EXPECT_EQ(f.home.root, root);
  EXPECT_EQ(f.home.dest, root + "/.kesh/agents/Ostra/flowchart.json");
  EXPECT_EQ(f.home.rulebook, "");
  EXPECT_EQ(f.home.made, "declared");
  EXPECT_EQ(f.home.agent, "Ostra");
  EXPECT_EQ(f.home.wrote, "the app shows it as declared by Ostra.");
  EXPECT_EQ(f.home.skills, (std::vector<std::string>{root + "/.claude/agents/ostra.md",
                                                      root + "/.claude/skills/review/SKILL.md"}));

  // Without the upper declaration the lower file is named.
  WriteFile(root + "/.kesh/agent.toml", "");
  // With root's file emptied, no folder above offers a charter, so the walk falls back to the
  // charterless declaration it passed in b and explains how to complete it.
  const FoundHome bare = findChartHome(root + "/a/b/c/d", "ostra");
  EXPECT_EQ(bare.home.root, "");
  EXPECT_EQ(bare.why, root + "/a/b/.kesh/agent.toml declares \"ostra\" but names no charter — write its "
                                 "instructions in a file of this repository and add `charter = { path = "
                                 "\".claude/agents/ostra.md\" }` (that file's path) to its declaration in that file");
}

// Root holds a complete declaration of ostra throughout. In the first three cases a search that
// carried on upwards would find it, so an empty home.root shows that the lower file ended the
// search.
TEST(FindChartHome, StopsWithOneSentenceWhereItCannotTell) {
  TempDir t;
  const std::string root = t.Sub("root");
  // The file ostra.md is never created: a charter missing from a folder inside the repository
  // still counts as declared, which the declaredRepoFrom check in the loop relies on.
  WriteFile(root + "/.kesh/agent.toml",
            "[[agent]]\nname = \"ostra\"\n[agent.charter]\npath = \"ostra.md\"\n");
  std::filesystem::create_directories(root + "/a/b");
  struct Case {
    std::string name;
    std::string lower;  // the lower agent.toml's text; empty: a folder in its place
    std::string agent;
    std::string want;   // the sentence's beginning
  } cases[] = {
      {"unreadable", "", "ostra", root + "/a/.kesh/agent.toml cannot be read: "},
      {"does not parse", "this is [not toml\n", "ostra", root + "/a/.kesh/agent.toml does not parse: "},
      {"case clash", "[[agent]]\nname = \"ostra\"\n\n[[agent]]\nname = \"Ostra\"\n", "ostra", ""},
      {"nobody declares it", "[[agent]]\nname = \"other\"\n", "ghost",
       "no .kesh/agent.toml between here and / declares \"ghost\" — run this from the agent's repository"},
      {"a folder name that climbs out",
       "[[agent]]\nname = \"../evil\"\n[agent.charter]\npath = \"e.md\"\n", "../evil",
       "../evil cannot name a folder under .kesh/agents — nothing was written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole .kesh folder goes before each case because the first one leaves a folder named
    // agent.toml, over which the next case could not write a file.
    std::filesystem::remove_all(root + "/a/.kesh");
    if (c.lower.empty()) {
      // A folder where the file should be exists but cannot be read as text, which gives a read
      // error without depending on permissions or on the user running the test.
      std::filesystem::create_directories(root + "/a/.kesh/agent.toml");
    } else {
      WriteFile(root + "/a/.kesh/agent.toml", c.lower);
    }
    const FoundHome f = findChartHome(root + "/a/b", c.agent);
    EXPECT_EQ(f.home.root, "");
    EXPECT_TRUE(f.why.starts_with(c.want)) << f.why;
    // The table leaves want empty for this case, and each string starts with the empty one, so the
    // real check is made here.
    if (c.name == "case clash") {
      EXPECT_NE(f.why.find("\"ostra\" and \"Ostra\""), std::string::npos) << f.why;
    }
    if (c.name == "unreadable" || c.name == "does not parse") {
      EXPECT_TRUE(f.why.ends_with(" — Kesh cannot tell whether it declares \"ostra\"")) << f.why;
      // The declaring-repository walk goes on past such a file.
      EXPECT_EQ(declaredRepoFrom(root + "/a/b", "ostra").repo, root);
    }
  }
}

// One built-in is asked for by two names: "Mirel" finds the repository's here-skill whatever its
// case, while "kesh-mirel" passes it by and succeeds only where the plugin's source folder exists.
TEST(FindChartHome, ABuiltInsHereSkillTakesOnlyItsPlainName) {
  TempDir t;
  const std::string repo = t.Sub("repo");
  kesh::testing::InitRepo(repo);
  WriteFile(repo + "/.claude/skills/mirel-here/SKILL.md", "here\n");
  // A plugin folder of its own, as the installed rulebook would be.
  const std::string plugin = t.Sub("rules/kesh-protocol");
  const builtins::Agent* mirel = builtins::Named("mirel");
  ASSERT_NE(mirel, nullptr);
  WriteFile(mirel->CharterIn(plugin), "mirel's charter\n");
  // runRulebookFolder() hands out a replaceable function. Swapping it makes the lookup use the
  // plugin folder built above instead of whatever rulebook is installed on the machine.
  auto saved = runRulebookFolder();
  runRulebookFolder() = [&t]() -> Result<daemon::RulebookFolder> { return daemon::RulebookFolder{t.Sub("rules")}; };

  const FoundHome here = findChartHome(repo, "Mirel");
  EXPECT_EQ(here.why, "");
  EXPECT_EQ(here.home.root, repo);
  EXPECT_EQ(here.home.dest, repo + "/.kesh/agents/mirel/flowchart.json");
  EXPECT_EQ(here.home.rulebook, plugin);
  EXPECT_EQ(here.home.made, "built-in + .claude/skills/mirel-here/SKILL.md");
  EXPECT_EQ(here.home.agent, "mirel");
  ASSERT_FALSE(here.home.skills.empty());
  // Order matters in skills: the built-in's charter comes first and the here-skill last, with the
  // plugin skills it loads between them.
  EXPECT_EQ(here.home.skills.front(), mirel->CharterIn(plugin));
  EXPECT_EQ(here.home.skills.back(), repo + "/.claude/skills/mirel-here/SKILL.md");

  // The prefixed name is a built-in too, but never reaches the here-skill.
  const FoundHome prefixed = findChartHome(repo, "kesh-mirel");
  EXPECT_EQ(prefixed.home.root, "");
  EXPECT_TRUE(prefixed.why.starts_with("kesh-mirel is declared by no .kesh/agent.toml from " + repo +
                                       " up, and no rulebook source folder (plugins/kesh-protocol/"))
      << prefixed.why;

  // Inside a checkout of the product, it reaches the plugin source folder.
  const std::string product = t.Sub("kesh");
  kesh::testing::InitRepo(product);
  WriteFile(product + "/plugins/kesh-protocol/.claude-plugin/plugin.json", "{}");
  WriteFile(mirel->CharterIn(product + "/plugins/kesh-protocol"), "mirel\n");
  const FoundHome source = findChartHome(product + "/plugins", "kesh-mirel");
  EXPECT_EQ(source.why, "");
  EXPECT_EQ(source.home.root, product + "/plugins/kesh-protocol");
  EXPECT_EQ(source.home.dest, mirel->ChartIn(product + "/plugins/kesh-protocol"));
  EXPECT_EQ(source.home.wrote, "it ships with Kesh as mirel's chart.");
  // The replacement captures t by reference, and t is gone once the test ends, so the saved
  // function has to go back first.
  runRulebookFolder() = saved;
}

TEST(AskLine, OneReaderAnswersQuestionsInOrder) {
  int fds[2];
  // The input is small enough to fit in the pipe, so it can be written whole before anything reads
  // it. With the write end closed, the fifth question meets the end of the input instead of
  // waiting.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "scout\n  what it does  \n\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // One reader serves all five questions. Its first read may take in the whole input, so a new
  // reader for each question would lose the lines already buffered.
  LineReader in(fds[0]);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<std::string> answers;
  std::vector<bool> ended;
  for (int i = 0; i < 5; ++i) {
    bool e = false;
    // Passing -1 says there is no terminal, so lines read ahead are kept as the next answers and
    // not dropped.
    answers.push_back(askLine(-1, in, out, "q" + std::to_string(i) + "? ", &e));
    ended.push_back(e);
  }
  ::close(fds[0]);
  EXPECT_EQ(answers, (std::vector<std::string>{"scout", "what it does", "", "last", ""}));
  // The third and fifth answers are both "". Only the flag tells the blank line (false) from the
  // ended input (true), and "last" counts as a line though it has no line end.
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
       "  no icon yet — a placeholder stands in. `kesh agent icon ostra` draws one, or the next "
       "install will offer to. No flow chart either — `kesh flowchart author ostra` writes one."},
      {false, true,
       "  no icon yet — a placeholder stands in. `kesh agent icon ostra` draws one, or the next "
       "install will offer to."},
      {true, false,
       "  no flow chart yet — the app shows no process for it. `kesh flowchart author ostra` writes "
       "one, or the next install will offer to."},
      {true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.icon) + std::to_string(c.chart));
    // A fresh folder for each case keeps an icon or chart written for one row from being seen by
    // the next.
    TempDir t;
    if (c.icon) WriteFile(assets::IconPath(t.path(), "ostra"), "<svg/>");
    if (c.chart) WriteFile(assets::ChartPath(t.path(), "ostra"), "{}");
    EXPECT_EQ(noIconLine(t.path(), "ostra"), c.line);
  }
}

}  // namespace
}  // namespace chart_home_test
}  // namespace kesh::cli
