/*
 * Writes declarations and charter files into temporary checkouts and compares the rosters read
 * back from them, mostly through RepoInputFor. The expected built-ins come from builtins::Names(),
 * so the tests follow that list, except that "mirel" is spelled out and has to stay one of them.
 * Tests that touch the disk use the RosterTest fixture for its private HOME and long git deadline;
 * the path and plural tests at the end need neither.
 */
#include "agentmap/roster.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentmap/plural.h"
#include "builtins/builtins.h"
#include "registry/ids.h"
#include "repos/git_runner.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

using testing::WriteFile;

// The text of a charter file: front matter with a name and a description between two "---" lines,
// then a short body.
std::string Charter(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) +
         "\n---\nBody.\n";
}

std::vector<std::string> NamesOf(const std::vector<RosterEntry>& roster) {
  std::vector<std::string> out;
  for (const RosterEntry& e : roster) out.push_back(e.Name);
  return out;
}

// The built-ins in the order the roster should append them. renamed is the one whose plain name a
// local agent holds: it keeps its position but is expected with the prefix, so "mirel" becomes
// "kesh-mirel".
std::vector<std::string> BuiltInNames(std::string_view renamed = "") {
  std::vector<std::string> out;
  for (const std::string& n : builtins::Names()) out.push_back(n == renamed ? "kesh-" + n : n);
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives a test its own temporary directory, with HOME set to a folder inside it. root_ is the
// canonical form of that directory because the id of a plain folder holds the resolved path; a
// temporary directory that is itself reached through a link would otherwise fail the comparisons.
class RosterTest : public ::testing::Test {
 protected:
  // git gets all the time it needs: a loaded machine must not turn a
  // checkout into a plain folder.
  RosterTest()
      : home_("HOME", tmp_.Sub("home")), root_(std::filesystem::canonical(tmp_.path()).string()) {
    outputs::SetGitDeadline(std::chrono::minutes(10));
  }
  // The deadline is not held by the fixture, so the value set in the constructor would otherwise
  // carry over to later tests in the same process.
  ~RosterTest() override { outputs::SetGitDeadline(Duration::zero()); }
  // A fresh checkout with the given files (path relative to it → content).
  std::string Checkout(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = root_ + "/" + name;
    testing::InitRepo(dir);
    // The files are written but not committed; the roster reads them from the working folder.
    for (const auto& [rel, content] : files) WriteFile(dir + "/" + rel, content);
    return dir;
  }

  // Has to be declared before home_ and root_: members are initialised in this order and both are
  // built from it. Destruction runs the other way, so the directory goes last.
  testing::TempDir tmp_;
  testing::ScopedEnv home_;
  std::string root_;
};

TEST_F(RosterTest, OverRealCheckouts) {
  // The trailing slash matters, since this is joined directly to file names and also used as a
  // prefix test below.
  const std::string agents = ".claude/agents/";
  // One checkout to build and the full list of names expected from it, in order. An empty list
  // means that not even built-ins appear.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> names;
  };
  // The declared names are deliberately not in alphabetical order in the first case: "zed" before
  // "alpha" shows that the order of the declarations is kept.
  const std::vector<Case> cases = {
      {"two declared agents, then the built-ins",
       {{".kesh/agent.toml", "[[agent]]\nname = \"zed\"\n[[agent]]\nname = \"alpha\"\n"},
        {agents + "other.md", Charter("other", "never read")}},
       Concat({"zed", "alpha"}, BuiltInNames())},
      {"a repeated name is skipped",
       {{".kesh/agent.toml", "[[agent]]\nname = \"zed\"\n[[agent]]\nname = \"zed\"\n"}},
       Concat({"zed"}, BuiltInNames())},
      {"a declarations file declaring nobody hides .claude/agents",
       {{".kesh/agent.toml", "ignore = [\"old\"]\n"}, {agents + "reviewer.md", Charter("reviewer", "x")}},
       {}},
      {"a declarations file that does not parse hides .claude/agents",
       {{".kesh/agent.toml", "name = \"unterminated\n"},
        {agents + "reviewer.md", Charter("reviewer", "x")}},
       {}},
      {"synthesised from .claude/agents; a file named like a built-in yields",
       {{agents + "reviewer.md", Charter("reviewer", "reviewer — reads diffs")},
        {agents + "mirel.md", Charter("mirel", "a local mirel")},
        {agents + "README.md", Charter("readme", "x")},
        {agents + "_draft.md", Charter("draft", "x")},
        {agents + "notes.txt", "x"}},
       Concat({"reviewer"}, BuiltInNames())},
      {"a declared mirel keeps its name; the built-in comes as kesh-mirel",
       {{".kesh/agent.toml", "[[agent]]\nname = \"mirel\"\n"}},
       Concat({"mirel"}, BuiltInNames("mirel"))},
      {"neither declarations nor charters: no agents and no built-ins", {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string dir = Checkout("r" + std::to_string(i), c.files);
    const RepoInput in = RepoInputFor(dir);
    EXPECT_EQ(NamesOf(in.Roster), c.names);
    for (const RosterEntry& e : in.Roster) {
      if (e.BuiltIn) continue;
      // The first file listed tells which source the case is about, so a case holding both kinds
      // must list .kesh/agent.toml first.
      const bool synthesised = !c.files.empty() && c.files[0].first.starts_with(agents);
      EXPECT_EQ(e.Synthesised, synthesised) << e.Name;
      if (synthesised) {
        // Holds because the surviving charter file is named after its agent; a case where the two
        // differ would need its own expectation.
        EXPECT_EQ(e.Charter, agents + e.Name + ".md");
      }
    }
    // Every id is the registry's, in the repository's scope.
    const RepositoryRef ref = RepoRefFor(dir);
    const std::string scope = registry::AgentScope(&ref);
    // With an empty scope the comparison below could not show that the scope was used at all.
    ASSERT_FALSE(scope.empty());
    for (const RosterEntry& e : in.Roster) EXPECT_EQ(e.ID, registry::AgentID(scope, e.Name));
  }
}

// Three declared agents cover the three ways to a summary: "r" has only a charter inside the
// checkout, "w" has a purpose, and "x" has only a charter outside it.
TEST_F(RosterTest, DeclaredEntriesCarryPurposeAndCleanedCharter) {
  const std::string dir = Checkout(
      "d", {{".kesh/agent.toml",
             "[[agent]]\nname = \"r\"\n[agent.charter]\npath = \" ./docs//../agents/r.md \"\n"
             "[[agent]]\nname = \"w\"\npurpose = \"w: writes the docs\"\n"
             "[[agent]]\nname = \"x\"\n[agent.charter]\npath = \"../outside.md\"\n"},
            {"agents/r.md", Charter("r", "r — reads every diff")}});
  // This file exists and holds a proper description, so an empty summary for "x" shows that it was
  // refused and not merely missing.
  WriteFile(root_ + "/outside.md", Charter("x", "x — a file outside the checkout"));
  const RepoInput in = RepoInputFor(dir);
  ASSERT_GE(in.Roster.size(), 3u);
  EXPECT_EQ(in.Roster[0].Charter, "agents/r.md");
  EXPECT_EQ(in.Roster[0].Summary, "reads every diff") << "the charter's description, name stripped";
  EXPECT_EQ(in.Roster[1].Charter, "");
  EXPECT_EQ(in.Roster[1].Summary, "writes the docs");
  // The path is still reported as declared; what is withheld is the description.
  EXPECT_EQ(in.Roster[2].Charter, "../outside.md");
  EXPECT_EQ(in.Roster[2].Summary, "") << "a charter outside the checkout is not read";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(in.Roster[i].Synthesised);
    EXPECT_FALSE(in.Roster[i].BuiltIn);
  }
  for (size_t i = 3; i < in.Roster.size(); ++i) {
    const RosterEntry& b = in.Roster[i];
    EXPECT_TRUE(b.BuiltIn);
    EXPECT_EQ(b.Charter, "");
    // A fatal check, because the next line dereferences the result.
    ASSERT_NE(builtins::Named(b.Name), nullptr);
    EXPECT_EQ(b.Summary, builtins::Named(b.Name)->Purpose);
  }
}

// Covers names that differ from their file names. "Tester" and "tester" come to the same id, so
// tester2.md is dropped and tester.md, which is listed earlier, stays.
TEST_F(RosterTest, SynthesisedEntries) {
  const std::string a = ".claude/agents/";
  const std::string dir =
      Checkout("s", {{a + "code-reviewer.md", Charter("Code Reviewer", "Code Reviewer - checks code")},
                     {a + "tester.md", Charter("Tester", "runs the tests")},
                     {a + "tester2.md", Charter("tester", "a second tester, skipped")}});
  const RepoInput in = RepoInputFor(dir);
  ASSERT_GE(in.Roster.size(), 2u);
  const RosterEntry& cr = in.Roster[0];
  EXPECT_EQ(cr.Name, "Code Reviewer");
  EXPECT_EQ(cr.Charter, ".claude/agents/code-reviewer.md");
  EXPECT_EQ(cr.Summary, "checks code");
  EXPECT_TRUE(cr.Synthesised);
  EXPECT_EQ(cr.Aliases, std::vector<std::string>{"code-reviewer"});
  const RosterEntry& t = in.Roster[1];
  EXPECT_EQ(t.Name, "Tester");
  EXPECT_TRUE(t.Aliases.empty()) << "a name differing only in case is no alias";
  // Comparing the whole list shows that the second tester is gone and that nothing else slipped
  // in.
  EXPECT_EQ(NamesOf(in.Roster), Concat({"Code Reviewer", "Tester"}, BuiltInNames()));
}

// The roster is built by hand, as withBuiltIns looks at ids alone to see what is taken. The ids
// must use the same scope "s" that is passed in, or neither name would count as taken.
TEST_F(RosterTest, BuiltInLeftOutWhenBothNamesAreTaken) {
  const std::vector<RosterEntry> roster = {{.ID = registry::AgentID("s", "mirel"), .Name = "mirel"},
                                           {.ID = registry::AgentID("s", "kesh-mirel"),
                                            .Name = "kesh-mirel"}};
  const std::vector<RosterEntry> out = withBuiltIns(roster, "s");
  std::vector<std::string> want = {"mirel", "kesh-mirel"};
  for (const std::string& n : builtins::Names()) {
    // "mirel" is expected in neither form; the other built-ins follow in their usual order.
    if (n != "mirel") want.push_back(n);
  }
  EXPECT_EQ(NamesOf(out), want);
  EXPECT_TRUE(withBuiltIns({}, "s").empty());
}

TEST_F(RosterTest, APlainFolderIsIdentifiedByItsResolvedPath) {
  const std::string plain = root_ + "/plain";
  std::filesystem::create_directories(plain);
  // The link makes the given path and the resolved path differ, so the checks below can tell which
  // of them each field uses.
  std::filesystem::create_directory_symlink(plain, root_ + "/link");
  WriteFile(plain + "/.kesh/agent.toml", "[[agent]]\nname = \"solo\"\n");
  const RepoInput in = RepoInputFor(root_ + "/link");
  EXPECT_EQ(in.ID, "path:" + plain);
  EXPECT_EQ(in.Name, "link");
  EXPECT_EQ(in.Owner, "");
  EXPECT_EQ(in.Path, root_ + "/link");
  ASSERT_FALSE(in.Roster.empty());
  EXPECT_EQ(in.Roster[0].ID, registry::AgentID("", "solo")) << "no repository, no scope";

  // A path that does not exist cannot be resolved and is used as given; it is already absolute.
  EXPECT_EQ(UnidentifiedID(root_ + "/missing"), "path:" + root_ + "/missing");
}

TEST_F(RosterTest, RepoInputAtReadsTheGivenCheckout) {
  const std::string dir = Checkout("g", {{".kesh/agent.toml", "[[agent]]\nname = \"solo\"\n"}});
  // Describes a different repository from the one at dir, and its path must not be read while a
  // checkout is given.
  const RepositoryRef ref{"remote:github.com/acme/widgets", "widgets", "acme", "/elsewhere"};
  const RepoInput in = RepoInputAt(ref, dir);
  EXPECT_EQ(in.ID, ref.id);
  EXPECT_EQ(in.Name, "widgets");
  EXPECT_EQ(in.Owner, "acme");
  EXPECT_EQ(in.Path, dir);
  ASSERT_FALSE(in.Roster.empty());
  const RepositoryRef here = RepoRefFor(dir);
  // The scope follows the checkout, although the id, name and owner above came from ref.
  EXPECT_EQ(in.Roster[0].ID, registry::AgentID(registry::AgentScope(&here), "solo"));
  // With no checkout given, ref.path is the one read.
  EXPECT_EQ(RepoInputAt(RepositoryRef{"x", "x", "", dir}, "").Path, dir);
}

// In the first case the spaces go, "docs" and the ".." after it cancel, and "agents/r.md" is left.
// In "../x.md" there is nothing before the ".." to cancel, so it stays.
TEST(CharterPath, Cleaned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" ./docs//../agents/r.md ", "agents/r.md"}, {"", ""}, {"   ", ""}, {"a/./b/", "a/b"},
      {"../x.md", "../x.md"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(charterPath(in), want) << in;
}

// One alone takes the singular; zero counts as plural.
TEST(Plural, Counts) {
  EXPECT_EQ(Plural(1, "map"), "1 map");
  EXPECT_EQ(Plural(0, "map"), "0 maps");
  EXPECT_EQ(Plural(8, "map"), "8 maps");
}

}  // namespace
}  // namespace kesh::agentmap
