#include "builtins/builtins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testing/temp_dir.h"

namespace kesh::builtins {
namespace {

TEST(Builtins, TableHoldsEveryColumnInOrder) {
  struct Row {
    const char* name;
    const char* instead;
    bool here_takes_tasks;
    bool takes_plan;
  };
  const Row want[] = {
      {"mirel", "drafts plans", false, false},
      {"wrenfold", "explores ideas", false, false},
      {"ravnmark", "builds worker agents", true, false},
      {"kesh-setup", "sets up a repository", false, false},
      {"kesh-coordinator", "runs a plan's steps", false, true},
  };
  ASSERT_EQ(Agents().size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Agent& a = Agents()[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(a.Name, want[i].name);
    EXPECT_EQ(a.Kind, "conversational");
    EXPECT_EQ(a.Charter, "agents/" + std::string(a.Name) + ".md");
    EXPECT_EQ(a.Glyph, "agents/" + std::string(a.Name) + "/icon.svg");
    EXPECT_EQ(a.Chart, "agents/" + std::string(a.Name) + "/flowchart.json");
    EXPECT_EQ(a.Instead, want[i].instead);
    EXPECT_EQ(a.HereTakesTasks, want[i].here_takes_tasks);
    EXPECT_EQ(a.TakesPlan, want[i].takes_plan);
    // The role, an em dash with a blank on each side, then what it does.
    EXPECT_NE(a.Purpose.find(" \u2014 "), std::string_view::npos);
    EXPECT_TRUE(a.Teach.starts_with("When your owner wants "));
    EXPECT_TRUE(a.Teach.ends_with("; never start it yourself."));
  }
  EXPECT_EQ(Agents()[0].Purpose,
            "project manager \u2014 drafts a project plan with you, proposes who takes each step, "
            "and files the tasks when you say go; starts no agent");
  EXPECT_EQ(Agents()[4].Purpose,
            "coordinator \u2014 runs a plan in motion: takes its next ready step, starts one "
            "worker for it as a helper, and says every start, stop and wait out loud; decides "
            "nothing in Mirel's place and merges nothing");
  EXPECT_EQ(Agents()[4].Teach,
            "When your owner wants a plan's steps run without starting each agent by hand, tell "
            "them to run `kesh run coordinator P-n`; never start it yourself.");
  EXPECT_EQ(Names(), (std::vector<std::string>{"mirel", "wrenfold", "ravnmark", "kesh-setup",
                                               "kesh-coordinator"}));
  std::vector<std::string> teach = Teachings();
  ASSERT_EQ(teach.size(), 5u);
  EXPECT_EQ(teach[2],
            "When your owner wants a worker agent built, tell them to run `kesh run ravnmark`; "
            "never start it yourself.");
}

TEST(Builtins, LookupsByName) {
  struct Case {
    const char* name;
    const char* named;  // "" for none
    const char* of;
  };
  const Case cases[] = {
      {"  MIREL \t", "mirel", "mirel"},
      {"kesh-mirel", "", "mirel"},
      {"Kesh-Setup", "kesh-setup", "kesh-setup"},
      {"kesh-kesh-setup", "", "kesh-setup"},
      {"kesh-", "", ""},
      {"", "", ""},
      {"coordinator", "", ""},
      {"kesh-coordinator", "kesh-coordinator", "kesh-coordinator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Agent* named = Named(c.name);
    EXPECT_EQ(named ? std::string(named->Name) : "", c.named);
    EXPECT_EQ(IsName(c.name), named != nullptr);
    const Agent* of = Of(c.name);
    EXPECT_EQ(of ? std::string(of->Name) : "", c.of);
  }
}

TEST(Builtins, LocalNamesAndSentences) {
  std::optional<Local> renamed = LocalOf(" Kesh-Mirel ");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->agent->Name, "mirel");
  EXPECT_EQ(renamed->Name, "kesh-mirel");
  EXPECT_TRUE(renamed->IsRenamed());
  EXPECT_EQ(renamed->NoTaskStep(), "kesh-mirel drafts plans; it takes no task step.");

  std::optional<Local> bare = LocalOf("mirel");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->IsRenamed());
  EXPECT_EQ(bare->NotRetirable(),
            "mirel is built into Kesh for every repository; it cannot be retired or untracked.");

  std::optional<Local> coordinator = LocalOf("kesh-coordinator");
  ASSERT_TRUE(coordinator);
  EXPECT_EQ(coordinator->NoTaskStep(),
            "kesh-coordinator runs a plan's steps; it takes no task step.");
  EXPECT_FALSE(LocalOf("reviewer"));
}

TEST(Builtins, HereRenamesOrDropsWhatARepositoryAlreadyHolds) {
  struct Case {
    const char* what;
    std::set<std::string> held;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing held", {}, {"mirel", "wrenfold", "ravnmark", "kesh-setup", "kesh-coordinator"}},
      {"ravnmark held",
       {"ravnmark"},
       {"mirel", "wrenfold", "kesh-ravnmark", "kesh-setup", "kesh-coordinator"}},
      {"both names of mirel held",
       {"mirel", "kesh-mirel"},
       {"wrenfold", "ravnmark", "kesh-setup", "kesh-coordinator"}},
      {"only the prefixed name held",
       {"kesh-wrenfold"},
       {"mirel", "wrenfold", "ravnmark", "kesh-setup", "kesh-coordinator"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Local> here = Here([&](std::string_view n) { return c.held.contains(std::string(n)); });
    std::vector<std::string> names;
    for (const Local& l : here) names.push_back(l.Name);
    EXPECT_EQ(names, c.want);
  }
  std::vector<Local> here = Here([](std::string_view n) { return n == "ravnmark"; });
  ASSERT_EQ(here.size(), 5u);
  EXPECT_EQ(here[2].agent->Name, "ravnmark");
  EXPECT_TRUE(here[2].IsRenamed());
}

TEST(Builtins, LookupsByPath) {
  struct Case {
    const char* declared_in;
    const char* charter_ref;
    const char* of_charter;  // "" for none
    const char* lineage;
  };
  const Case cases[] = {
      {"/opt/plug/kesh-protocol/agents/wrenfold.md", "", "wrenfold", "wrenfold"},
      {"agents/wrenfold.md", "", "", ""},
      {"/x/other-plugin/agents/mirel.md", "", "", ""},
      {"", "", "", ""},
      // A repository's own file has no built-in lineage, whatever it points at.
      {"/repo/.kesh/agent.toml", "/p/kesh-protocol/agents/mirel.md", "", ""},
      {"   ", "/p/kesh-protocol/agents/mirel.md", "", "mirel"},
      {"", "/p/kesh-protocol/agents/kesh-coordinator.md", "", "kesh-coordinator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.declared_in) + " | " + c.charter_ref);
    const Agent* of = OfCharter(c.declared_in);
    EXPECT_EQ(of ? std::string(of->Name) : "", c.of_charter);
    EXPECT_EQ(IsCharter(c.declared_in), of != nullptr);
    const Agent* lineage = LineageOf(c.declared_in, c.charter_ref);
    EXPECT_EQ(lineage ? std::string(lineage->Name) : "", c.lineage);
  }

  EXPECT_EQ(DeclaringDir("/repo/.kesh/agent.toml"), (std::pair<std::string, bool>{"/repo/.kesh", false}));
  EXPECT_EQ(DeclaringDir(""), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(DeclaringDir("/p/kesh-protocol/agents/mirel.md"), (std::pair<std::string, bool>{"", true}));
}

TEST(Builtins, PluginPaths) {
  const Agent& mirel = Agents()[0];
  EXPECT_EQ(mirel.CharterIn(""), "agents/mirel.md");
  EXPECT_EQ(mirel.GlyphIn(""), "");
  EXPECT_EQ(mirel.ChartIn(""), "");
  EXPECT_EQ(mirel.CharterIn("/p/kesh-protocol/"), "/p/kesh-protocol/agents/mirel.md");
  EXPECT_EQ(mirel.GlyphIn("/p/kesh-protocol"), "/p/kesh-protocol/agents/mirel/icon.svg");
  EXPECT_EQ(mirel.ChartIn("/p/kesh-protocol"), "/p/kesh-protocol/agents/mirel/flowchart.json");
  EXPECT_EQ(mirel.Renamed(), "kesh-mirel");
  EXPECT_EQ(mirel.HereSkill(), "mirel-here");
  EXPECT_EQ(mirel.HereSkillRel(), ".claude/skills/mirel-here/SKILL.md");
  EXPECT_EQ(mirel.HereSkillIn("/repo"), "/repo/.claude/skills/mirel-here/SKILL.md");
  EXPECT_EQ(PluginSkill("kesh-plan"), "skills/kesh-plan/SKILL.md");
  // Every charter in the plugin folder is recognised by its tail.
  for (const Agent& a : Agents()) EXPECT_EQ(OfCharter(a.CharterIn("/p/kesh-protocol")), &a);
}

TEST(Builtins, HasHereSkillNeedsAFile) {
  testing::TempDir repo;
  const Agent& mirel = Agents()[0];
  EXPECT_FALSE(mirel.HasHereSkill(repo.path()));
  std::filesystem::create_directories(mirel.HereSkillIn(repo.path()));
  EXPECT_FALSE(mirel.HasHereSkill(repo.path())) << "a folder named SKILL.md is no skill";
  std::filesystem::remove(mirel.HereSkillIn(repo.path()));
  testing::WriteFile(mirel.HereSkillIn(repo.path()), "# here\n");
  EXPECT_TRUE(mirel.HasHereSkill(repo.path()));
  EXPECT_FALSE(Agents()[1].HasHereSkill(repo.path()));
}

}  // namespace
}  // namespace kesh::builtins
