// Tracking and untracking over a real engine: real registry.db, real
// declarations files in real git checkouts (one a linked worktree), and
// the definitions list filled by the test.
#include "places/track.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "hooks/declarations.h"
#include "places/state.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::places {
namespace {

namespace stdfs = std::filesystem;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

Time TrackAt(int64_t s) { return Time(std::chrono::seconds(s)); }

constexpr char kSessionsKept[] =
    ". Sessions it was bound to are kept and are ad-hoc again — they ran, and deleting the "
    "evidence would be the worse bargain.";

// An agent makes the session bound by env and an empty one makes it adhoc, so a test can see
// untracking change both fields. StartedAt is fixed at one second, so passing Time{} as last
// leaves a session with a start but no event.
registry::Session SessionIn(std::string id, std::string cwd, std::string agent, Time last) {
  registry::Session s;
  s.ID = std::move(id);
  s.Cwd = std::move(cwd);
  s.AgentID = std::move(agent);
  s.BoundBy = s.AgentID.empty() ? "adhoc" : "env";
  s.StartedAt = TrackAt(1);
  s.LastEventAt = last;
  return s;
}

// The pure helpers.

TEST(FirstSentence, CutsAtTheFirstStopOrLineAndAt120Bytes) {
  const std::string long_text(200, 'a');
  // The accent takes bytes 120 and 121 of the text, so a cut after 120 would split it; the
  // expected result falls back to 119 letters.
  const std::string accented = std::string(119, 'x') + "é" + "tail";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  Reviews every change. Then more.", "Reviews every change"},
      {"First line\nsecond line", "First line"},
      {".starts with a stop", ".starts with a stop"},
      {"No stop at all", "No stop at all"},
      {long_text, std::string(120, 'a') + "…"},
      // The cut keeps whole characters.
      {accented, std::string(119, 'x') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FirstSentence(c.in), c.want);
  }
}

// Each rejected path fails a different step of the climb: c has web where .claude is needed, d
// ends at the root, f has skills where agents is needed, and a ends at home. The two left keep
// their input order.
TEST(ReposOf, OnlyAgentsFoldersOfARepositoryOtherThanHome) {
  const std::vector<std::string> paths = {
      "/home/me/.claude/agents/a.md",      // the home folder's own
      "/work/api/.claude/agents/b.md",     // a repository's
      "/work/web/agents/c.md",             // not under .claude
      "/.claude/agents/d.md",              // the root
      "/work/web/.claude/agents/e.md",
      "/work/other/.claude/skills/f.md",
  };
  EXPECT_EQ(ReposOf(paths, "/home/me"), (std::vector<std::string>{"/work/api", "/work/web"}));
  EXPECT_EQ(RepoOf(paths, "/home/me"), "/work/api");
  EXPECT_EQ(RepoOf({"/home/me/.claude/agents/a.md"}, "/home/me"), "");
  // Only the exact home folder is left out.
  EXPECT_EQ(RepoOf({"/home/me/src/.claude/agents/a.md"}, "/home/me"), "/home/me/src");
}

TEST(PickRepo, TheLatestSessionWinsAndATieKeepsTheEarlierRepository) {
  // PickRepo reads HOME itself, so the variable is set to make the last check independent of who
  // runs the test.
  testing::ScopedEnv home("HOME", "/home/me");
  const std::vector<std::string> defs = {"/w/a/.claude/agents/r.md", "/w/b/.claude/agents/r.md"};
  auto state = [](std::vector<registry::Session> ss) {
    registry::State st;
    for (registry::Session& s : ss) {
      // Copied first because an assignment evaluates its right side before its left: s.ID as the
      // key would be read after s was moved from.
      std::string id = s.ID;
      st.Sessions[id] = std::make_shared<const registry::Session>(std::move(s));
    }
    return st;
  };
  // /w/a comes first in defs, so a result of /w/b shows that time decided. In the second case 20
  // beats 10, though the session is in /w/b/x. The sibling case gives /w/bb the latest time, 50,
  // which must not count for /w/b. In the last one s2 has a start at one second and no event, so
  // 10 stays ahead.
  struct Case {
    const char* name;
    registry::State st;
    std::string want;
  } cases[] = {
      {"no session", state({}), "/w/a"},
      {"later in b", state({SessionIn("s1", "/w/a", "", TrackAt(10)), SessionIn("s2", "/w/b/x", "", TrackAt(20))}), "/w/b"},
      {"tie", state({SessionIn("s1", "/w/a", "", TrackAt(10)), SessionIn("s2", "/w/b", "", TrackAt(10))}), "/w/a"},
      {"a sibling prefix is not the repository",
       state({SessionIn("s1", "/w/a", "", TrackAt(10)), SessionIn("s2", "/w/bb", "", TrackAt(50))}), "/w/a"},
      {"start time without events",
       state({SessionIn("s1", "/w/a", "", TrackAt(10)), SessionIn("s2", "/w/b", "", Time{})}), "/w/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickRepo(c.st, defs), c.want);
  }
  EXPECT_EQ(PickRepo(registry::State{}, {"/home/me/.claude/agents/r.md"}), "");
}

// The session is in /w/api/src. /w/ap is a prefix of that text but is followed by i, not a slash,
// and a folder below the session's own is not known by it.
TEST(KnowsRepo, TheFolderOrBelowIt) {
  registry::State st;
  st.Sessions["s"] = std::make_shared<const registry::Session>(SessionIn("s", "/w/api/src", "", TrackAt(1)));
  EXPECT_TRUE(KnowsRepo(st, "/w/api"));
  EXPECT_TRUE(KnowsRepo(st, "/w/api/src"));
  EXPECT_FALSE(KnowsRepo(st, "/w/ap"));
  EXPECT_FALSE(KnowsRepo(st, "/w/api/src/deeper"));
}

TEST(FileDeclaredName, ABuiltInCharterDoesNotCount) {
  // Both states hold a declared agent and differ only in the path, so the results turn on whether
  // DeclaredIn is a charter. The recorded name is Mirel and the lookup mirel, which covers the
  // case-blind match.
  auto with = [](std::string declared_in) {
    registry::State st;
    registry::Agent a;
    a.ID = "agt_mirel";
    a.Name = "Mirel";
    a.Declared = true;
    a.DeclaredIn = std::move(declared_in);
    st.Agents[a.ID] = std::make_shared<const registry::Agent>(std::move(a));
    return st;
  };
  registry::State file = with("/w/api/.kesh/agent.toml");
  registry::State charter = with("/plugins/kesh-protocol/agents/mirel.md");
  EXPECT_TRUE(FileDeclaredName(&file, "mirel"));
  EXPECT_FALSE(FileDeclaredName(&charter, "mirel"));
  EXPECT_FALSE(FileDeclaredName(nullptr, "mirel"));
  EXPECT_FALSE(FileDeclaredName(&file, "other"));
}

// Over a real engine. Checkouts live under /var/tmp: /tmp is scratch.
class TrackEngine : public ::testing::Test {
 protected:
  // HOME points at a temporary folder, so PickRepo leaves that one out and the test with a
  // definition in it can expect a refusal.
  TrackEngine() : repos_("/var/tmp"), home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()));
    ASSERT_TRUE(e_);
    ASSERT_NE(e_->Reg(), nullptr);
  }

  std::string Repo(const std::string& name) {
    const std::string dir = repos_.Sub(name);
    kesh::testing::InitRepo(dir);
    return dir;
  }

  // A fatal assertion ends this helper, not the test that called it, so a failed update is
  // reported and the test goes on.
  void Put(std::vector<registry::Session> sessions, std::vector<registry::Agent> agents = {}) {
    Status st = e_->Reg()->Model().Update([&](registry::State& s) {
      for (registry::Agent& a : agents) {
        s.Touch(a.ID);
        s.PutAgent(a);
      }
      for (registry::Session& x : sessions) {
        s.Touch(x.ID);
        s.PutSession(x);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  static registry::Agent Agent(std::string id, std::string name, std::string declared_in) {
    registry::Agent a;
    a.ID = std::move(id);
    a.Name = std::move(name);
    // Declared follows from the path and has to be worked out before the string is moved away.
    a.Declared = !declared_in.empty();
    a.DeclaredIn = std::move(declared_in);
    return a;
  }

  void Definitions(std::vector<wire::Definition> defs) {
    // The list is captured by value, so it outlives the call and stays as given: tracked does not
    // turn true after TrackAgent succeeds, and a second request gets as far as the write.
    StateOf(*e_).definitions = [defs](Time) {
      wire::Definitions d;
      d.definitions = defs;
      return d;
    };
  }

  // The order counts. Members are built top to bottom, so home_dir_ has to exist before home_
  // takes its path, and destroyed bottom to top, so the engine goes before the folders it works
  // in.
  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  testing::ScopedEnv home_;
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(TrackEngine, UntrackRemovesEveryDeclarationAndKeepsTheSessionsAdHoc) {
  const std::string a = Repo("a"), b = Repo("b");
  const std::string fa = a + "/.kesh/agent.toml", fb = b + "/.kesh/agent.toml";
  // The file in a declares a second agent and survives the edit; the one in b declares only the
  // reviewer, so removal empties it and the file is deleted.
  WriteFile(fa, "[[agent]]\nname = \"reviewer\"\n\n[[agent]]\nname = \"helper\"\n");
  WriteFile(fb, "name = \"reviewer\"\n");
  // ses_b works one level below b, so its file has to be found by going up. ses_a and ses_c share
  // a folder, which yields a single file. ses_c belongs to the other agent and must come through
  // unchanged.
  Put({SessionIn("ses_a", a, "agt_reviewer", TrackAt(5)), SessionIn("ses_b", b + "/src", "agt_reviewer", TrackAt(6)),
       SessionIn("ses_c", a, "agt_helper", TrackAt(7))},
      {Agent("agt_reviewer", "reviewer", fa), Agent("agt_helper", "helper", fa)});

  wire::TrackAgentResult r = UntrackAgent(*e_, "reviewer", TrackAt(100));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.name, "reviewer");
  EXPECT_EQ(r.wrote, fa);
  EXPECT_EQ(r.at, TrackAt(100));
  EXPECT_EQ(r.detail, "stopped tracking \"reviewer\" — removed from " + fa + ", " + fb + " (" + fb +
                          " declared nothing else and was deleted)" + kSessionsKept);

  EXPECT_FALSE(stdfs::exists(fb));
  Result<std::vector<std::string>> left = hooks::DeclaredNames(fa);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, std::vector<std::string>{"helper"});

  auto snap = e_->Reg()->Model().Snapshot();
  EXPECT_EQ(snap->FindAgent("agt_reviewer"), nullptr);
  EXPECT_NE(snap->FindAgent("agt_helper"), nullptr);
  // Both began as bound by env, so the two fields show that the binding was cleared, not just
  // absent.
  for (const char* id : {"ses_a", "ses_b"}) {
    SCOPED_TRACE(id);
    const registry::Session* s = snap->FindSession(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->AgentID, "");
    EXPECT_EQ(s->BoundBy, "adhoc");
  }
  EXPECT_EQ(snap->FindSession("ses_c")->AgentID, "agt_helper");
}

// The three answers come from three depths: the blank name is turned away first, the built-in
// after a look at the snapshot, and ghost goes through the whole run, finds no file and no record,
// and succeeds without a change.
TEST_F(TrackEngine, UntrackAnswersForNamesItCannotOrNeedNotChange) {
  const std::string a = Repo("a");
  Put({SessionIn("ses_a", a, "", TrackAt(5))});
  struct Case {
    std::string name, want;
  } cases[] = {
      {"   ", "no agent name was given"},
      {"Mirel", "mirel is built into Kesh for every repository; it cannot be retired or untracked."},
      {"ghost", "\"ghost\" was not tracked, so nothing changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::TrackAgentResult r = UntrackAgent(*e_, c.name, TrackAt(100));
    EXPECT_EQ(r.detail, c.want);
    EXPECT_EQ(r.ok, c.name == "ghost");
    EXPECT_EQ(r.name, c.name);  // as given
  }
}

TEST_F(TrackEngine, UntrackForgetsARecordNoFileDeclares) {
  const std::string a = Repo("a");
  // The empty path makes scout an undeclared record and a has no declarations file, so the loop
  // edits nothing and the registry update is the whole change. The id is found by name, from the
  // trimmed form of the padded argument.
  Put({SessionIn("ses_a", a, "agt_scout", TrackAt(5))}, {Agent("agt_scout", "scout", "")});
  wire::TrackAgentResult r = UntrackAgent(*e_, " scout ", TrackAt(100));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.wrote, "");
  EXPECT_EQ(r.detail,
            std::string("stopped tracking \"scout\". It was not declared in any file Kesh knows, so "
                        "only the record was forgotten") +
                kSessionsKept);
  EXPECT_EQ(e_->Reg()->Model().Snapshot()->FindAgent("agt_scout"), nullptr);
}

TEST_F(TrackEngine, UntrackingABuiltInARepositoryDeclaresRemovesThatDeclaration) {
  const std::string a = Repo("a");
  const std::string fa = a + "/.kesh/agent.toml";
  // The file's declaration is what lifts the refusal a built-in name gets when no file declares
  // it. The second agent keeps the file from being deleted, so detail carries no note about that.
  WriteFile(fa, "[[agent]]\nname = \"mirel\"\n\n[[agent]]\nname = \"helper\"\n");
  Put({SessionIn("ses_a", a, "agt_mirel", TrackAt(5))}, {Agent("agt_mirel", "mirel", fa)});
  wire::TrackAgentResult r = UntrackAgent(*e_, "mirel", TrackAt(100));
  EXPECT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "stopped tracking \"mirel\" — removed from " + fa + kSessionsKept);
  EXPECT_EQ(hooks::DeclaredNames(fa).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{"helper"});
}

TEST_F(TrackEngine, AFileThatDoesNotParseStopsTheLoopAndKeepsWhatWasEdited) {
  // Folders are taken in order, so a's file is edited before b's is met.
  const std::string a = Repo("a"), b = Repo("b");
  const std::string fa = a + "/.kesh/agent.toml", fb = b + "/.kesh/agent.toml";
  WriteFile(fa, "[[agent]]\nname = \"reviewer\"\n\n[[agent]]\nname = \"helper\"\n");
  WriteFile(fb, "name = [broken\n");
  // Worked in below the broken file's folder, which that file would govern.
  Put({SessionIn("ses_a", a, "agt_reviewer", TrackAt(5)),
       SessionIn("ses_b", b + "/src", "agt_reviewer", TrackAt(6))},
      {Agent("agt_reviewer", "reviewer", fa)});

  wire::TrackAgentResult r = UntrackAgent(*e_, "reviewer", TrackAt(100));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.detail.find(fb), std::string::npos) << r.detail;
  EXPECT_NE(r.detail.find("does not parse"), std::string::npos) << r.detail;
  EXPECT_EQ(hooks::DeclaredNames(fa).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{"helper"});
  EXPECT_EQ(ReadFile(fb), "name = [broken\n");
  // The record survives because the loop returned before the registry update.
  EXPECT_NE(e_->Reg()->Model().Snapshot()->FindAgent("agt_reviewer"), nullptr);
}

TEST_F(TrackEngine, TrackAnswersNotBuiltWhileThereIsNoDefinitionsList) {
  const std::string a = Repo("a");
  Put({SessionIn("ses_a", a, "", TrackAt(5))});
  // Definitions is not called here, so the list in StateOf is unset. The repository is one a
  // session worked in, which leaves the missing list as the reason for the refusal.
  wire::TrackAgentResult r = TrackAgent(*e_, "reviewer", a, TrackAt(100));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.detail, kTrackNotBuilt);
  EXPECT_FALSE(stdfs::exists(a + "/.kesh"));
  EXPECT_EQ(TrackAgent(*e_, "  ", a, TrackAt(100)).detail, "no agent name was given");
}

TEST_F(TrackEngine, TrackWritesTheDefinitionUnderItsOwnSpellingAndRegistersIt) {
  const std::string a = Repo("a");
  const std::string def = a + "/.claude/agents/reviewer.md";
  WriteFile(def, "---\nname: reviewer\n---\n");
  Put({SessionIn("ses_a", a + "/src", "", TrackAt(5))});
  Definitions({{.name = "reviewer",
                .description = "Reviews every change. Then it says so.",
                .found_in = {def}}});

  // Asked for with a capital and without a folder: the name matches case-blind, and a is picked as
  // the repository that holds both the definition and the session.
  wire::TrackAgentResult r = TrackAgent(*e_, "Reviewer", "", TrackAt(100));
  const std::string file = a + "/.kesh/agent.toml";
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.name, "reviewer");
  EXPECT_EQ(r.wrote, file);
  EXPECT_TRUE(r.created);
  EXPECT_EQ(r.detail, "\"reviewer\" is now tracked. Kesh wrote " + file +
                          " — it is a file in your repo, so commit it, ignore it or delete it as "
                          "you like. The agent reads `declared` until its first session.");
  std::vector<hooks::Declaration> ds = hooks::ReadDeclarations(a);
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].Name, "reviewer");
  EXPECT_EQ(ds[0].Purpose, "Reviews every change");
  Result<std::vector<hooks::NamedCharter>> charters = hooks::NamedCharters(file);
  ASSERT_TRUE(charters) << charters.error().text();
  ASSERT_EQ(charters->size(), 1u);
  EXPECT_EQ((*charters)[0].Charter, ".claude/agents/reviewer.md");
  ASSERT_TRUE(r.agent_id);
  // Worked out here from scope and name, then looked up, so the answer is checked against the
  // registry and not just against itself.
  EXPECT_EQ(*r.agent_id, registry::AgentID(e_->ScopeOf(a), "reviewer"));
  const registry::Agent* agent = e_->Reg()->Model().Snapshot()->FindAgent(*r.agent_id);
  ASSERT_NE(agent, nullptr);
  EXPECT_TRUE(agent->Declared);
  EXPECT_EQ(agent->DeclaredIn, file);

  // A second write of the same name is WriteDeclaration's refusal.
  wire::TrackAgentResult again = TrackAgent(*e_, "reviewer", a, TrackAt(101));
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.detail.find("already declared"), std::string::npos) << again.detail;
}

TEST_F(TrackEngine, TrackRefusesTargetsItHasNoReasonToWriteInto) {
  const std::string a = Repo("a");
  const std::string elsewhere = Repo("elsewhere");
  const std::string home_def = home_dir_.path() + "/.claude/agents/solo.md";
  Put({SessionIn("ses_a", a, "", TrackAt(5))});
  // The scratch definition lies in the very folder its case names, so it passes the check for a
  // known folder and is stopped by the scratch check after it. The known one is refused on its
  // flag, before a folder is considered.
  Definitions({
      {.name = "solo", .found_in = {home_def}},
      {.name = "scratch", .found_in = {"/tmp/kesh-track-never/.claude/agents/scratch.md"}},
      {.name = "known", .found_in = {a + "/.claude/agents/known.md"}, .tracked = true},
      {.name = "wanted", .found_in = {a + "/.claude/agents/wanted.md"}},
  });
  // elsewhere is a real checkout but has neither a session nor the definition. Spelling it through
  // a/.. does not help: a path that is not clean is refused before sessions are consulted, and the
  // message repeats it as typed.
  struct Case {
    std::string name, folder, want;
  } cases[] = {
      {"solo", "",
       "\"solo\" was found only outside a repo, so there is nowhere obvious to write "
       ".kesh/agent.toml. Run `kesh agent init --name solo` in the repo you want it in."},
      {"scratch", "/tmp/kesh-track-never",
       "/tmp/kesh-track-never is a temporary or scratch directory. An agent declared there is a "
       "test, not an intention, and Kesh would ignore it on the next scan."},
      {"wanted", elsewhere,
       elsewhere + " is not a directory Kesh has seen a session in, and \"wanted\" was not found "
                   "there. Kesh will not write into a path it has no other reason to know."},
      {"wanted", a + "/../elsewhere",
       a + "/../elsewhere is not a directory Kesh has seen a session in, and \"wanted\" was not "
           "found there. Kesh will not write into a path it has no other reason to know."},
      {"known", "", "\"known\" is already tracked"},
      {"nobody", "",
       "no definition named \"nobody\" was found. Kesh tracks agents it can show you the source "
       "of; `kesh agent init --name nobody` writes one directly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.folder);
    wire::TrackAgentResult r = TrackAgent(*e_, c.name, c.folder, TrackAt(100));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.detail, c.want);
  }
  EXPECT_FALSE(stdfs::exists("/tmp/kesh-track-never"));
  EXPECT_FALSE(stdfs::exists(elsewhere + "/.kesh"));
  EXPECT_FALSE(stdfs::exists(a + "/.kesh"));
}

TEST_F(TrackEngine, AFolderHoldingTheDefinitionIsAcceptedAndItsFirstPathIsTheCharterOtherwise) {
  const std::string a = Repo("a");
  const std::string other = Repo("other");
  // The visitor definition lies in the other repository, so it takes a session to make a an
  // accepted target for it.
  Definitions({{.name = "holder", .found_in = {a + "/.claude/agents/holder.md"}},
               {.name = "visitor", .found_in = {other + "/.claude/agents/visitor.md"}}});
  // No session worked in a, but it holds the definition.
  wire::TrackAgentResult r = TrackAgent(*e_, "holder", a, TrackAt(100));
  ASSERT_TRUE(r.ok) << r.detail;
  // Where no path lies inside the target, the charter is the path as found.
  Put({SessionIn("ses_a", a, "", TrackAt(5))});
  r = TrackAgent(*e_, "visitor", a, TrackAt(100));
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_FALSE(r.created);
  Result<std::vector<hooks::NamedCharter>> ds = hooks::NamedCharters(a + "/.kesh/agent.toml");
  ASSERT_TRUE(ds) << ds.error().text();
  ASSERT_EQ(ds->size(), 2u);
  // The holder path is inside a and is stored relative to it; the visitor path would begin with ..
  // and so stays in full.
  EXPECT_EQ((*ds)[0].Charter, ".claude/agents/holder.md");
  EXPECT_EQ((*ds)[1].Charter, other + "/.claude/agents/visitor.md");
}

TEST_F(TrackEngine, AFileThatDoesNotParseIsRefusedAndLeftAlone) {
  const std::string a = Repo("a");
  const std::string file = a + "/.kesh/agent.toml";
  WriteFile(file, "name = [broken\n");
  // The session makes a an accepted folder, so the refusal comes from WriteDeclaration and not
  // from the checks before it.
  Put({SessionIn("ses_a", a, "", TrackAt(5))});
  Definitions({{.name = "reviewer", .found_in = {a + "/.claude/agents/reviewer.md"}}});
  wire::TrackAgentResult r = TrackAgent(*e_, "reviewer", a, TrackAt(100));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.detail.find(file + " does not parse, so Kesh will not write to it"), std::string::npos)
      << r.detail;
  EXPECT_EQ(ReadFile(file), "name = [broken\n");
}

TEST_F(TrackEngine, ADeclarationInALinkedWorktreeNamesTheMainCheckout) {
  const std::string a = Repo("a");
  const std::string wt = repos_.Sub("a-wt");
  // By default Git will not check out one branch in two worktrees, so the new one gets a branch of
  // its own.
  kesh::testing::Git(a, {"worktree", "add", "-q", "-b", "side", wt});
  Put({SessionIn("ses_w", wt, "", TrackAt(5))});
  Definitions({{.name = "reviewer", .found_in = {wt + "/.claude/agents/reviewer.md"}}});
  wire::TrackAgentResult r = TrackAgent(*e_, "reviewer", wt, TrackAt(100));
  // Writing in the worktree still counts as success; detail names a as the place the change has to
  // reach.
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.wrote, wt + "/.kesh/agent.toml");
  EXPECT_EQ(r.detail, "declared in a worktree: Kesh shows reviewer once this change reaches the "
                      "main checkout at " + a + ".");
}

}  // namespace
}  // namespace kesh::places
