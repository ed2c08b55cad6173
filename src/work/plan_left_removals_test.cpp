/*
 * Runs the pass that settles step removals recorded with a "left" note, and checks which tasks it
 * ends, when it writes its stamp and what it does after a failure. A test files tasks through a
 * started plan, plants removals in the rows and the event history, then calls the pass through the
 * store's capabilities. The fixture's clock ties these together: removals fall after the start and
 * before the settling. Results are read back from tasks, events, questions, the journal and the
 * meta table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/motion_fixture.h"

namespace kesh::work {
namespace {

const std::string kLeft = " left as it is — not filed by this plan";

class LeftRemovalsTest : public testdata::PlanMotionFixture {
 public:
  // A plan in motion filing one task per key; the removal time comes after.
  std::string Filed(const std::vector<std::string>& keys) {
    const std::string p = Draft();
    for (const std::string& k : keys) Put(p, k, "task", "builder");
    Approve(p);
    Start(p);
    // The removal lies one minute after the start and the clock ends a minute past it, so a
    // removal at this time is already history when Settle passes now.
    removedAt = now + kMinute;
    now += 2 * kMinute;
    return p;
  }
  // The removal of step key recorded, as an older build did, with "left".
  void LeftBy(const std::string& plan, const std::string& key, const std::string& task,
              const std::string& words = "drop it", Time at = Time{}) {
    // A zero time stands for "at removedAt", which a default argument could not name because it is
    // a member.
    if (IsZero(at)) at = removedAt;
    Run("UPDATE plan_steps SET removed_at = '" + stamp(at) + "' WHERE plan_id = '" + plan + "' AND key = '" + key +
        "'");
    // The event carries the same time as the row's removed_at, so the two records of one removal
    // agree.
    PlanEvent(plan, "step_removed",
              "{\"step\":\"" + key + "\",\"left\":\"" + task + kLeft + "\",\"instruction\":\"" + words +
                  "\",\"relayed_by\":\"ses_r\",\"via\":\"relay\"}",
              at, "ses_r");
  }
  Status Settle() {
    lease.reset();
    return store->Capabilities().left_removals->SettleLeftRemovals(Context::Background(), now);
  }
  int64_t Stamped() { return Count("SELECT COUNT(*) FROM meta WHERE key = 'left_removals_settled'"); }

  Time removedAt;
};

TEST_F(LeftRemovalsTest, OnlyATaskTheRemovalShouldHaveEndedIsEnded) {
  const std::string p =
      Filed({"owned", "nowords", "nostep", "early", "twice", "claimed", "draft", "unblocked", "held"});
  auto task = [&](const std::string& k) { return TaskOf(p, k); };
  // The question is asked before any removal is planted, and its id is kept to check later that
  // ending the task also closed it.
  const int64_t asked = [&] {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES (?, 'Which way?', "
        "'ses_w', ?, 'free_text')",
        task("owned"), stamp(now - kHour));
    EXPECT_TRUE(r);
    return Count("SELECT MAX(id) FROM human_requests");
  }();
  LeftBy(p, "owned", task("owned"));
  LeftBy(p, "nowords", task("nowords"), " \t\r\n");
  // LeftBy writes a step into the event, so this case plants its own row and event to leave the
  // step out.
  Run("UPDATE plan_steps SET removed_at = '" + stamp(removedAt) + "' WHERE key = 'nostep'");
  PlanEvent(p, "step_removed", "{\"left\":\"" + task("nostep") + kLeft + "\",\"instruction\":\"drop it\"}", removedAt);
  // Dated an hour before PlanStart, unlike the other removals.
  LeftBy(p, "early", task("early"), "drop it", testdata::PlanStart() - kHour);
  LeftBy(p, "twice", task("twice"));
  // A second removal event for the same step, this one without words; the task stays ready.
  LeftBy(p, "twice", task("twice"), "");
  LeftBy(p, "claimed", task("claimed"));
  // The release makes the task ready again, but the claim after the removal shows that it was
  // taken up since, so it is not ended.
  Event(task("claimed"), "claimed", "{}", removedAt + kSecond);
  Event(task("claimed"), "released", "{}", removedAt + 2 * kSecond);
  // Swaps the task's history for a single creation as a draft, one second before the removal.
  Run("DELETE FROM events WHERE task_id = '" + task("draft") + "'");
  Event(task("draft"), "task_created", "{\"state\":\"draft\",\"from_plan\":\"" + p + "\"}", removedAt - kSecond);
  LeftBy(p, "draft", task("draft"));
  LeftBy(p, "unblocked", task("unblocked"));
  // An unblocking by the removed step itself, at the moment of removal, does not spare the task.
  Event(task("unblocked"), "unblocked", "{\"blocker\":\"" + p + "/unblocked\"}", removedAt);
  LeftBy(p, "held", task("held"));
  // A second step holds the same task, so removing the first must not end it.
  Step(p, "other", "task", 99, "task_id = '" + task("held") + "'");

  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  struct Case {
    const char* key;
    std::string state;
  };
  const Case cases[] = {{"owned", "failed"},  {"nowords", "ready"}, {"nostep", "ready"},
                        {"early", "ready"},   {"twice", "ready"},   {"claimed", "ready"},
                        {"draft", "ready"},   {"unblocked", "failed"}, {"held", "ready"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(StateOf(task(c.key)), c.state);
  }
  const std::string owned = task("owned");
  // In SQLite, joining with || gives NULL when one part is NULL, so this one comparison also
  // proves that all four fields were written.
  EXPECT_EQ(Text("SELECT json_extract(data, '$.reason') || '|' || json_extract(data, '$.stopped_by') || '|' || "
                 "json_extract(data, '$.cause') || '|' || json_extract(data, '$.step') FROM events WHERE kind = "
                 "'failed' AND task_id = '" + owned + "'"),
            "ended when its step owned was removed from " + p + " by me: «drop it»|me|removed|owned");
  // The open question is answered with the words of the removal.
  EXPECT_EQ(Text("SELECT answer FROM human_requests WHERE id = " + std::to_string(asked)), "drop it");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_left_removal'"), 3);  // two ends, the stamp
  EXPECT_EQ(Stamped(), 1);
}

TEST_F(LeftRemovalsTest, WithNothingLeftTheFirstCallStampsAndTheNextStops) {
  const std::string p = Filed({"a"});
  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Text("SELECT value FROM meta WHERE key = 'left_removals_settled'"), stamp(now));
  // Planted after the stamp, this removal would qualify like "owned" above, yet the task stays
  // ready because the stamped store is not searched again.
  LeftBy(p, "a", TaskOf(p, "a"));
  st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(StateOf(TaskOf(p, "a")), "ready");
}

TEST_F(LeftRemovalsTest, AReadOnlyStoreLooksAtNothingAndUsesNoLook) {
  const std::string p = Filed({"a"});
  LeftBy(p, "a", TaskOf(p, "a"));
  lease.reset();
  auto ro = SQLite::OpenReadOnly(dir.Sub("work.db"));
  ASSERT_TRUE(ro) << ro.error().text();
  // Four calls, one more than the three tries a failing task gets, and each must succeed without
  // leaving a stamp.
  for (int i = 0; i < 4; ++i) {
    Status st = (*ro)->Capabilities().left_removals->SettleLeftRemovals(Context::Background(), now);
    ASSERT_TRUE(st) << st.error().text();
  }
  EXPECT_EQ(StateOf(TaskOf(p, "a")), "ready");
  EXPECT_EQ(Stamped(), 0);
}

TEST_F(LeftRemovalsTest, AFailingTaskIsTriedThreeTimesWithoutAStampThenNeverOnThisStore) {
  const std::string p = Filed({"build"});
  const std::string t = TaskOf(p, "build");
  LeftBy(p, "build", t);
  // The trigger aborts a change of this task's state, so the pass meets a real database error when
  // it tries to end it.
  Run("CREATE TRIGGER refuse_ending BEFORE UPDATE OF state ON tasks WHEN NEW.id = '" + t +
      "' BEGIN SELECT RAISE(ABORT, 'no ending'); END");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Status st = Settle();
    ASSERT_FALSE(st);
    // rfind from position 0 tests for a prefix; the database's own words after it are left open.
    EXPECT_EQ(st.error().text().rfind("work: ending " + t + ", left when " + p + "/build was removed: ", 0), 0u)
        << st.error().text();
    EXPECT_EQ(Stamped(), 0);
  }
  // With the trigger gone the ending could succeed, but the three tries are spent: the call
  // reports success, ends nothing and writes no stamp.
  Run("DROP TRIGGER refuse_ending");
  Status st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(StateOf(t), "ready");
  EXPECT_EQ(Stamped(), 0);

  // A store opened afresh looks again.
  Reopen();
  st = Settle();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(StateOf(t), "failed");
  EXPECT_EQ(Stamped(), 1);
}

}  // namespace
}  // namespace kesh::work
