// Milestones of a plan read back through the plan store from a real work.db.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planview/board.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::planview {
namespace {

class BoardOfAStoredPlan : public work::testdata::PlanFixture {};

TEST_F(BoardOfAStoredPlan, MilestonesAheadOfARealPlan) {
  Plan("P-1", "in_motion", work::testdata::PlanStart());
  Task("T-4", "ready");
  Task("T-5", "ready");
  Step("P-1", "t1", "task", 1, "task_id = 'T-4'");
  Step("P-1", "t2", "task", 2, "task_id = 'T-5'");
  Step("P-1", "sign", "gate", 3);
  Step("P-1", "auth-login", "milestone", 4);
  Step("P-1", "beta-auth-logout", "milestone", 5);
  Step("P-1", "deploy", "milestone", 6);
  // Each edge names the later step first: auth-login comes after t1.
  Edge("P-1", "auth-login", "t1");
  Edge("P-1", "beta-auth-logout", "auth-login");
  Edge("P-1", "beta-auth-logout", "t2");
  Edge("P-1", "deploy", "sign");
  lease.reset();
  Result<work::PlanView> v = store->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(v) << v.error().text();
  planMilestones m = planMilestonesOf(*v, planColumns(*v));
  std::vector<std::string> keys;
  for (const auto& a : m.ahead) keys.push_back(a.key + " [" + a.thread + "] " + a.line);
  // auth-login and deploy each need one open step, so board order breaks the tie and auth-login
  // leads. deploy comes before beta-auth-logout despite its later position, because its column is
  // earlier. Two milestones share the thread auth, while deploy is alone in its own and gets no
  // label.
  EXPECT_EQ(keys, (std::vector<std::string>{"auth-login [auth] needs T-4", "deploy [] after Step sign",
                                            "beta-auth-logout [auth] after Step auth-login"}));
  // Only the leading milestone is worded by its needs, so this equals its line.
  EXPECT_EQ(m.needs, "needs T-4");
  EXPECT_EQ(m.next, "Step auth-login");
}

}  // namespace
}  // namespace kesh::planview
