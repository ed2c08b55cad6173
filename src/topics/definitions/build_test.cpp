// The definitions topic over real definition folders, a registry state and
// an outputs state with sub-agent runs.
#include "topics/definitions/build.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_record.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "testing/temp_dir.h"

namespace kesh::topics::definitions {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// extra goes inside the front matter and must end with its own newline, or the closing dashes
// would join its last line.
void Define(const std::string& folder, const std::string& name, const std::string& extra = "") {
  WriteFile(folder + "/.claude/agents/" + name + ".md",
            "---\nname: " + name + "\n" + extra + "---\nDo the work.\n");
}

struct Fixture {
  registry::State reg;
  outputs::State out;

  // The id is also the map key, so the ids a test picks set the order in which SessionFolders
  // meets the folders.
  void Session(const std::string& id, const std::string& cwd) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->Cwd = cwd;
    reg.Sessions[id] = s;
  }
  void Agent(const std::string& id, const std::string& name, bool declared) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = id;
    a->Name = name;
    a->Declared = declared;
    reg.Agents[id] = a;
  }
  // Replaces both maps whole; a second call does not add to the first.
  void Runs(std::map<std::string, int64_t, std::less<>> runs,
            std::map<std::string, Time, std::less<>> first = {}) {
    out.SubagentRuns = std::move(runs);
    out.SubagentFirstAt = std::move(first);
  }
  // The default skip lets every folder through. Without it the system's rule would apply, and that
  // leaves out temporary folders such as the ones these tests write to.
  wire::Definitions Build(const std::string& home,
                          std::function<bool(std::string_view)> skip = [](std::string_view) {
                            return false;
                          }) {
    return BuildDefinitions({.registry = &reg, .outputs = &out, .home = home, .skip = skip});
  }
};

TEST(Definitions, NothingFoundIsAnEmptyListWithTheFixedWords) {
  TempDir home;
  Fixture f;
  const wire::Definitions d = f.Build(home.path());
  EXPECT_TRUE(d.definitions.empty());
  // runtimes is fixed at 1 and does not depend on anything being found.
  EXPECT_EQ(d.counts, (wire::DefinitionCounts{.runtimes = 1}));
  ASSERT_TRUE(d.scanned);
  // The home folder is scanned but is not counted as a repository.
  EXPECT_EQ(d.scanned->repos, 0);
  EXPECT_EQ(d.scanned->files, 0);
  Result<std::string> j = json::Encode(d);
  ASSERT_TRUE(j) << j.error().text();
  // Pins the whole encoding, key order and fixed sentences included; the angle brackets in the
  // last sentence are written as escapes.
  EXPECT_EQ(*j,
            "{\"definitions\":[],\"counts\":{\"total\":0,\"suggested\":0,\"tracked\":0,"
            "\"runtimes\":1},\"scanned\":{\"repos\":0,\"files\":0,\"detail\":\"read "
            ".claude/agents/*.md in every repo Kesh has seen a session in, plus ~/.claude/agents "
            "— nowhere else. Kesh does not walk the disk looking for agents\"},\"not_scanned\":[{"
            "\"runtime\":\"codex\",\"why\":\"Codex has no named-agent definitions to read — it "
            "has no equivalent of .claude/agents/. This is a fact about Codex, not a failure to "
            "look.\"}],\"runs_seen_covers\":\"invocations as a subagent. A session started with "
            "`claude --agent \\u003cname\\u003e` is not counted: the transcript records no agent "
            "name, so Kesh cannot see it. A zero here does not mean the agent never runs.\"}");
  // Without any state the topic is the same.
  EXPECT_EQ(BuildDefinitions({.home = home.path()}), d);
}

TEST(Definitions, RunsTrackingAndTheSuggestionOrder) {
  TempDir home, root;
  const std::string a = root.Sub("a"), b = root.Sub("b"), scratch = root.Sub("scratch");
  Define(a, "general-purpose");  // the runtime's own: never listed
  Define(a, "once", "description: Runs once.\n");
  Define(a, "thrice");
  Define(b, "tracked");
  Define(b, "idle");
  Define(scratch, "hidden");
  Define(home.path(), "mine", "model: opus\n");
  Fixture f;
  f.Session("ses_a", a);
  f.Session("ses_a2", a);  // one folder, read once
  f.Session("ses_b", b);
  f.Session("ses_s", scratch);
  // An empty working folder is dropped by SessionFolders and must not reach the scan.
  f.Session("ses_none", "");
  // In id order the undeclared x is held first, the declared y replaces it, and z, also declared,
  // loses to y on its larger id. The expected tracked_as is therefore y.
  f.Agent("agt_tracked@x", "tracked", false);
  f.Agent("agt_tracked@y", "tracked", true);
  f.Agent("agt_tracked@z", "tracked", true);
  const Time first = FromUnix(1'800'000'000);
  // The 40 runs of general-purpose would top the suggestions if built-in names were not dropped.
  // The zero time for thrice checks that a stored but unknown time reads the same as a missing
  // one.
  f.Runs({{"once", 1}, {"thrice", 3}, {"tracked", 9}, {"general-purpose", 40}},
         {{"once", first}, {"thrice", Time{}}});
  const wire::Definitions d =
      f.Build(home.path(), [&](std::string_view p) { return p == scratch; });

  std::vector<std::string> names;
  for (const wire::Definition& x : d.definitions) names.push_back(x.name);
  // The suggested ones come first by runs, 3 then 1. The rest follow with 9, 0 and 0, and the tie
  // between idle and mine falls to the name.
  EXPECT_EQ(names, (std::vector<std::string>{"thrice", "once", "tracked", "idle", "mine"}));
  EXPECT_EQ(d.counts, (wire::DefinitionCounts{.total = 5, .suggested = 2, .tracked = 1, .runtimes = 1}));
  // Five sessions give two folders: a is shared by two of them, scratch is skipped and the empty
  // one is dropped.
  EXPECT_EQ(d.scanned->repos, 2);

  // The rows stand in the sorted order checked above, since the loop pairs them with the
  // definitions by index.
  struct Want {
    bool suggest;
    std::string because;
    int64_t runs;
    std::optional<std::string> as;
  } want[] = {
      {true, "it has run 3 times as a subagent and Kesh is not tracking it", 3, std::nullopt},
      {true, "it has run 1 time as a subagent and Kesh is not tracking it", 1, std::nullopt},
      {false, "Kesh is already tracking this one", 9, "agt_tracked@y"},
      {false, "Kesh has not seen it run, so it is listed but not suggested", 0, std::nullopt},
      {false, "Kesh has not seen it run, so it is listed but not suggested", 0, std::nullopt},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const wire::Definition& x = d.definitions[i];
    EXPECT_EQ(x.suggest, want[i].suggest);
    EXPECT_EQ(x.suggest_because, want[i].because);
    EXPECT_EQ(x.runs_seen, want[i].runs);
    EXPECT_EQ(x.tracked_as, want[i].as);
    EXPECT_EQ(x.tracked, want[i].as.has_value());
  }
  EXPECT_EQ(d.definitions[1].runs_since, first);
  EXPECT_EQ(d.definitions[1].description, "Runs once.");
  EXPECT_TRUE(IsZero(d.definitions[0].runs_since));
  // Index 4 is mine, the one definition that comes from the home folder.
  EXPECT_EQ(d.definitions[4].scope, "user");
  EXPECT_EQ(d.definitions[4].model, "opus");
  // Unknown times and untracked agents are written null.
  Result<std::string> j = json::Encode(d.definitions[0]);
  ASSERT_TRUE(j);
  // Checked on thrice, which has runs but a zero first time and no agent, so all three fields show
  // their empty form.
  EXPECT_NE(j->find("\"runs_since\":null,\"tracked\":false,\"tracked_as\":null"), std::string::npos)
      << *j;
}

std::vector<std::string> NamesOf(const wire::Definitions& d) {
  std::vector<std::string> out;
  for (const wire::Definition& w : d.definitions) out.push_back(w.name);
  return out;
}

// A caller's kept folders stand for the registry's: each session folder
// once, in session order, and the skip rule still applies to them.
TEST(Definitions, KeptFoldersAreTheSessionsFoldersEachOnce) {
  TempDir a, b, home;
  Define(a.path(), "alpha");
  Define(b.path(), "beta");
  Fixture f;
  f.Session("ses_1", b.path());
  f.Session("ses_2", a.path());
  f.Session("ses_3", b.path());
  f.Session("ses_4", "");
  const std::vector<std::string> folders = SessionFolders(&f.reg);
  // Session order puts b before a; ses_3 repeats b and ses_4 has no folder.
  EXPECT_EQ(folders, (std::vector<std::string>{b.path(), a.path()}));
  EXPECT_TRUE(SessionFolders(nullptr).empty());

  DefinitionsInputs in{.registry = &f.reg, .outputs = &f.out, .home = home.path(),
                       .skip = [](std::string_view) { return false; }, .folders = &folders};
  // A borrowed list and one made from the registry must lead to the same topic.
  EXPECT_EQ(NamesOf(BuildDefinitions(in)), NamesOf(f.Build(home.path())));
  // Nothing has run, so suggestion and runs tie and the name decides, although b's folder came
  // first in the list.
  EXPECT_EQ(NamesOf(BuildDefinitions(in)), (std::vector<std::string>{"alpha", "beta"}));
  // Only the skip changes; the borrowed list still holds both folders, so the filter has to work
  // on it too.
  in.skip = [&](std::string_view p) { return p == a.path(); };
  EXPECT_EQ(NamesOf(BuildDefinitions(in)), (std::vector<std::string>{"beta"}));
}

TEST(Definitions, TheSystemsOwnRuleLeavesScratchFoldersOut) {
  TempDir home;
  TempDir tmp;  // under the temporary root: scratch to the system
  Define(tmp.path(), "scratchy");
  Fixture f;
  f.Session("ses_t", tmp.path());
  // skip is left unset on purpose, which makes BuildDefinitions fall back to outputs::SkipFolder.
  const wire::Definitions d = BuildDefinitions({.registry = &f.reg, .home = home.path()});
  EXPECT_TRUE(d.definitions.empty());
  // Zero here shows that the folder was left out before the scan, not that its definition was
  // filtered afterwards.
  EXPECT_EQ(d.scanned->repos, 0);
}

}  // namespace
}  // namespace kesh::topics::definitions
