/*
 * Runs the index and the home lookups against real git checkouts in a temp folder, two of which
 * share one origin. The fixture resolves their ids once through the real resolver, and each test
 * fills a registry::State, mostly through Declare, and compares the answers with those ids.
 * Expected lists of several ids go through sortRepositoryIDs, because the index returns them in
 * key order. Tests that replace the git runner or the resolver put the real one back, since both
 * are shared by the whole process.
 */
#include "workbridge/repository_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "repos/git_runner.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::workbridge {
namespace {

using testing::TempDir;
using Ids = std::vector<std::string>;

// Relative to a checkout root, without a leading slash, so tests join it with "/".
const char kRavnSkill[] = ".claude/skills/ravnmark-here/SKILL.md";

// Real checkouts under one temp folder, each with an origin remote.
class Checkouts {
 public:
  std::string Make(const std::string& name, const std::string& origin) {
    const std::string dir = tmp_.Sub(name);
    testing::InitRepo(dir);
    testing::Git(dir, {"remote", "add", "origin", origin});
    // Symbolic links are resolved so that the path can be compared as text with the root git
    // reports, even if the temp folder sits behind a link. The folder must exist by now, which
    // InitRepo sees to.
    return std::filesystem::canonical(dir).string();
  }
  std::string Sub(const std::string& rel) const { return tmp_.Sub(rel); }

 private:
  TempDir tmp_;
};

// Agents are keyed by id, so a second one with an equal id would replace the first. Namesakes in
// one test therefore get different scopes.
void Declare(registry::State& st, const std::string& name, const std::string& repo,
             const std::string& scope = "") {
  auto a = std::make_shared<registry::Agent>();
  a->ID = registry::AgentID(scope, name);
  a->Name = name;
  a->Declared = true;
  // The declaration lies one level below the checkout, so the declaring folder the index sees is
  // repo + "/.kesh", not the repository root.
  a->DeclaredIn = repo.empty() ? "" : repo + "/.kesh/agent.toml";
  st.Agents[a->ID] = a;
}

class RepositoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    widgets_ = repos_.Make("widgets", "https://github.com/acme/widgets.git");
    widgets2_ = repos_.Make("widgets-copy", "https://github.com/acme/widgets.git");
    gears_ = repos_.Make("gears", "https://github.com/acme/gears.git");
    bare_ = repos_.Make("bare", "https://github.com/acme/bare.git");
    widgets_id_ = RepositoryIDOf(widgets_);
    gears_id_ = RepositoryIDOf(gears_);
    bare_id_ = RepositoryIDOf(bare_);
    // Stops early if the resolver names no repository, as blank expected ids would make later
    // comparisons meaningless.
    ASSERT_FALSE(widgets_id_.empty());
    ASSERT_FALSE(gears_id_.empty());
    ASSERT_EQ(RepositoryIDOf(widgets2_), widgets_id_);
  }

  Checkouts repos_;
  std::string widgets_, widgets2_, gears_, bare_;
  std::string widgets_id_, gears_id_, bare_id_;
};

TEST_F(RepositoryIndexTest, OneRemoteInTwoCheckoutsIsOneRepositoryAndBothPathsAreProbed) {
  // Only the second checkout keeps the here-skill: it is listed only when
  // that path is probed too.
  testing::WriteFile(widgets2_ + "/" + kRavnSkill, "here");
  registry::State st;
  Declare(st, "Alpha", widgets_);
  // The same lane and repository as the agent above, but from the other checkout: Known and
  // Declaring must still hold the id once.
  Declare(st, "alpha", widgets2_, "other");
  Declare(st, "Beta", gears_);
  RepositoryIndex idx = DeclaringRepositories(&st);
  Ids want_known = {widgets_id_, gears_id_};
  sortRepositoryIDs(want_known);
  EXPECT_EQ(idx.Known, want_known);
  EXPECT_EQ(idx.Declaring["alpha"], Ids{widgets_id_});
  EXPECT_EQ(idx.Declaring["beta"], Ids{gears_id_});
  EXPECT_EQ(idx.HereSkillKept["ravnmark"], Ids{widgets_id_});
}

TEST_F(RepositoryIndexTest, CharterBlankAndFolderSkillsAddNothing) {
  std::filesystem::create_directories(gears_ + "/" + kRavnSkill);  // a folder, not a file
  registry::State st;
  Declare(st, "ravnmark", "");
  // Copies the only agent registered so far, then turns the copy into a charter agent by pointing
  // DeclaredIn at a plugin file.
  auto charter = std::make_shared<registry::Agent>(*st.Agents.begin()->second);
  charter->ID = "agt_scout";
  charter->Name = "scout";
  charter->DeclaredIn = "/opt/plugin/kesh-protocol/agents/mirel.md";
  st.Agents[charter->ID] = charter;
  RepositoryIndex none = DeclaringRepositories(&st);
  EXPECT_TRUE(none.Known.empty());
  EXPECT_TRUE(none.Declaring.empty());

  Declare(st, "beta", gears_);
  // The index is a snapshot, so the state is indexed again after the new declaration.
  RepositoryIndex idx = DeclaringRepositories(&st);
  EXPECT_EQ(idx.Known, Ids{gears_id_});
  // operator[] would add a missing entry, so this holds both for no entry and for an empty list.
  EXPECT_TRUE(idx.HereSkillKept["ravnmark"].empty());
}

TEST_F(RepositoryIndexTest, AFolderGitCannotPlaceLeavesItsLaneUnknownNotAbsent) {
  // A checkout this process never placed, whose git calls fail (not for the
  // whole machine, so the other checkouts still answer).
  const std::string stuck = repos_.Make("stuck", "https://github.com/acme/stuck.git");
  struct FailingGit {
    // The member is initialised before the body runs, so it holds the real runner when the global
    // is replaced. The lambda keeps its own copy and passes every other folder on to it.
    explicit FailingGit(std::string root) : real(outputs::Git()) {
      outputs::Git() = [root = std::move(root), r = real](
                           const std::string& folder,
                           const outputs::GitArgs& args) -> Result<std::string> {
        if (folder == root) return Fail(Code::kUnavailable, "fork: out of processes");
        return r(folder, args);
      };
    }
    // Restoring in the destructor also covers an early exit from the block.
    ~FailingGit() { outputs::Git() = real; }
    outputs::GitFn real;
  };
  const std::string stuck_id = "remote:github.com/acme/stuck";
  registry::State st;
  Declare(st, "fenlow", stuck);                          // no scope recorded
  Declare(st, "kit", stuck, RepositoryScope(stuck_id));  // the daemon placed it once
  Declare(st, "scribe", gears_);
  Declare(st, "loner", repos_.Sub("plain"));  // in no checkout: placed, nowhere
  RepositoryIndex idx;
  {
    // Only the building runs with failing git. The lookups below work from the stored index, with
    // the real runner back in place.
    FailingGit failing(stuck);
    idx = DeclaringRepositories(&st);
  }
  EXPECT_EQ(idx.LanesIn(gears_id_), Ids{"scribe"});
  // Asked with contains, because operator[] would create the very entry that must be missing.
  EXPECT_FALSE(idx.Declaring.contains("fenlow"));
  // The two are fenlow and kit. The folder of loner is in no checkout, which counts as an answer
  // and not as a failure.
  ASSERT_EQ(idx.Unplaced.size(), 2u);
  ASSERT_EQ(idx.Unplaced["fenlow"].size(), 1u);
  const UnplacedDeclaration& fenlow = idx.Unplaced["fenlow"][0];
  EXPECT_EQ(fenlow.Folder, stuck + "/.kesh");
  EXPECT_EQ(fenlow.Scope, "");
  EXPECT_NE(fenlow.Why.find("out of processes"), std::string::npos) << fenlow.Why;
  EXPECT_NE(fenlow.Why.find("git rev-parse"), std::string::npos) << fenlow.Why;
  // Compares addresses: the lookup must return the stored declaration itself, found despite the
  // space and the capital.
  EXPECT_EQ(idx.UnknownLane(" Fenlow"), &fenlow);
  // The recorded scope stands in for the placing: kit is known to be in
  // stuck's repository, and only there.
  EXPECT_EQ(idx.UnknownLane("kit"), nullptr);
  EXPECT_EQ(idx.LanesIn(stuck_id), Ids{"kit"});
  EXPECT_TRUE(idx.LaneDeclared("kit", stuck_id));
  EXPECT_FALSE(idx.LaneDeclared("kit", gears_id_));
  // A lane that is merely unknown must not be reported as declared, even for the repository it
  // really lies in.
  EXPECT_FALSE(idx.LaneDeclared("fenlow", stuck_id));
}

TEST_F(RepositoryIndexTest, RepositoryScopeIsTheScopeOfItsDeclarations) {
  for (const std::string& dir : {gears_, bare_}) {
    std::optional<RepositoryRef> ref = repositoryRefOf(dir);
    ASSERT_TRUE(ref);
    // The scope worked out from the id alone must equal the one worked out from the full
    // reference, or a recorded scope would not match its repository.
    EXPECT_EQ(RepositoryScope(ref->id), registry::AgentScope(&*ref)) << ref->id;
  }
  const std::string local = "git:/home/ada/notes/.git";
  EXPECT_EQ(RepositoryScope(local), registry::AgentScopeOf(local, "notes", ""));
  EXPECT_EQ(RepositoryScope("  "), "");
}

TEST_F(RepositoryIndexTest, AddCheckoutsJoinsKnownOnlyWithAHereSkill) {
  registry::State st;
  Declare(st, "beta", gears_);
  RepositoryIndex idx = DeclaringRepositories(&st);
  // A checkout without the skill, a blank and a folder outside git each have to leave Known as it
  // was.
  idx.AddCheckouts({bare_, "   ", repos_.Sub("not-a-repo")});
  EXPECT_EQ(idx.Known, Ids{gears_id_});

  testing::WriteFile(bare_ + "/" + kRavnSkill, "here");
  // One checkout in two spellings: the resolved path is the same, so the id is listed once.
  idx.AddCheckouts({bare_ + "/", bare_});
  Ids want = {gears_id_, bare_id_};
  sortRepositoryIDs(want);
  EXPECT_EQ(idx.Known, want);
  EXPECT_EQ(idx.HereSkillKept["ravnmark"], Ids{bare_id_});
}

TEST_F(RepositoryIndexTest, Questions) {
  testing::WriteFile(gears_ + "/" + kRavnSkill, "here");
  registry::State st;
  Declare(st, "Beta", gears_);
  // Spaces, prefix and capital all go when the lane is formed, leaving "alpha".
  Declare(st, " agt_Alpha ", gears_);
  Declare(st, "beta", widgets_, "w");
  RepositoryIndex idx = DeclaringRepositories(&st);

  // ravnmark has no declaration here; it counts as a lane of gears only through the skill file
  // written above.
  EXPECT_EQ(idx.LanesIn(gears_id_), (Ids{"alpha", "beta", "ravnmark"}));
  EXPECT_EQ(idx.LanesIn(" " + gears_id_ + " "), (Ids{"alpha", "beta", "ravnmark"}));
  EXPECT_TRUE(idx.LanesIn(bare_id_).empty());

  EXPECT_TRUE(idx.LaneDeclared("  Ravnmark ", gears_id_));
  EXPECT_TRUE(idx.LaneDeclared("BETA", widgets_id_));
  EXPECT_FALSE(idx.LaneDeclared("alpha", widgets_id_));
  // The skill was written to gears alone, so the built-in is no lane of widgets.
  EXPECT_FALSE(idx.LaneDeclared("ravnmark", widgets_id_));

  Ids beta = {gears_id_, widgets_id_};
  sortRepositoryIDs(beta);
  EXPECT_EQ(idx.LaneRepositories(" Beta"), beta);
  EXPECT_EQ(idx.LaneRepositories("ravnmark"), Ids{gears_id_});
  EXPECT_TRUE(idx.LaneRepositories("nobody").empty());
}

TEST_F(RepositoryIndexTest, NoStateGivesAnEmptyIndex) {
  RepositoryIndex idx = DeclaringRepositories(nullptr);
  EXPECT_TRUE(idx.Known.empty());
  EXPECT_FALSE(idx.LaneDeclared("ravnmark", gears_id_));
  EXPECT_TRUE(idx.LanesIn(gears_id_).empty());
  // The null home function is harmless because a null state returns before it could be called.
  EXPECT_TRUE(agentHomesWith(nullptr, "agt_beta", nullptr, RepositoryIDOf).empty());
  wire::Sessions topic;
  topic.sessions.push_back(wire::Session{});
  topic.sessions.back().cwd = gears_;
  // Without a registry state, the topic's sessions are still resolved.
  EXPECT_EQ(repositoryDirsFrom(nullptr, &topic), (RepositoryDirs{{gears_, gears_id_}}));
}

TEST_F(RepositoryIndexTest, KeepsHereSkillLooksAtTheMainCheckout) {
  testing::WriteFile(gears_ + "/" + kRavnSkill, "here");
  // A folder at the skill's path does not count as a kept skill, which is why widgets gives false
  // below.
  std::filesystem::create_directories(widgets_ + "/" + kRavnSkill);
  std::filesystem::create_directories(gears_ + "/sub/deeper");
  // The skill lies at the checkout root, so the answer for a nested folder shows that the root is
  // looked up first.
  EXPECT_TRUE(KeepsHereSkill(gears_ + "/sub/deeper"));
  EXPECT_FALSE(KeepsHereSkill(widgets_));
  EXPECT_FALSE(KeepsHereSkill(bare_));
  EXPECT_FALSE(KeepsHereSkill(repos_.Sub("nowhere")));
}

TEST_F(RepositoryIndexTest, RepositoryDirsResolveEachFolderOnceInSourceOrder) {
  registry::State st;
  Declare(st, "beta", gears_);
  auto live = std::make_shared<registry::Session>();
  live->ID = "ses_live";
  live->Cwd = widgets_;
  auto ended = std::make_shared<registry::Session>();
  ended->ID = "ses_ended";
  ended->Cwd = bare_;
  // With an end time set the session counts as ended, so bare must not appear among the folders.
  ended->EndedAt = FromUnix(1);
  auto blank = std::make_shared<registry::Session>();
  blank->ID = "ses_blank";
  blank->Cwd = "   ";
  st.Sessions = {{live->ID, live}, {ended->ID, ended}, {blank->ID, blank}};
  wire::Sessions topic;
  // widgets repeats the live session's folder, and the last entry is blank; neither may cause
  // another resolver call.
  for (std::string cwd : {widgets_, repos_.Sub("plain"), std::string("  ")}) {
    topic.sessions.push_back(wire::Session{});
    topic.sessions.back().cwd = cwd;
  }
  int asked = 0;
  // This has to be a copy. A reference would follow the assignment below, and the counting lambda
  // would then call itself without end.
  ResolveRepositoryFn real = resolveRepository();
  resolveRepository() = [&](const std::string& folder) {
    ++asked;
    return real(folder);
  };
  RepositoryDirs dirs = repositoryDirsFrom(&st, &topic);
  // Put back before the checks, as the lambda refers to locals of this test and must not outlive
  // them.
  resolveRepository() = real;
  EXPECT_EQ(dirs, (RepositoryDirs{{gears_ + "/.kesh", gears_id_},
                                  {widgets_, widgets_id_},
                                  {repos_.Sub("plain"), ""}}));
  // One call each for gears' .kesh folder, widgets and plain.
  EXPECT_EQ(asked, 3);
}

TEST_F(RepositoryIndexTest, Homes) {
  registry::State st;
  Declare(st, "beta", gears_);
  Declare(st, "Beta", widgets_, "w");
  Declare(st, "alpha", bare_);
  Declare(st, "ravnmark", "");
  auto charter = std::make_shared<registry::Agent>(*st.Agents.at("agt_ravnmark"));
  charter->DeclaredIn = "/opt/plugin/kesh-protocol/agents/ravnmark.md";
  // The copy kept its id, so this replaces the blank declaration of ravnmark instead of adding a
  // second agent.
  st.Agents[charter->ID] = charter;

  // The id is registered, so only its own home counts, although a namesake is declared in widgets.
  EXPECT_EQ(AgentHomes(&st, "agt_beta"), Ids{gears_id_});
  EXPECT_EQ(AgentHomes(&st, "agt_alpha"), Ids{bare_id_});
  // Not registered under this scope: its namesakes' homes.
  Ids beta = {gears_id_, widgets_id_};
  sortRepositoryIDs(beta);
  EXPECT_EQ(AgentHomes(&st, "agt_beta@elsewhere"), beta);
  EXPECT_TRUE(AgentHomes(&st, "  ").empty());
  EXPECT_TRUE(AgentHomes(&st, "agt_@x").empty());
  // AgentHomes passes no built-in lookup, so the charter agent has no home here.
  EXPECT_TRUE(AgentHomes(&st, "agt_ravnmark").empty());

  auto remembered = [&](const std::string& id) { return id == "agt_ravnmark" ? gears_id_ : ""; };
  // The remembered home is used only for a charter declaration with a lookup at hand. The next two
  // cases take away first the lookup, then the charter.
  EXPECT_EQ(homeWith("agt_ravnmark", charter->DeclaredIn, remembered, RepositoryIDOf), gears_id_);
  EXPECT_EQ(homeWith("agt_ravnmark", charter->DeclaredIn, {}, RepositoryIDOf), "");
  EXPECT_EQ(homeWith("agt_beta", "", remembered, RepositoryIDOf), "");
  EXPECT_EQ(agentHomeWith(nullptr, RepositoryIDOf), "");
}

}  // namespace
}  // namespace kesh::workbridge
