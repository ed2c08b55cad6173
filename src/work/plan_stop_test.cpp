/*
 * Runs StopPlan against a real store and checks what it refuses, what it ends and what it records.
 * The larger tests draft a plan, approve and start it, stop it, then read tasks, questions, events
 * and the journal back by SQL. The fixture's lease is reset ahead of every call made through its
 * store, so a new call needs the same step. Two tests skip the stop and call the functions behind
 * it directly: the ones that decide which tasks a plan owns, read an ending back and word it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

class PlanStopTest : public testdata::PlanDraftFixture {
 public:
  // Gives the attempt number of the new claim, or 0 when the claim is refused. The refusal is
  // recorded with EXPECT, so the test runs on.
  int64_t ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kPlanRepo;
    r.Session = session;
    r.Agent = "builder";
    auto c = store->Claim(Context::Background(), r);
    EXPECT_TRUE(c) << c.error().text();
    return c ? c->Attempt : 0;
  }
  // Files a question on the task itself, not on a plan step, by writing the row directly. MAX(id)
  // is the new row as long as ids rise and nothing else inserts in between.
  int64_t TaskQuestion(const std::string& task) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES (?, 'Which way?', "
        "'ses_w', ?, 'free_text')",
        task, stamp(now));
    EXPECT_TRUE(r) << r.error().text();
    return Count("SELECT MAX(id) FROM human_requests");
  }
  Result<PlanView> Stop(StopPlanReq req) {
    lease.reset();
    return store->Capabilities().plans->StopPlan(Context::Background(), std::move(req));
  }
  // A fingerprint of the tables a stop can write to: equal vectors before and after mean that no
  // rows were added or removed. A table that a stop newly writes to belongs in this list.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"tasks", "plans", "plan_events", "journal", "events", "attempts", "task_blocks"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    // These last two counts catch updates in place, which leave row totals alone: an answer filled
    // in, or a plan moved to stopped.
    out.push_back(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM plans WHERE state = 'stopped'"));
    return out;
  }
};

TEST_F(PlanStopTest, TheDoorAndTheWordsAreCheckedBeforeAnythingIsWritten) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Plan("P-9", "stopped", now, now);
  struct Case {
    std::string name;
    // Filled by position: plan, words, relaying session, door, and the name of the person
    // stopping. An empty name is recorded as "me".
    StopPlanReq req;
    std::string want;
  } cases[] = {
      {"relay without a session", {p, "", "", "relay", ""},
       "a relayed stop must name the session relaying it — the words are your owner's, and the record says who "
       "carried them."},
      {"web", {p, "enough", "", "web", ""},
       "a stop comes through the app, the cli, or a relay of your owner's words — \"web\" is none of those."},
      {"blank via", {p, "enough", "", "  ", ""},
       "a stop comes through the app, the cli, or a relay of your owner's words — \"\" is none of those."},
      {"blank words", {p, "   ", "", "cli", ""},
       "a stop needs your words — they are recorded on the plan and on every task it ends."},
      {"already stopped", {"P-9", "enough", "", "cli", ""}, "P-9 is already stopped."},
      {"no plan", {"P-77", "enough", "", "cli", ""}, "there is no plan P-77."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a stray write is pinned on the case that made it.
    const std::vector<int64_t> before = Written();
    auto got = Stop(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }
}

// Each step is brought to a different state before the stop: a is held, b has failed, c is
// completed, o points at a task from outside, l is a launch and m a milestone waiting on a. Of the
// tasks, a alone should be ended by the stop.
TEST_F(PlanStopTest, StoppingAPlanInMotionEndsOnlyWhatItFiled) {
  const std::string outside = FileFor("outside", kPlanRepo);
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Put(p, "c", "task", "builder");
  Put(p, "o", "task", "", "", outside);
  Put(p, "l", "launch", "builder");
  Put(p, "m", "milestone");
  After(p, "m", {"a"});
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a"), b = TaskOf(p, "b"), c = TaskOf(p, "c");
  // The outside task took T-1, so the plan's own tasks start at T-2.
  ASSERT_EQ(std::vector<std::string>({a, b, c}), (std::vector<std::string>{"T-2", "T-3", "T-4"}));

  const int64_t attempt = ClaimAs(a, "ses_a");
  ASSERT_EQ(attempt, 1);
  ClaimAs(b, "ses_b");
  {
    lease.reset();
    auto f = store->Fail(Context::Background(), FailReq{b, "ses_b", "it broke"});
    ASSERT_TRUE(f) << f.error().text();
  }
  ClaimAs(c, "ses_c");
  {
    lease.reset();
    auto done = store->Complete(Context::Background(), CompleteReq{c, "ses_c", {}, "done", {}});
    ASSERT_TRUE(done) << done.error().text();
  }
  const int64_t onB = TaskQuestion(b);
  // onL2 is asked before onL1, so it has the lower id despite its name. The order of Closed is
  // checked against this below.
  const int64_t onL2 = Question(p, "l");
  const int64_t onO = Question(p, "o");
  const int64_t onL1 = Question(p, "l");
  // A task that waits only on the milestone, which has not ended.
  Task("T-20", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-20', '" + p + "/m', 'step')");

  // Words are padded on purpose: the plan, the events and the answers must all hold them trimmed.
  auto got = Stop({p, "  enough of this  ", "ses_r", "relay", ""});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Plan.State, "stopped");
  EXPECT_EQ(Text("SELECT stop_reason FROM plans WHERE id = '" + p + "'"), "enough of this");

  EXPECT_EQ(StateOf(a), "failed");
  const std::string reason = "ended when " + p + " was stopped by me: «enough of this»";
  // The holder is the session that lost the task, while the actor is the one that relayed the
  // stop.
  EXPECT_EQ(Text("SELECT json_extract(data, '$.reason') || '|' || json_extract(data, '$.cause') || '|' || "
                 "json_extract(data, '$.holder') || '|' || actor FROM events WHERE kind = 'failed' AND task_id = '" +
                 a + "'"),
            reason + "|stopped|ses_a|ses_r");
  EXPECT_EQ(Text("SELECT outcome FROM attempts WHERE task_id = '" + a + "'"), "failed");
  EXPECT_EQ(StateOf(b), "failed");
  // Still the single event from the earlier Fail, so a task that had already failed is not failed
  // again.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'failed' AND task_id = '" + b + "'"), 1);
  EXPECT_EQ(StateOf(c), "completed");
  EXPECT_EQ(StateOf(outside), "ready");

  for (int64_t q : {onB, onL2, onO, onL1}) {
    SCOPED_TRACE(q);
    // In SQL, joining a NULL makes the whole string NULL, so a match also proves that every column
    // was set. The trailing bar is an empty answer_options.
    EXPECT_EQ(Text("SELECT answer || '|' || answered_via || '|' || relayed_by_session || '|' || answered_by || '|' "
                   "|| answer_options FROM human_requests WHERE id = " +
                   std::to_string(q)),
              "enough of this|relay|ses_r|me|");
  }
  // All four questions were answered, but Closed returns just the two on launch step l, in the
  // order they were asked.
  ASSERT_EQ(got->Closed.size(), 2u);
  EXPECT_EQ(got->Closed[0].Question.ID, onL2);
  EXPECT_EQ(got->Closed[1].Question.ID, onL1);
  for (const Answered& x : got->Closed) {
    EXPECT_EQ(x.ClosedBy, "stop");
    EXPECT_EQ(x.Repository, kPlanRepo);
    ASSERT_TRUE(x.Step);
    EXPECT_EQ(x.Step->Step.Key, "l");
  }

  // Compared as raw text, so key order and spacing count. Tasks b and c had already ended and
  // appear under neither failed nor left.
  EXPECT_EQ(Text("SELECT data FROM plan_events WHERE kind = 'stopped'"),
            "{\"answered\":3,\"failed\":[\"" + a + "\"],\"instruction\":\"enough of this\",\"left\":[\"" + outside +
                " left as it is — not filed by this plan\"],\"relayed_by\":\"ses_r\",\"stopped_by\":\"me\","
                "\"via\":\"relay\"}");
  EXPECT_EQ(Text("SELECT actor FROM plan_events WHERE kind = 'stopped'"), "ses_r");
  ASSERT_FALSE(got->Events.empty());
  EXPECT_EQ(got->Events.back().Kind, "stopped");

  // Stopping the plan also ends milestone m, which releases a task outside the plan that was
  // waiting on it.
  EXPECT_EQ(StateOf("T-20"), "ready");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.outcome') || '|' || json_extract(data, '$.note') FROM events WHERE "
                 "kind = 'unblocked' AND task_id = 'T-20'"),
            "stopped|by me: «enough of this»");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_stop'"), 1);

  // The holder of the ended attempt is told why, and its words are kept once.
  const std::string told = a + " was ended when " + p + " was stopped by me: «enough of this» — nothing more can "
                               "be done on it.";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    lease.reset();
    auto late = store->Complete(Context::Background(), CompleteReq{a, "ses_a", {"out.md"}, "finished anyway", {}});
    ASSERT_FALSE(late);
    EXPECT_EQ(testdata::RefusalSentence(late.error()), told);
    // SQLite's json_extract turns JSON true into 1. The count stays at 1 after the second
    // identical call.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'completed' AND task_id = '" + a +
                    "' AND json_extract(data, '$.late') = 1 AND json_extract(data, '$.plan') = '" + p +
                    "' AND json_extract(data, '$.cause') = 'stopped' AND json_extract(data, '$.attempt') = 1"),
              1);
  }
  EXPECT_EQ(StateOf(a), "failed");
  lease.reset();
  auto beat = store->Heartbeat(Context::Background(), HeartbeatReq{a, "ses_a", "", {}, {}});
  ASSERT_FALSE(beat);
  EXPECT_EQ(testdata::RefusalSentence(beat.error()), told);
  // Someone who never held it is refused and leaves no words.
  lease.reset();
  auto stranger = store->Complete(Context::Background(), CompleteReq{a, "ses_x", {}, "me too", {}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(testdata::RefusalSentence(stranger.error()), told);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE task_id = '" + a + "' AND actor = 'ses_x'"), 0);

  // New words through another door change nothing: a stop can't be repeated.
  auto again = Stop({p, "again", "", "cli", ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(testdata::RefusalSentence(again.error()), p + " is already stopped.");
}

// A draft can be stopped without being started. With no session given, the actor is "an unbound
// session", while stopped_by takes the name passed in.
TEST_F(PlanStopTest, StoppingADraftLeavesTheTasksItPointsAt) {
  const std::string outside = FileFor("outside", kPlanRepo);
  const std::string p = Draft();
  Put(p, "o", "task", "", "", outside);
  auto got = Stop({p, "not now", "", "cli", "Ada"});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Closed.empty());
  EXPECT_EQ(StateOf(outside), "ready");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.failed') || '|' || json_extract(data, '$.left') || '|' || "
                 "json_extract(data, '$.answered') || '|' || json_extract(data, '$.stopped_by') || '|' || actor "
                 "FROM plan_events WHERE kind = 'stopped'"),
            "[]|[\"" + outside + " left as it is — not filed by this plan\"]|0|Ada|an unbound session");
}

// A malformed record reads as "not ended by a plan", not as an error. One bad field is enough: a
// text attempt spoils a record whose plan is fine.
TEST_F(PlanStopTest, APlanEndingIsReadBackOnlyFromAWellFormedRecord) {
  Task("T-1", "failed");
  struct Case {
    std::string data;
    bool byPlan;
  } cases[] = {
      {R"({"plan":"P-1","step":"a","cause":"removed","stopped_by":"me","words":"go","holder":"s","attempt":2})",
       true},
      {R"({"reason":"broke"})", false},
      {R"({"plan":7})", false},
      {R"({"plan":"P-1","attempt":"two"})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Run("DELETE FROM events");
    Event("T-1", "failed", c.data, now);
    // A late record never counts as the ending.
    Event("T-1", "failed", R"({"late":true,"plan":"P-3"})", now);
    auto got = endedByPlan(Context::Background(), db(), "T-1");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->has_value(), c.byPlan);
    if (*got) {
      EXPECT_EQ((*got)->Attempt, 2);
      EXPECT_EQ(testdata::RefusalSentence(planRefusal("T-1", **got)),
                "T-1 was ended when its step a was removed from P-1 by me: «go» — nothing more can be done on it.");
    }
  }
}


// A task whose creation event names the plan is owned for either cause. One merely drafted from
// the plan's step is owned on removal alone, and not if another plan's step holds it (T-3) or it
// was drafted from another plan (T-4). An unknown task is simply not owned, without an error.
TEST_F(PlanStopTest, APlanOwnsWhatItFiledAndOnRemovalItsOwnDraftsNoOtherStepHolds) {
  Plan("P-1", "in_motion", now);
  Plan("P-2", "in_motion", now);
  Task("T-1", "ready");
  Event("T-1", "task_created", R"({"from_plan":"P-1"})", now);
  Task("T-2", "ready");
  Run("UPDATE tasks SET drafted_from = 'P-1/a' WHERE id = 'T-2'");
  Task("T-3", "ready");
  Run("UPDATE tasks SET drafted_from = 'P-1/a' WHERE id = 'T-3'");
  Step("P-2", "z", "task", 1, "task_id = 'T-3'");
  Task("T-4", "ready");
  Run("UPDATE tasks SET drafted_from = 'P-2/a' WHERE id = 'T-4'");
  struct Case {
    std::string task, cause;
    bool owned;
  } cases[] = {
      {"T-1", "stopped", true},  {"T-1", "removed", true},  {"T-2", "stopped", false},
      {"T-2", "removed", true},  {"T-3", "removed", false}, {"T-4", "removed", false},
      {"T-99", "removed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task + " " + c.cause);
    auto got = planOwnsTx(Context::Background(), db(), c.task, "P-1", "a", c.cause);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.owned);
  }
  // The same wording sits inside the refusal sentence, between "T-1 was" and the closing remark.
  EXPECT_EQ(planEndWords("P-1", "a", "me", "go", "removed"), "ended when its step a was removed from P-1 by me: «go»");
}

TEST_F(PlanStopTest, TwoProcessesStoppingOnePlanEndWithOneStop) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Approve(p);
  Start(p);
  // Each child opens its own handle on the file, because a SQLite connection must not be carried
  // across a fork.
  lease.reset();
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    // Exit codes: 0 stopped the plan, 1 was told it is already stopped, 2 got any other refusal, 3
    // could not open the store.
    if (!s) return 3;
    auto got = (*s)->Capabilities().plans->StopPlan(Context::Background(), StopPlanReq{p, "halt", "", "cli", "me"});
    if (got) return 0;
    return testdata::RefusalSentence(got.error()) == p + " is already stopped." ? 1 : 2;
  });
  // Either process may win, so the codes are sorted before they are compared.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'stopped'"), 1);
  // Nobody had claimed the task of step a, and it is still ended, once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'failed'"), 1);
}

}  // namespace
}  // namespace kesh::work
