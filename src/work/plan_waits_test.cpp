/*
 * Checks the rules for tasks that wait on plan steps: which steps before another are still open,
 * what a task waits on in the end, when a wait is refused, and how waits are added and released.
 * Most tests insert plans, steps, edges and blocks directly and call one function on the same
 * database, then compare its result or the rows it wrote. Waits run through two tables of links,
 * from task to blocker and from step to earlier step, and the walks tested here cross both. The
 * remaining tests cover lane fronts, claiming past a step held by one's own session, and the table
 * of standing words.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/core/plan_derive.h"
#include "work/plans/plan_reads.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"
#include "work/testdata/sentences.h"

namespace kesh::work {
namespace {

using testdata::PlanStart;

using testdata::sentenceOf;

class PlanWaitsTest : public testdata::PlanFixture {
 public:
  // Adds just the link. It neither moves the task to blocked nor checks that the blocker exists,
  // so tests set the state themselves and can name a plan that is gone.
  void Block(const std::string& task, const std::string& by, const std::string& kind) {
    auto r = db().Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES (?, ?, ?)", task, by,
                      kind);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST(PlanAfters, TrimmedWithoutBlanksAndRepeats) {
  // Blanks go, and "a " is dropped as a repeat of " a" once both are trimmed. The order of first
  // appearance is kept.
  EXPECT_EQ(trimAfters({" a", "", "b", "a ", "  "}), (std::vector<std::string>{"a", "b"}));
}

// Both conditions are needed for a refusal: the task is active or waiting for a human, and at
// least one earlier step is open. An active task with no open step before it passes.
TEST(PlanInHand, OnlyATaskInHandBeforeAnOpenStepIsRefused) {
  const std::vector<std::string> open = {"P-1/a", "P-1/b"};
  struct Case {
    std::string state;
    std::vector<std::string> open;
    bool refused;
  } cases[] = {
      {"ready", open, false},       {"blocked", open, false},   {"active", open, true},
      {"waiting_for_human", open, true}, {"active", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string s = sentenceOf(refuseInHand("T-4", c.state, "P-1/c", c.open));
    EXPECT_EQ(s, c.refused ? "T-4 is already in hand — point a step at a task only before it is claimed, or put the "
                             "step after it (P-1/c waits on P-1/a, P-1/b)."
                           : "");
  }
}

// Of the four steps that last comes after, done has a completed task, gone was removed and nowhere
// never existed, so open alone still holds it back.
TEST_F(PlanWaitsTest, OpenBeforeSkipsRemovedMissingAndEndedSteps) {
  Plan("P-1", "in_motion", PlanStart());
  Task("T-1", "completed");
  Step("P-1", "done", "task", 1, "task_id = 'T-1'");
  Step("P-1", "gone", "task", 2, "removed_at = '" + stamp(PlanStart()) + "'");
  Step("P-1", "open", "gate", 3);
  Step("P-1", "last", "task", 4);
  for (const char* k : {"done", "gone", "nowhere", "open"}) Edge("P-1", "last", k);
  auto step = liveStep(db(), "P-1", "last");
  ASSERT_TRUE(step) << step.error().text();
  auto open = openBefore(db(), "P-1", *step);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(*open, std::vector<std::string>{"P-1/open"});
  auto v = deriveView(db(), "P-1", nullptr);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->live("open"));
  auto gone = v->live("gone");
  ASSERT_FALSE(gone);
  // A removed step is refused in the words used for a step the plan does not have.
  EXPECT_EQ(AsRefusal(gone.error())->sentence, "P-1 has no step \"gone\".");
}

// The path is T-1, T-2, P-2/review, P-2/build, T-3 and back to T-1. The walk must remember what it
// has visited, or this circle would never end.
TEST_F(PlanWaitsTest, WaitsOnFollowsTasksAcrossPlansUntilTheStepEnds) {
  Plan("P-1", "in_motion", PlanStart());
  Plan("P-2", "in_motion", PlanStart());
  Task("T-1", "ready");
  Task("T-2", "blocked");
  Task("T-3", "blocked");
  Step("P-2", "build", "task", 1, "task_id = 'T-3'");
  Step("P-2", "review", "gate", 2);
  Edge("P-2", "review", "build");
  Block("T-1", "T-2", "task");
  Block("T-2", "P-2/review", "step");
  Block("T-2", "P-9/gone", "step");  // a plan that is no more
  Block("T-3", "T-1", "task");       // a circle back to the start
  auto r = waitsOn(Context::Background(), db(), nullptr, {}, {"T-1"});
  ASSERT_TRUE(r) << r.error().text();
  // The starting task is part of the result, and the step of the missing plan is left out without
  // an error.
  EXPECT_EQ(r->Tasks, (std::set<std::string>{"T-1", "T-2", "T-3"}));
  EXPECT_EQ(r->Steps, (std::set<std::string>{"P-2/build", "P-2/review"}));

  const int64_t q = Question("P-2", "review", "app", "[\"approve\"]");
  (void)q;
  // With its task completed, build has ended, and review is no longer open either. T-2's row still
  // names review, but an ended step is not followed, so the walk stops at T-2.
  Run("UPDATE tasks SET state = 'completed' WHERE id = 'T-3'");
  r = waitsOn(Context::Background(), db(), nullptr, {}, {"T-1"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Tasks, (std::set<std::string>{"T-1", "T-2"}));
  EXPECT_TRUE(r->Steps.empty());
  // The same step that was part of the circle before may now come before P-2/x, since its ending
  // no longer depends on T-1.
  EXPECT_EQ(sentenceOf(refuseInescapable(Context::Background(), db(), "T-1", "P-2/x", {"P-2/review"})), "");
}

// P-1/a ends with T-2, and T-2 waits on T-1. If P-1/b pointed at T-1 and came after P-1/a, T-1
// would be waiting on itself.
TEST_F(PlanWaitsTest, AnOpenStepThatDependsOnTheTaskIsRefused) {
  Plan("P-1", "in_motion", PlanStart());
  Task("T-1", "ready");
  Task("T-2", "blocked");
  Step("P-1", "a", "task", 1, "task_id = 'T-2'");
  Block("T-2", "T-1", "task");
  EXPECT_EQ(sentenceOf(refuseInescapable(Context::Background(), db(), "T-1", "P-1/b", {"P-1/a"})),
            "P-1/a cannot come before P-1/b: its ending depends on T-1, so T-1 would wait on it forever.");
}

TEST_F(PlanWaitsTest, WaitingOnStepsBlocksAReadyTaskAndReleasesItsHold) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "a", "gate", 1);
  Step("P-1", "b", "gate", 2);
  Task("T-1", "ready");
  // The hold must be dropped when the task becomes blocked, and the event has to name ses_h
  // because the task row no longer does.
  Run("UPDATE tasks SET reserved_for = 'ses_h' WHERE id = 'T-1'");
  // The blank session is recorded as "an unbound session". The result is true when something was
  // written.
  auto wrote = waitOnSteps(Context::Background(), db(), "T-1", "P-1/c", {"P-1/a", "P-1/b"}, " ", now);
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-1' AND blocked_by_kind = 'step'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'blocked' AND reserved_for = ''"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND kind = 'waits_added' AND actor = 'an "
                  "unbound session' AND json_extract(data, '$.sentence') = 'P-1/c points at this task, so it waits "
                  "on P-1/a, P-1/b, before it; it was ready and is now blocked, and the hold for ses_h was released.' "
                  "AND json_extract(data, '$.hold_released_for') = 'ses_h' AND json_extract(data, '$.to_state') = "
                  "'blocked'"),
            1);
  const int64_t events = Count("SELECT COUNT(*) FROM events");
  // Repeating the call is harmless: both waits are already there, so it returns false and adds
  // neither rows nor an event, even for another session.
  auto again = waitOnSteps(Context::Background(), db(), "T-1", "P-1/c", {"P-1/a", "P-1/b"}, "ses_m", now);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(*again);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-1'"), 2);
}

// The steps run a, b, c and the question is asked from b. A block by b or c is reported, a comes
// earlier and is not, and the b of P-2 shows that the plan counts as well as the key.
TEST_F(PlanWaitsTest, ALaterStepBlockingIsTheStepOrOneAfterIt) {
  Plan("P-1", "draft");
  Plan("P-2", "draft");
  // All three steps get the same number, so just the edges below put them in order.
  for (const char* k : {"a", "b", "c"}) Step("P-1", k, "task", 1);
  Edge("P-1", "b", "a");
  Edge("P-1", "c", "b");
  Task("T-1", "blocked");
  struct Case {
    std::string blocker, want;
  } cases[] = {
      {"P-1/b", "P-1/b"},
      {"P-1/c", "P-1/c"},
      {"P-1/a", ""},
      {"P-2/b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocker);
    // The cases share one task, so the previous blocker has to go first.
    Run("DELETE FROM task_blocks");
    Block("T-1", c.blocker, "step");
    auto r = laterStepBlocking(db(), "P-1", "b", "T-1");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

// A task turns ready only when its last open wait is released. After the first call P-1/b still
// holds it, and after the second nothing does.
TEST_F(PlanWaitsTest, ReleasingWaitsReadiesATaskLeftWithNothingOpen) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "a", "gate", 1);
  Step("P-1", "b", "gate", 2);
  Task("T-1", "blocked");
  Block("T-1", "P-1/a", "step");
  Block("T-1", "P-1/b", "step");
  auto words = [](const std::vector<std::string>& ids) { return "freed from " + std::to_string(ids.size()); };
  // P-1/z does not block the task, so it is passed over and missing from Released, which lists
  // what was really let go.
  auto one = releaseWaits(store->core(), db(), "T-1", "P-1/a", {"P-1/a", "P-1/z"}, "removed", "", words, now);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Released, std::vector<std::string>{"P-1/a"});
  EXPECT_FALSE(one->Ready);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'blocked'"), 1);
  auto rest = releaseWaits(store->core(), db(), "T-1", "P-1/b", {"P-1/b"}, "removed", "", words, now);
  ASSERT_TRUE(rest) << rest.error().text();
  EXPECT_TRUE(rest->Ready);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-1' AND state = 'ready'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = 'T-1' AND kind = 'unblocked' AND "
                  "json_extract(data, '$.sentence') = 'freed from 1' AND json_extract(data, '$.blocker_kind') = "
                  "'step'"),
            1);
  // Releasing a wait that is already gone succeeds with an empty list, so a caller need not check
  // beforehand.
  auto none = releaseWaits(store->core(), db(), "T-1", "P-1/b", {"P-1/b"}, "removed", "", words, now);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Released.empty());
}

// Before the move builder has x and y ready and reviewer has z; afterwards builder has x and
// reviewer has y and z. Two ready steps make a lane crowded and one does not, so both lanes flip.
TEST_F(PlanWaitsTest, MovingAStepToAnotherLaneChangesBothFronts) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "x", "task", 1, "lane = 'builder'");
  Step("P-1", "y", "task", 2, "lane = 'builder'");
  Step("P-1", "z", "task", 3, "lane = 'reviewer'");
  // Must be taken before the update, as the step's old lane is known from this view alone. The
  // plan id is trimmed.
  const std::optional<PlanView> before = viewBefore(db(), " P-1 ");
  ASSERT_TRUE(before);
  Run("UPDATE plan_steps SET lane = 'reviewer' WHERE key = 'y'");
  auto y = liveStep(db(), "P-1", "y");
  ASSERT_TRUE(y);
  const std::vector<FrontChange> moved = frontChanges(db(), before, *y);
  ASSERT_EQ(moved.size(), 2u);
  // The lane the step moved to comes first, then the one it left.
  EXPECT_EQ(moved[0].Lane, "reviewer");
  EXPECT_FALSE(moved[0].WasCrowded);
  EXPECT_TRUE(moved[0].Crowded);
  EXPECT_EQ(moved[0].Ready.size(), 2u);
  EXPECT_EQ(moved[1].Lane, "builder");
  EXPECT_TRUE(moved[1].WasCrowded);
  EXPECT_FALSE(moved[1].Crowded);
  // A view taken after the update already has y in reviewer, so there is no old lane to report.
  // With no earlier view at all there is nothing to compare and the list is empty.
  EXPECT_EQ(frontChanges(db(), viewBefore(db(), "P-1"), *y).size(), 1u);
  EXPECT_TRUE(frontChanges(db(), std::nullopt, *y).empty());
}

// A step is held by whoever holds its task. ses_me may claim T-2 because it holds T-1, the task of
// the step in the way, while T-4 is refused because T-3 belongs to ses_other.
TEST_F(PlanWaitsTest, AStepBlockerIsHeldThroughItsTask) {
  struct Case {
    // The cases run on one database, so each has its own plan and tasks.
    std::string holder, plan, held, waiting;
  } cases[] = {{"ses_me", "P-1", "T-1", "T-2"}, {"ses_other", "P-2", "T-3", "T-4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    Plan(c.plan, "in_motion", PlanStart());
    Task(c.held, "active");
    Task(c.waiting, "blocked");
    Step(c.plan, "a", "task", 1, "task_id = '" + c.held + "'");
    // No end is set and the lease runs for another hour, so the holder still has the task when the
    // claim is made.
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, checkpoint_path, "
        "checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, ?, 'builder', ?, ?, '', '', '', '')",
        c.held, c.holder, stamp(now), stamp(now + kHour));
    ASSERT_TRUE(r) << r.error().text();
    Block(c.waiting, c.plan + "/a", "step");
    ClaimReq req;
    req.Task = c.waiting;
    req.Repository = testdata::kPlanRepo;
    req.Session = "ses_me";
    req.Agent = "builder";
    req.Capacity = "available";
    lease.reset();
    auto claimed = store->Claim(Context::Background(), req);
    if (c.holder == "ses_me") {
      ASSERT_TRUE(claimed) << claimed.error().text();
      EXPECT_EQ(claimed->Task.ID, c.waiting);
    } else {
      ASSERT_FALSE(claimed);
      ASSERT_NE(AsRefusal(claimed.error()), nullptr) << claimed.error().text();
      // The refusal names the step as the blocker, not the task behind it.
      EXPECT_TRUE(AsRefusal(claimed.error())->sentence.starts_with(c.waiting + " is blocked by " + c.plan + "/a"))
          << AsRefusal(claimed.error())->sentence;
    }
  }
}

TEST(PlanStanding, NineStandingWordsHaveAStepWord) {
  const auto& t = stepKindOfStanding();
  // The size is fixed here, so adding or removing a standing word means changing this number too.
  EXPECT_EQ(t.size(), 9u);
  EXPECT_EQ(t.at("folded"), "waits_mirel");
  EXPECT_EQ(t.at("declined"), "failed");
  EXPECT_EQ(t.at("not started"), "ready");
}

}  // namespace
}  // namespace kesh::work
