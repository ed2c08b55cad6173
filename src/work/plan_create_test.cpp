/*
 * Exercises plan creation through the store on a fixture database, then the smaller rules about
 * finding a live step, changing a plan and choosing a lane. The creation tests check both the
 * returned plan and the rows behind it, and compare row counts taken before and after a refused
 * request. The last two tests need no database: they run tables of inputs against the exact
 * sentence expected, where an empty sentence means the input is accepted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/store.h"
#include "work/testdata/explore_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

class PlanCreateTest : public testdata::ExploreFixture {
 public:
  // The return type is spelled in full because the fixture's Plan method, which inserts a row,
  // hides the type's name inside this class. The fixture's lease is given up before the store is
  // entered.
  Result<::kesh::work::Plan> Create(CreatePlanReq req) {
    lease.reset();
    return store->Capabilities().plans->CreatePlan(Context::Background(), std::move(req));
  }
  // Session and agent are padded and the agent is capitalised, so a plan made from this request
  // also shows the cleaning: " Mirel " must come back as "mirel".
  CreatePlanReq Req(const std::string& title = "Ship the shop") {
    return CreatePlanReq{.Title = title, .Repository = kPlanRepo, .Session = " ses_m ", .Agent = " Mirel "};
  }
  // Three counts held as one value, so a single comparison notices a row added to any of the three
  // tables.
  struct Written {
    int64_t plans, events, journal;
    friend bool operator==(const Written&, const Written&) = default;
  };
  Written Now() {
    return {Count("SELECT COUNT(*) FROM plans"), Count("SELECT COUNT(*) FROM plan_events"),
            Count("SELECT COUNT(*) FROM journal")};
  }
  // The refusal's sentence, checking that it wrote nothing.
  std::string Refused(CreatePlanReq req) {
    const Written before = Now();
    auto r = Create(std::move(req));
    EXPECT_FALSE(r);
    EXPECT_EQ(Now(), before);
    // After an unexpected success the empty string also fails the caller's comparison with a
    // sentence, so the case is reported there too.
    return r ? "" : testdata::RefusalSentence(r.error());
  }
};

TEST_F(PlanCreateTest, IdsFollowByNumberAndTheRowIsADraft) {
  auto first = Create(Req(" Ship the shop "));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, "P-1");
  EXPECT_EQ(first->Title, "Ship the shop");
  EXPECT_EQ(first->State, "draft");
  EXPECT_EQ(first->CreatedBySession, "ses_m");
  EXPECT_EQ(first->CreatedByAgent, "mirel");
  EXPECT_EQ(first->CreatedAt, now);
  // Links the request left out must be stored as NULL rather than as empty text, and the
  // repository key is the repository in lower case.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plans WHERE id = 'P-1' AND exploration_id IS NULL AND replaces IS NULL AND "
                  "repository_key = lower('" + kPlanRepo + "')"),
            1);
  auto data = queryAll<std::string>(
      db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
      "SELECT data FROM plan_events WHERE plan_id = 'P-1' AND kind = 'created'");
  ASSERT_TRUE(data && data->size() == 1u);
  // The goal and done_when keys are written even when empty, while an exploration that was not
  // given has no key at all. The whole text is compared, so the order of the keys counts too.
  EXPECT_EQ(data->front(), "{\"by_agent\":\"mirel\",\"done_when\":\"\",\"goal\":\"\",\"repository\":\"" + kPlanRepo +
                       "\",\"title\":\"Ship the shop\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_create'"), 1);

  // The highest number decides, not the highest text. As text "P-9" sorts after "P-10", and
  // counting on from it would give P-10 a second time; by number the next is P-11.
  Plan("P-9", "stopped");
  Plan("P-10", "stopped");
  auto next = Create(Req());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->ID, "P-11");
}

TEST_F(PlanCreateTest, RefusalsWriteNothingAndFreeTheId) {
  // Title and repository are both blank here, and only the title's sentence comes back, which
  // fixes the order of the two checks.
  CreatePlanReq blank = Req("  ");
  blank.Repository = " ";
  EXPECT_EQ(Refused(blank), "a plan needs a title — one line saying what it is for.");
  CreatePlanReq nowhere = Req();
  nowhere.Repository = "\t";
  EXPECT_EQ(Refused(nowhere),
            "a plan needs the repository it is in, and Kesh could not place this one — say which with `repository`, "
            "or create it from a session working in that repository.");
  CreatePlanReq missing = Req();
  missing.Exploration = "E-4";
  EXPECT_EQ(Refused(missing), "there is no exploration E-4.");
  CreatePlanReq replaces = Req();
  replaces.Replaces = "P-7";
  EXPECT_EQ(Refused(replaces), "there is no plan P-7.");
  // Four refusals came before this, yet the first plan made is still P-1: a refused request uses
  // up no number.
  auto made = Create(Req());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->ID, "P-1");
}

TEST_F(PlanCreateTest, APlanComesOfAHandedExplorationOfItsRepository) {
  // One exploration for each answer: E-1 in the fixture's default state, E-2 shelved with words
  // the refusal must quote, E-3 usable, E-4 handed but in another repository, and E-5 in a state
  // the creation code does not know and must refuse.
  Exploration("E-1");
  Exploration("E-2", "shelved", "shelve_words = 'not this year'");
  Exploration("E-3", "handed");
  Exploration("E-4", "handed", "", "remote:github.com/acme/other");
  Exploration("E-5", "drafted");
  struct Case {
    std::string id, sentence;
  } cases[] = {
      {"E-1",
       "E-1 is open — a plan comes of a handed exploration: your owner answers \"hand\" to a round's question and "
       "wrenfold writes the plan document first."},
      {"E-2",
       "E-2 is shelved — «not this year». A plan comes of a handed exploration; your owner reopens it with their "
       "words first."},
      {"E-4", "E-4 is an exploration of other, not of shop — a plan names an exploration of its own repository."},
      {"E-5", "E-5 is in a state this Kesh does not know (\"drafted\") — no plan was made; a newer Kesh wrote it."},
      {"idea", "\"idea\" is not an exploration — an exploration is E-n, as `explore list` prints it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CreatePlanReq r = Req();
    r.Exploration = c.id;
    EXPECT_EQ(Refused(r), c.sentence);
  }
  CreatePlanReq fromE3 = Req();
  // The padded id must be trimmed before the lookup and before it is stored, since both the plan
  // and its event are checked for the bare "E-3".
  fromE3.Exploration = " E-3 ";
  auto first = Create(fromE3);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Exploration, "E-3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE plan_id = 'P-1' AND json_extract(data, '$.exploration') = "
                  "'E-3'"),
            1);
  // An exploration carries one plan at a time. P-1 is still a draft and blocks a second one; once
  // it is stopped the same request succeeds as P-2.
  EXPECT_EQ(Refused(fromE3),
            "E-3 is already planned — P-1 was made from it and is in draft; stop that plan first if this one "
            "replaces it.");
  Run("UPDATE plans SET state = 'stopped' WHERE id = 'P-1'");
  auto second = Create(fromE3);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->ID, "P-2");
}

TEST_F(PlanCreateTest, StepsLiveAndRemoved) {
  Plan("P-1", "draft");
  Step("P-1", "a", "task", 1);
  Step("P-1", "b", "task", 2, "removed_at = '" + stamp(now) + "'");
  Edge("P-1", "b", "a");
  // The plain loader also returns removed steps, with their removal time and their order, so a
  // caller that wants only live ones has to ask liveStep.
  auto removed = loadStepTx(db(), "P-1", "b");
  ASSERT_TRUE(removed && *removed) << (removed ? "not found" : removed.error().text());
  EXPECT_EQ((*removed)->RemovedAt, now);
  EXPECT_EQ((*removed)->After, std::vector<std::string>{"a"});
  // An unknown key is a successful read that found nothing: the outer result holds, the inner
  // optional is empty.
  auto none = loadStepTx(db(), "P-1", "zz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto live = liveStep(db(), "P-1", "a");
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->Kind, "task");
  // A removed step is refused in the words used for a step the plan lacks.
  auto refused = liveStep(db(), "P-1", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(testdata::RefusalSentence(refused.error()), "P-1 has no step \"b\".");
}

TEST(PlanChanges, WhichPlansMayChange) {
  struct Case {
    std::string state;
    bool amending;
    std::string sentence;
  } cases[] = {
      {"draft", false, ""},
      {"in_motion", true, ""},
      {"in_motion", false, "P-3 is in motion — change it with amend, which records your owner's words verbatim."},
      {"stopped", true, "P-3 is stopped — nothing more changes on it."},
      {"stopped", false, "P-3 is stopped — nothing more changes on it."},
  };
  // Only a plan in motion gives different answers with and without amending; a stopped one refuses
  // both ways.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.amending ? " amending" : ""));
    ::kesh::work::Plan p;
    p.ID = "P-3";
    p.State = c.state;
    const Status s = refuseUnlessChangeable(p, c.amending);
    EXPECT_EQ(s ? "" : testdata::RefusalSentence(s.error()), c.sentence);
  }
}

TEST(PlanLanes, ALaneNamesADeclaredAgent) {
  using Roster = std::optional<std::vector<std::string>>;
  // The padding and the capital show that names are compared trimmed and without regard to case,
  // while the refusal lists them trimmed but in their own case.
  const Roster declared = std::vector<std::string>{" Builder ", "reviewer"};
  struct Case {
    std::string lane;
    Roster roster;
    std::string sentence;
  } cases[] = {
      {"mirel", std::nullopt,
       "the door did not say who is declared, so a lane cannot be checked — nothing was written."},
      {"builder", declared, ""},
      {"REVIEWER", declared, ""},
      {"mirel", declared, "mirel drafts plans; it takes no task step."},
      {"kesh-mirel", declared, "kesh-mirel drafts plans; it takes no task step."},
      {"tester", declared,
       "no agent named \"tester\" is declared in shop — the declared agents are Builder, reviewer."},
      {"tester", std::vector<std::string>{}, "no agent named \"tester\" is declared in shop — it declares none at all."},
  };
  // An absent roster differs from an empty one: absent means nobody said who is declared, and that
  // is reported before the lane is looked at, even for "mirel". An empty roster is a real answer
  // that declares no agent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lane);
    const Status s = checkLane(c.lane, c.roster, kPlanRepo);
    EXPECT_EQ(s ? "" : testdata::RefusalSentence(s.error()), c.sentence);
  }
}

}  // namespace
}  // namespace kesh::work
