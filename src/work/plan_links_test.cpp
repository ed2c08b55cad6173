/*
 * Checks how plans that replace one another are linked, when a replacement is refused, and which
 * lanes show several steps at their front. The link and lane tests build plans and step views in
 * memory and compare whole results with tables. The refusal tests plant rows in a store, because
 * that check reads the named plan and its successor from the database.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;
using testdata::PlanStart;

::kesh::work::Plan P(std::string id, std::string state, std::string replaces = "", std::string exploration = "",
                     bool started = true, std::string repo = kPlanRepo) {
  ::kesh::work::Plan p;
  p.ID = std::move(id);
  p.Title = "plan " + p.ID;
  p.State = std::move(state);
  p.Repository = std::move(repo);
  p.ReplacesID = std::move(replaces);
  p.Exploration = std::move(exploration);
  // Plans get a start time unless told otherwise, drafts included; leaving it out is what makes a
  // link say NeverStarted.
  if (started) p.StartedAt = PlanStart();
  return p;
}

// old → new, as the links read from both ends.
std::map<std::string, std::string> Successors(const std::map<std::string, planLinkPair>& links) {
  std::map<std::string, std::string> out;
  for (const auto& [id, pair] : links) {
    // Each link is followed forward and then back: if P-5 replaces P-2, the entry of P-5 must name
    // P-2 in turn. A link known at one end only fails here, even when the map returned matches.
    if (pair.ReplacedBy) {
      out[id] = pair.ReplacedBy->ID;
      auto back = links.find(pair.ReplacedBy->ID);
      EXPECT_TRUE(back != links.end() && back->second.Replaces && back->second.Replaces->ID == id) << id;
    }
  }
  return out;
}

TEST(PlanLinks, Table) {
  struct Case {
    const char* name;
    std::vector<::kesh::work::Plan> plans;
    // Older plan to the one that replaces it; empty when no link may be made.
    std::map<std::string, std::string> want;
  };
  // A link needs a stopped plan, a successor with a higher number and the same repository. When
  // P-7 and P-5 both name P-2, the lower number, P-5, wins although it is listed later. Plans of
  // one exploration link in number order, P-4 to P-6 to P-8, without naming each other. A plan
  // that names another leaves the chain: P-6 names P-1, so P-4 gets no successor. P-10 follows
  // P-9, which a text comparison would turn round.
  const std::vector<Case> cases = {
      {"first namer wins", {P("P-7", "draft", "P-2"), P("P-5", "draft", "P-2"), P("P-2", "stopped")}, {{"P-2", "P-5"}}},
      {"higher number", {P("P-3", "draft", "P-9"), P("P-9", "stopped")}, {}},
      {"in motion", {P("P-3", "draft", "P-1"), P("P-1", "in_motion")}, {}},
      {"other repository", {P("P-3", "draft", "P-1"), P("P-1", "stopped", "", "", true, "remote:github.com/acme/x")}, {}},
      {"exploration chain",
       {P("P-8", "draft", "", "E-1"), P("P-4", "stopped", "", "E-1"), P("P-6", "stopped", "", "E-1")},
       {{"P-4", "P-6"}, {"P-6", "P-8"}}},
      {"next of chain names another",
       {P("P-4", "stopped", "", "E-1"), P("P-6", "draft", "P-1", "E-1"), P("P-1", "stopped")},
       {{"P-1", "P-6"}}},
      {"numbers not text", {P("P-10", "draft", "", "E-1"), P("P-9", "stopped", "", "E-1")}, {{"P-9", "P-10"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Successors(planLinks(c.plans)), c.want) << c.name;
}

TEST(PlanLinks, NeverStartedInEveryLink) {
  // P-1 was stopped without a start time, so the link to it says so; P-2 has one from the helper's
  // default, so the link the other way does not.
  auto links = planLinks({P("P-1", "stopped", "", "E-1", false), P("P-2", "draft", "P-1", "E-1")});
  ASSERT_TRUE(links["P-2"].Replaces);
  EXPECT_TRUE(links["P-2"].Replaces->NeverStarted);
  ASSERT_TRUE(links["P-1"].ReplacedBy);
  EXPECT_FALSE(links["P-1"].ReplacedBy->NeverStarted);
  // Here the exploration alone makes the link, and a started P-1 clears the flag.
  auto started = planLinks({P("P-1", "stopped", "", "E-1", true), P("P-2", "draft", "", "E-1")});
  EXPECT_FALSE(started["P-2"].Replaces->NeverStarted);
}

TEST(PlanLinks, Numbers) {
  EXPECT_EQ(planNumber("P-12"), 12);
  // Zero is a readable number here, although IsPlanID does not take P-0 as a plan's id.
  EXPECT_EQ(planNumber("P-0"), 0);
  // -1 marks text that is no plan number. A sign or a space after the hyphen is refused too,
  // though a lenient number parser would take it.
  for (const char* bad : {"", "P-", "Q-1", "P-1a", "p-1", "P--1", "P- 1"}) EXPECT_EQ(planNumber(bad), -1) << bad;
}

class PlanReplacesTest : public testdata::PlanFixture {
 public:
  std::string Refused(const std::string& named, const std::string& repo = kPlanRepo) {
    // Counting the plans before and after shows that the check writes no plan, whether it accepts
    // or refuses.
    const int64_t before = Count("SELECT COUNT(*) FROM plans");
    auto r = planReplaces(Context::Background(), db(), named, repo);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plans"), before);
    // Folds three outcomes into one string. The "accepted" and "error" prefixes keep an accepted
    // id or a store failure from passing as a refusal sentence.
    if (r) return "accepted " + *r;
    auto* ref = AsRefusal(r.error());
    return ref ? ref->sentence : "error " + r.error().text();
  }
};

TEST_F(PlanReplacesTest, Refusals) {
  Plan("P-1", "draft");
  Plan("P-2", "in_motion", PlanStart());
  Plan("P-3", "stopped", PlanStart(), PlanStart() + kHour);
  Plan("P-4", "draft");
  // P-4 is now the successor of P-3, which makes P-3 unavailable although it is stopped.
  Run("UPDATE plans SET replaces = 'P-3' WHERE id = 'P-4'");
  // Stopped without ever being started, which is still enough to be replaced.
  Plan("P-5", "stopped", std::nullopt, PlanStart() + kHour);
  Plan("P-6", "draft", std::nullopt, std::nullopt, "remote:github.com/acme/other");

  EXPECT_EQ(Refused("P-1"),
            "P-1 is still a draft — stop it first (kesh plan stop P-1 --note \"…\"), then create the plan that "
            "replaces it.");
  EXPECT_EQ(Refused("P-2"),
            "P-2 is in motion — stop it first (kesh plan stop P-2 --note \"…\"), then create the plan that "
            "replaces it.");
  EXPECT_EQ(Refused("P-3"), "P-3 is already replaced by P-4 — a plan is replaced once.");
  // A draft of another repository: the repository is what is refused.
  EXPECT_EQ(Refused("P-6"), "P-6 is a plan of other, not of shop — a plan replaces a plan of its own repository.");
  // The white space around the id is gone in the sentence as well.
  EXPECT_EQ(Refused(" P-9 "), "there is no plan P-9.");
  // A blank name means that nothing is replaced: it is accepted and comes back empty.
  EXPECT_EQ(Refused("  "), "accepted ");
  EXPECT_EQ(Refused(" P-5"), "accepted P-5");
}

// A step view at the front of its lane, with a task in the given state
// ("" for none loaded).
StepView Front(std::string key, std::string lane, std::string taskState) {
  StepView s;
  s.Step.Kind = "task";
  s.Step.Key = std::move(key);
  s.Step.Lane = std::move(lane);
  // Without a state the Task pointer stays null, which LanesAtFront must cope with.
  if (!taskState.empty()) {
    auto t = std::make_shared<::kesh::work::Task>();
    t->State = std::move(taskState);
    s.Task = std::move(t);
  }
  return s;
}

TEST(LanesAtFront, Table) {
  auto paused = Front("p", "builder", "");
  paused.Paused = true;
  auto behind = Front("o", "builder", "");
  // An open step before it keeps this one from the front of the lane.
  behind.OpenBefore = {"a"};
  struct Case {
    const char* name;
    std::vector<StepView> steps;
    std::vector<LaneFront> want;
  };
  // A lane is reported when two or more of its steps are at the front and at least one of them is
  // ready; two in hand alone leave nothing to order. Lane names are compared exactly, so "builder"
  // and " builder" are two lanes, listed as they first appear, but a lane of white space alone is
  // not reported. Keys keep the order of the steps.
  const std::vector<Case> cases = {
      {"two in hand", {Front("a", "builder", "active"), Front("b", "builder", "active")}, {}},
      {"in hand and ready",
       {Front("a", "builder", "active"), Front("b", "builder", "ready")},
       {{.Lane = "builder", .InHand = {"a"}, .Ready = {"b"}}}},
      {"no task loaded counts as ready",
       {Front("a", "builder", ""), Front("b", "builder", "")},
       {{.Lane = "builder", .Ready = {"a", "b"}}}},
      {"paused and behind not counted", {Front("a", "builder", "ready"), paused, behind}, {}},
      {"blocked and waiting not counted",
       {Front("a", "builder", "ready"), Front("b", "builder", "blocked"), Front("c", "builder", "waiting_for_human")},
       {}},
      {"white space makes two fronts",
       {Front("a", "builder", "ready"), Front("b", " builder", "ready"), Front("c", "builder", "ready"),
        Front("d", " builder", "ready")},
       {{.Lane = "builder", .Ready = {"a", "c"}}, {.Lane = " builder", .Ready = {"b", "d"}}}},
      {"blank lane", {Front("a", " ", "ready"), Front("b", " ", "ready")}, {}},
  };
  for (const Case& c : cases) {
    PlanView v;
    v.Steps = c.steps;
    EXPECT_EQ(LanesAtFront(v), c.want) << c.name;
  }
}

TEST(LanesAtFront, Words) {
  PlanView v;
  v.Steps = {Front("a", "builder", "active"), Front("b", "builder", "ready")};
  // The full sentence is compared, so a change of wording in OrderingWords has to be made here
  // too.
  EXPECT_EQ(OrderingWords(v),
            std::vector<std::string>{
                "ordering: builder has 2 task steps at the front of its lane — 1 in hand (a), 1 ready (b) — make "
                "each ready step come after the one before it, in the order you choose (the in-hand ones first), "
                "so the lane shows one at a time — unless your owner asked for them side by side."});
  // With nothing in hand, that part of the sentence is dropped and only "2 ready (k, m)" remains.
  FrontChange c;
  c.Lane = "x";
  c.Ready = {"k", "m"};
  EXPECT_NE(c.Words().find("x has 2 task steps at the front of its lane — 2 ready (k, m) — make"), std::string::npos);
}

}  // namespace
}  // namespace kesh::work
