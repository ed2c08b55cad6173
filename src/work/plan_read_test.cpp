/*
 * Checks what the plan store reports when plans are read, against rows that each test plants
 * through the fixture's helpers or plain SQL. Most reads go through the store's plans capability;
 * the last test calls stepBlockers directly. List and Get record a test failure and hand back an
 * empty value when a read errors, so tests that expect an error call the store themselves. Several
 * tests ask for one fact through both the list and the single read, since the two must agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;
using testdata::PlanStart;

class PlanReadTest : public testdata::PlanFixture {
 public:
  std::vector<PlanView> List(const std::string& repo) {
    auto r = store->Capabilities().plans->ListPlans(Context::Background(), repo);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::vector<PlanView>{};
  }
  std::vector<std::string> Ids(const std::vector<PlanView>& vs) {
    std::vector<std::string> out;
    for (const PlanView& v : vs) out.push_back(v.Plan.ID);
    return out;
  }
  PlanView Get(const std::string& id) {
    auto r = store->Capabilities().plans->GetPlan(Context::Background(), id);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : PlanView{};
  }
  // The reference points into vs, so the vector has to outlive it. A missing id records a failure
  // and yields a shared empty view, which lets the caller's later expectations run.
  const PlanView& Of(const std::vector<PlanView>& vs, const std::string& id) {
    for (const PlanView& v : vs)
      if (v.Plan.ID == id) return v;
    static const PlanView none;
    ADD_FAILURE() << id;
    return none;
  }
};

TEST_F(PlanReadTest, ListsByNumberAndRepository) {
  Plan("P-9", "draft");
  Plan("P-12", "draft");
  Plan("P-3", "draft");
  // Even with its repository_key overwritten, P-3 is expected under kPlanRepo and not under the
  // other repository.
  Run("UPDATE plans SET repository_key = '' WHERE id = 'P-3'");
  Plan("P-4", "draft", std::nullopt, std::nullopt, "remote:github.com/acme/other");
  // Plans sort by number, highest first. Descending text order would put P-9 ahead of P-12.
  EXPECT_EQ(Ids(List(kPlanRepo)), (std::vector<std::string>{"P-12", "P-9", "P-3"}));
  EXPECT_EQ(Ids(List("remote:github.com/acme/other")), std::vector<std::string>{"P-4"});
  EXPECT_EQ(Ids(List("")), (std::vector<std::string>{"P-12", "P-9", "P-4", "P-3"}));
}

TEST_F(PlanReadTest, RowOnlyDraftAndDerivedMotion) {
  Plan("P-1", "draft");
  Step("P-1", "set-in-motion", "gate", 0);
  Question("P-1", "set-in-motion");
  Step("P-1", "a", "task", 1);
  Step("P-1", "b", "task", 2);
  Step("P-1", "c", "gate", 3);
  Step("P-1", "gone", "task", 4, "removed_at = '2026-06-04T09:00:00Z'");
  Plan("P-2", "in_motion", PlanStart());
  Step("P-2", "a", "task", 1);
  Step("P-2", "b", "task", 2);
  Edge("P-2", "b", "a");

  auto vs = List(kPlanRepo);
  const PlanView& d = Of(vs, "P-1");
  // Total counts a, b and c. The set-in-motion gate and the removed step are left out, so five
  // planted rows give 3.
  EXPECT_EQ(d.Total, 3);
  EXPECT_EQ(d.Ended, 0);
  // A draft has its counts and its gate's question in the list, but no derived step views.
  EXPECT_TRUE(d.Steps.empty());
  EXPECT_FALSE(d.Derived);
  ASSERT_TRUE(d.DraftGate);
  EXPECT_EQ(d.DraftGate->Question, "May set-in-motion go ahead?");
  const PlanView& m = Of(vs, "P-2");
  EXPECT_TRUE(m.Derived);
  ASSERT_EQ(m.Steps.size(), 2u);
  // OpenBefore holds full step ids, not bare keys: b follows a, and a has not ended.
  EXPECT_EQ(m.Steps[1].OpenBefore, std::vector<std::string>{"P-2/a"});
  EXPECT_FALSE(m.DraftGate);
}

TEST_F(PlanReadTest, PausedUntilRestatedOrFiled) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "a", "task", 1);
  Step("P-1", "b", "task", 2);
  Step("P-1", "c", "task", 3, "task_id = 'T-1'");
  Task("T-1", "ready");
  PlanEvent("P-1", "paused", R"({"step":"a"})");
  PlanEvent("P-1", "paused", R"({"step":"b"})");
  // Of the three paused steps, b is cleared by this later restatement and c by the task it already
  // has, which leaves only a.
  PlanEvent("P-1", "restated", R"({"step":"b"})", PlanStart() + kHour);
  PlanEvent("P-1", "paused", R"({"step":"c"})");
  auto paused = [](const PlanView& v) {
    std::vector<std::string> out;
    for (const StepView& s : v.Steps)
      if (s.Paused) out.push_back(s.Step.Key);
    return out;
  };
  EXPECT_EQ(paused(Get("P-1")), std::vector<std::string>{"a"});
  // The temporary list lives to the end of this statement and the lambda copies the keys, so no
  // reference is kept past it.
  EXPECT_EQ(paused(Of(List(kPlanRepo), "P-1")), std::vector<std::string>{"a"});
  // A cleared pause stays in the history, so all four events are returned. The padded id must be
  // trimmed before the lookup.
  EXPECT_EQ(Get(" P-1 ").Events.size(), 4u);
}

TEST_F(PlanReadTest, LinksAndNeverStarted) {
  Plan("P-2", "stopped", std::nullopt, PlanStart() + kHour);
  Plan("P-5", "draft");
  Plan("P-7", "draft");
  Plan("P-8", "stopped", PlanStart(), PlanStart() + kHour);
  // Two drafts now claim to replace P-2. Only P-5, the lower number, is linked in either
  // direction; P-7 shows no Replaces.
  Run("UPDATE plans SET replaces = 'P-2' WHERE id IN ('P-5', 'P-7')");
  const PlanView old = Get("P-2");
  ASSERT_TRUE(old.ReplacedBy);
  EXPECT_EQ(old.ReplacedBy->ID, "P-5");
  // P-2 was stopped without a start time, which makes it never started; P-8 is stopped too but has
  // one.
  EXPECT_TRUE(old.NeverStarted);
  const PlanView n = Get("P-5");
  ASSERT_TRUE(n.Replaces);
  EXPECT_EQ(n.Replaces->ID, "P-2");
  EXPECT_TRUE(n.Replaces->NeverStarted);
  EXPECT_FALSE(Get("P-7").Replaces);
  EXPECT_FALSE(Get("P-8").NeverStarted);

  auto vs = List(kPlanRepo);
  EXPECT_TRUE(Of(vs, "P-2").NeverStarted);
  EXPECT_EQ(Of(vs, "P-2").ReplacedBy->ID, "P-5");
  EXPECT_FALSE(Of(vs, "P-7").Replaces);
  EXPECT_FALSE(Of(vs, "P-8").NeverStarted);
}

TEST_F(PlanReadTest, MissingPlanAndRow) {
  auto r = store->Capabilities().plans->GetPlan(Context::Background(), " P-9 ");
  ASSERT_FALSE(r);
  ASSERT_TRUE(AsRefusal(r.error()));
  EXPECT_EQ(AsRefusal(r.error())->sentence, "there is no plan P-9.");
  Plan("P-1", "draft");
  auto row = store->Capabilities().plans->PlanRow(Context::Background(), " P-1");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->Title, "plan P-1");
}

TEST_F(PlanReadTest, ReadFailureFailsWhole) {
  Plan("P-1", "draft");
  // Without its table the history query fails. The list must then return an ordinary error, not a
  // refusal and not plans with their events left out.
  Run("DROP TABLE plan_events");
  auto r = store->Capabilities().plans->ListPlans(Context::Background(), kPlanRepo);
  ASSERT_FALSE(r);
  EXPECT_FALSE(AsRefusal(r.error()));
  EXPECT_NE(r.error().text().find("work: reading the plans' history"), std::string::npos) << r.error().text();
}

TEST_F(PlanReadTest, StepBlockers) {
  Plan("P-1", "in_motion", PlanStart());
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    Step("P-1", "s" + std::to_string(i), "task", i);
    ids.push_back("P-1/s" + std::to_string(i));
  }
  deriveMemo memo;
  auto b = stepBlockers(Context::Background(), store->core(), db(), &memo, ids);
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(b->size(), 10u);
  // All ten steps belong to P-1, so the memo lets one derivation serve every lookup.
  EXPECT_EQ(memo.derivations, 1);
  EXPECT_EQ((*b)[0].Task, "P-1/s0");
  EXPECT_EQ((*b)[0].Kind, "step");
  EXPECT_EQ((*b)[0].Title, "Step s0");
  EXPECT_FALSE((*b)[0].State.empty());

  // Cleared so that the count below covers this one call, which also runs without a memo.
  logged.clear();
  auto u = stepBlockers(Context::Background(), store->core(), db(), nullptr, {"P-9/x"});
  ASSERT_TRUE(u) << u.error().text();
  // An unknown step is an answer rather than an error: the blocker comes back with that state, and
  // one line is logged.
  EXPECT_EQ(*u, (std::vector<Blocker>{{.Task = "P-9/x", .State = "unknown step", .Kind = "step"}}));
  EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace kesh::work
