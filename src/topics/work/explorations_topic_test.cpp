// Which explorations a build shows, the note shown instead, the round
// question as the contract's, and the repositories where mirel runs under
// its prefixed name.
#include "topics/work/explorations_topic.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/mirel_names.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "work/board/snapshot.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::work {
namespace {

// Walks one read after another through the outcomes of explorationReadOf, from no read at all to
// two rows with an empty note.
TEST(ExplorationRead, NotesOfEachKindOfRead) {
  EXPECT_EQ(explorationReadOf(nullptr, "no store here").note, "no store here");
  engine::WorkRead failed;
  failed.err = Error("disk I/O error");
  EXPECT_NE(explorationReadOf(&failed, "x").note.find("disk I/O error"), std::string::npos);
  engine::WorkRead remote;  // a store that keeps no work topic of its own
  EXPECT_EQ(explorationReadOf(&remote, "x").note,
            "explorations live on a machine's own work store in this version.");
  auto t = std::make_shared<kesh::work::WorkTopic>();
  engine::WorkRead notListed;
  // The read shares t, so the edits to t further down change what the same read shows.
  notListed.topic.store = t;
  EXPECT_EQ(explorationReadOf(&notListed, "x").note,
            "explorations live on a machine's own work store in this version.");
  // With the flag set, the error reaches the note; while it was unset, the remote sentence was
  // given instead.
  t->ExplorationsRead = true;
  t->ExplorationsErr = Error("no such table: explorations");
  EXPECT_NE(explorationReadOf(&notListed, "x").note.find("no such table"), std::string::npos);
  t->ExplorationsErr.reset();
  t->Explorations.resize(2);
  planview::explorationRead r = explorationReadOf(&notListed, "x");
  EXPECT_EQ(r.note, "");
  EXPECT_EQ(r.views.size(), 2u);
}

TEST(ExplorationRead, RoundQuestionIsTheStepsQuestion) {
  kesh::work::HumanRequest q;
  q.ID = 12;
  q.StepPlan = "E-3";
  // roundQuestion takes the step from its argument and does not read StepPlan or StepKey.
  q.StepKey = "round-2";
  q.Question = "Go on, shelve or hand?";
  q.AskedBySession = "the daemon's scan";
  q.AskAgent = "wrenfold";
  q.AskedAt = FromCivil(2026, 11, 3, 9, 0);
  wire::Question w = roundQuestion("E-3/round-2", q);
  EXPECT_EQ(w.id, "q-12");
  EXPECT_EQ(w.step, "E-3/round-2");
  EXPECT_EQ(w.task, "");
  // No kind or options were set on the request, and it comes out as a question answered in words.
  EXPECT_EQ(w.kind, "words");
  EXPECT_EQ(w.durability, "task");
  EXPECT_EQ(w.session, "kesh");
  EXPECT_EQ(w.agent, "wrenfold");
  EXPECT_EQ(w.age_s, 0);
  EXPECT_FALSE(w.answer);
  // The time is set with the words because roundQuestion copies an answer only once Answered()
  // holds, and then dereferences AnsweredAt.
  q.AnsweredAt = q.AskedAt + kHour;
  q.Answer = "go on";
  q.AnsweredVia = "app";
  w = roundQuestion("E-3/round-2", q);
  ASSERT_TRUE(w.answer);
  EXPECT_EQ(w.answer->words, "go on");
  EXPECT_EQ(w.answer->via, "app");
}

// Replaces the process-wide repository resolver with a fixed table for each test. The real one is
// saved before the swap and put back in TearDown, so that later tests do not see the table.
class MirelDeclaring : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = workbridge::resolveRepository();
    workbridge::resolveRepository() = [](const std::string& folder) -> std::optional<wire::RepositoryRef> {
      // The keys are the folders holding the declaring files. The first and fourth entries name
      // one repository in two spellings, "Own" and "own".
      const std::map<std::string, std::string> ids = {{"/src/own/.kesh", "remote:github.com/acme/Own"},
                                                      {"/src/both/.kesh", "remote:github.com/acme/both"},
                                                      {"/src/prefixed/.kesh", "remote:github.com/acme/prefixed"},
                                                      {"/src/again/.kesh", "remote:github.com/acme/own"},
                                                      {"/src/alpha/.kesh", "remote:github.com/acme/alpha"}};
      auto it = ids.find(folder);
      if (it == ids.end()) return std::nullopt;
      return wire::RepositoryRef{.id = it->second};
    };
  }
  void TearDown() override { workbridge::resolveRepository() = real_; }
  // Agents are keyed by scope and name, so declaring the same pair twice would replace the first.
  void Declare(const std::string& scope, const std::string& name, const std::string& in) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = registry::AgentID(scope, name);
    a->Name = name;
    a->Declared = true;
    a->DeclaredIn = in;
    st.Agents[a->ID] = a;
  }
  registry::State st;
  workbridge::ResolveRepositoryFn real_;
};

TEST_F(MirelDeclaring, OnlyRepositoriesWithTheirOwnMirel) {
  // This one and the "again" entry below are one repository. "again" sorts before "own", so the
  // lower-case spelling is the one expected in the result.
  Declare("own", "mirel", "/src/own/.kesh/agent.toml");
  // The capital in the name makes no difference: alpha is still expected in the list.
  Declare("alpha", "Mirel", "/src/alpha/.kesh/agent.toml");
  // The same repository from another folder counts once (the first by
  // agent id gives its spelling).
  Declare("again", "mirel", "/src/again/.kesh/agent.toml");
  // Declaring the prefixed name as well takes a repository off the list.
  Declare("both", "mirel", "/src/both/.kesh/agent.toml");
  Declare("both", "kesh-mirel", "/src/both/.kesh/agent.toml");
  Declare("prefixed", "kesh-mirel", "/src/prefixed/.kesh/agent.toml");
  // The built-in's own charter, and a folder in no repository.
  Declare("", "mirel", "/home/me/.kesh/rulebook/kesh-protocol/agents/mirel.md");
  // The table has no entry for this folder, so the resolver returns nothing and the declaration is
  // left out.
  Declare("lost", "mirel", "/src/lost/.kesh/agent.toml");
  Declare("own", "builder", "/src/own/.kesh/agent.toml");
  EXPECT_EQ(engine::mirelDeclaringFor(&st),
            (std::vector<std::string>{"remote:github.com/acme/alpha", "remote:github.com/acme/own"}));
  EXPECT_TRUE(engine::mirelDeclaringFor(nullptr).empty());

  // Only a listed repository gets the prefixed name. "both" is not on the list and keeps "mirel",
  // as does "shop", which nobody declared.
  auto runsAs = engine::mirelRunsAs(engine::mirelDeclaringFor(&st));
  EXPECT_EQ(runsAs("remote:github.com/acme/own"), "kesh-mirel");
  EXPECT_EQ(runsAs("remote:github.com/acme/both"), "mirel");
  EXPECT_EQ(runsAs("remote:github.com/acme/shop"), "mirel");
}

}  // namespace
}  // namespace kesh::topics::work
