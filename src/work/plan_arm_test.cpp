/*
 * Arms plan steps and checks what becomes of each kind: gates and checks turn into questions,
 * milestones are reached, and task steps ask nothing. Each test plants plans, steps, edges and
 * tasks as rows, then either completes a task through the store or calls armReady, armStep or
 * reopenApproval directly. The outcome is read back from the tables, so both the returned value
 * and the written rows are held to account. The helper that goes through the store lets go of the
 * fixture's lease first.
 */
#include "work/plans/plan_arm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/core/task_io.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::PlanStart;

class PlanArmTest : public testdata::PlanFixture {
 public:
  // An active task held by ses_me through a live attempt.
  void Held(const std::string& id) {
    Task(id, "active");
    // The session written here has to stay the one Complete names, and the lease ends an hour
    // after now, so the attempt is still live when the task is completed.
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, checkpoint_path, "
        "checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, 'ses_me', 'builder', ?, ?, '', '', '', '')",
        id, stamp(now), stamp(now + kHour));
    // A fatal gtest assertion returns from this helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(r) << r.error().text();
  }
  void Complete(const std::string& id) {
    lease.reset();
    auto r = store->Complete(Context::Background(), CompleteReq{id, "ses_me", {}, "done", {}});
    ASSERT_TRUE(r) << r.error().text();
  }
  // A step that has no question yet has a null request_id, which is folded to 0, so callers
  // compare against 0 for "not asked".
  int64_t RequestOf(const std::string& plan, const std::string& key) {
    return Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE plan_id = '" + plan + "' AND key = '" + key +
                 "'");
  }
  // The step is given in its full form, such as P-1/g, unlike Step and Edge, which take the plan
  // and the bare key apart.
  void Block(const std::string& task, const std::string& step) {
    auto r = db().Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, 'step')", task,
                      step);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(PlanArmTest, AGateIsAskedOnceBothTasksBeforeItComplete) {
  Plan("P-1", "in_motion", PlanStart());
  Held("T-1");
  Held("T-2");
  Task("T-3", "blocked");
  Step("P-1", "a", "task", 1, "task_id = 'T-1'");
  Step("P-1", "b", "task", 2, "task_id = 'T-2'");
  Step("P-1", "g", "gate", 3, "question = 'Ship it?'");
  Edge("P-1", "g", "a");
  Edge("P-1", "g", "b");
  Block("T-3", "P-1/g");
  Complete("T-1");
  // One of the gate's two predecessors is still open, so completing T-1 must not raise the
  // question.
  EXPECT_EQ(RequestOf("P-1", "g"), 0);
  Complete("T-2");
  const int64_t q = RequestOf("P-1", "g");
  ASSERT_GT(q, 0);
  auto asked = request(db(), q);
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(asked->Kind, "one_of");
  EXPECT_EQ(asked->Question, "Ship it?");
  EXPECT_EQ(asked->Options, GateOptions());
  // The question came out of a completion by ses_me, yet the asker recorded is not that session.
  EXPECT_EQ(asked->AskedBySession, "an unbound session");
  EXPECT_EQ(asked->RuleKey, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE plan_id = 'P-1' AND kind = 'asked'"), 1);
  // Asking does not settle the gate: T-3 waits on P-1/g and stays blocked until there is more than
  // a question.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND state = 'blocked'"), 1);
}

TEST_F(PlanArmTest, ACheckAsksForWordsItsPullRequestAnswers) {
  Plan("P-1", "in_motion", PlanStart());
  Task("T-1", "completed");
  Step("P-1", "a", "task", 1, "task_id = 'T-1'");
  Step("P-1", "c", "check", 2, "check_url = 'https://github.com/acme/shop/pull/5/files', check_state = 'merged'");
  Edge("P-1", "c", "a");
  // A link that is not the pull request's own refuses, and asks nothing.
  auto refused = armReady(store->core(), db(), "P-1", "ses_m", now);
  ASSERT_FALSE(refused);
  // A non-null AsRefusal tells a refusal from an ordinary failure such as a broken query.
  ASSERT_NE(AsRefusal(refused.error()), nullptr);
  EXPECT_EQ(RequestOf("P-1", "c"), 0);
  Run("UPDATE plan_steps SET check_url = 'https://github.com/acme/shop/pull/5' WHERE key = 'c'");
  auto moved = armReady(store->core(), db(), "P-1", "ses_m", now);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(*moved);
  auto asked = request(db(), RequestOf("P-1", "c"));
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(asked->Kind, "words");
  EXPECT_TRUE(asked->Options.empty());
  ASSERT_TRUE(asked->SatisfiedBy);
  EXPECT_EQ(asked->SatisfiedBy->URL, "https://github.com/acme/shop/pull/5");
  EXPECT_EQ(asked->SatisfiedBy->State, "merged");
  // The question is attached by now, so a second call finds nothing to do and reports false
  // instead of asking twice.
  auto again = armReady(store->core(), db(), "P-1", "ses_m", now);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(PlanArmTest, MilestonesInARowAreReachedAndFreeWhatWaits) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "m1", "milestone", 1);
  Step("P-1", "m2", "milestone", 2);
  Step("P-1", "m3", "milestone", 3);
  Edge("P-1", "m2", "m1");
  Edge("P-1", "m3", "m2");
  Task("T-5", "blocked");
  Block("T-5", "P-1/m3");
  // At the start m1 alone is free, since m2 follows m1 and m3 follows m2. One call must reach all
  // three, so it has to look again after each milestone it reaches.
  auto moved = armReady(store->core(), db(), "P-1", "ses_m", now);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE plan_id = 'P-1' AND reached_at IS NOT NULL"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE plan_id = 'P-1' AND kind = 'reached'"), 3);
  // T-5 waits on the last milestone, so it turns ready in that same call.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-5' AND state = 'ready'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-5' AND kind = 'unblocked' AND "
                  "json_extract(data, '$.blocker') = 'P-1/m3'"),
            1);
}

TEST_F(PlanArmTest, OnlyAPlanInMotionIsArmedAndATaskStepAsksNothing) {
  for (const char* state : {"draft", "stopped"}) {
    SCOPED_TRACE(state);
    // The draft becomes P-1 and the stopped plan P-2, as both iterations share one store; P-1 is
    // loaded again after the loop.
    const std::string plan = std::string("P-") + (state[0] == 'd' ? "1" : "2");
    Plan(plan, state);
    Step(plan, "m", "milestone", 1);
    Step(plan, "g", "gate", 2);
    // Neither step has an edge, so the plan's state is all that holds them back. The count is
    // taken after planting and compared with itself after the call.
    const int64_t events = Count("SELECT COUNT(*) FROM plan_events");
    auto moved = armReady(store->core(), db(), plan, "ses_m", now);
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_FALSE(*moved);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events"), events);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests"), 0);
  }
  auto p = loadPlanRow(db(), "P-1");
  ASSERT_TRUE(p);
  PlanStep task;
  task.Plan = "P-1";
  task.Key = "a";
  task.Kind = "task";
  auto r = armStep(db(), *p, task, "ses_m", false, now);
  ASSERT_FALSE(r);
  // Arming a task step is a plain error, not a refusal.
  EXPECT_EQ(AsRefusal(r.error()), nullptr);
  EXPECT_EQ(r.error().text(), "work: P-1/a is a task step and asks no question");
}

TEST_F(PlanArmTest, AnEditAfterApprovalAsksTheStartGateAgain) {
  Plan("P-1", "draft");
  Step("P-1", "set-in-motion", "gate", 0);
  const int64_t approved = Question("P-1", "set-in-motion", "app", "[\"approve\"]", "yes");
  auto asked = reopenApproval(db(), "P-1", "added a step", "ses_m", now);
  ASSERT_TRUE(asked) << asked.error().text();
  // There are two layers here: the outer result says whether the call worked, the inner value
  // whether a new question was asked.
  ASSERT_TRUE(*asked);
  EXPECT_FALSE((*asked)->AnsweredAt);
  EXPECT_EQ((*asked)->RuleKey, "plan.set-in-motion");
  // The step now points at the new question, while the approved one remains as a row of its own.
  EXPECT_EQ(RequestOf("P-1", "set-in-motion"), (*asked)->ID);
  auto kinds = queryAll<std::string>(
      db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
      "SELECT kind FROM plan_events WHERE plan_id = 'P-1' ORDER BY id");
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector<std::string>{"asked", "gate_reopened"}));
  auto why = supersededBy(db(), "P-1", (*asked)->ID);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "approval of " + stamp(PlanStart() + kHour) + " superseded by this edit (added a step)");
  // The first approval replaced nothing, so its text is empty.
  EXPECT_EQ(*supersededBy(db(), "P-1", approved), "");

  // An answer of stop or revise is no approval, so an edit has nothing to reopen and the inner
  // value stays empty.
  for (const char* answer : {"stop", "revise"}) {
    SCOPED_TRACE(answer);
    const std::string plan = std::string("P-") + (answer[0] == 's' ? "2" : "3");
    Plan(plan, "draft");
    Step(plan, "set-in-motion", "gate", 0);
    Question(plan, "set-in-motion", "app", std::string("[\"") + answer + "\"]");
    auto none = reopenApproval(db(), plan, "added a step", "ses_m", now);
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
  }
}

}  // namespace
}  // namespace kesh::work
