/*
 * Exercises asking for a plan's approval, starting it, filing its steps and supplying its
 * handoffs, checking both the returned values and the rows left behind. A typical start test
 * drafts a plan, adds steps with Put and After, answers the gate through Approve and calls Start,
 * whose filer passes each Draft to the store's Create. Table counts taken before and after a call
 * show whether it wrote. The filing tests build their Drafts by hand and call Create themselves,
 * and two tests fork processes that compete on one database file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// The lanes declared to every start here. Steps that are meant to be filed use one of these two.
const std::vector<std::string> kStartRoster = {"builder", "tester"};

// Wraps the store's calls for asking, starting and completing, and drops the fixture's lease
// before each of them.
class PlanStartTest : public testdata::PlanDraftFixture {
 public:
  // Folds the status and the output parameter into one Result. On a refusal the request written to
  // q is lost, so a test that needs both calls AskToStart itself.
  Result<HumanRequest> Ask(const std::string& plan) {
    lease.reset();
    HumanRequest q;
    Status s = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{plan, "ses_m", "pm"}, q);
    if (!s) return ::kesh::Fail(std::move(s).error());
    return q;
  }
  // The returned function captures the fixture, so it must not outlive the test. It files real
  // tasks in the test's own store.
  PlanFiler Filer() {
    return [this](const Context& ctx, work::Draft d) { return store->Create(ctx, std::move(d)); };
  }
  // For starts that must succeed: a failure is recorded and out is still returned. A null filer is
  // replaced by the default one, so this helper cannot test a start without a filer.
  Started Start(const std::string& plan, PlanFiler filer = nullptr) {
    lease.reset();
    Started out;
    StartPlanReq req{plan, "ses_m", "pm", kStartRoster, filer ? filer : Filer()};
    Status s = store->Capabilities().plans->StartPlan(Context::Background(), std::move(req), out);
    EXPECT_TRUE(s) << s.error().text();
    return out;
  }
  // Plants the active state and a running attempt by SQL, then finishes the task through the real
  // Complete, so that whatever waits on it is released by the store. The session must be the same
  // in the attempt and in the request. A failed ASSERT leaves only this helper, not the calling
  // test.
  void Complete(const std::string& task) {
    Run("UPDATE tasks SET state = 'active' WHERE id = '" + task + "'");
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, checkpoint_path, "
        "checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, 'ses_me', 'builder', ?, ?, '', '', '', '')",
        task, stamp(now), stamp(now + kHour));
    ASSERT_TRUE(r) << r.error().text();
    lease.reset();
    auto c = store->Complete(Context::Background(), CompleteReq{task, "ses_me", {}, "done", {}});
    ASSERT_TRUE(c) << c.error().text();
  }
  // Every table a start may write, counted.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"tasks", "plan_steps", "plan_events", "journal", "human_requests", "events", "task_blocks"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    // Row counts miss updates in place, so these two add the ones a start makes: a step gaining
    // its task and a plan going into motion. Other updates, such as a task changing state, do not
    // show.
    out.push_back(Count("SELECT COUNT(*) FROM plan_steps WHERE task_id IS NOT NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM plans WHERE state = 'in_motion'"));
    return out;
  }
};

TEST_F(PlanStartTest, AskingToStartGuardsTheGateAndAsksItOnce) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  // Marks the plan's only step as removed. A plan whose steps are all removed counts as having
  // none, and the refused ask must not leave a gate step behind.
  Run("UPDATE plan_steps SET removed_at = '" + stamp(now) + "'");
  auto none = Ask(p);
  ASSERT_FALSE(none);
  EXPECT_EQ(testdata::RefusalSentence(none.error()), p + " has no steps yet — add them before asking to set it in motion.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'set-in-motion'"), 0);

  // Neither b nor c gets a lane, so the refusal names both. The removed step a is not mentioned.
  Put(p, "b", "task");
  Put(p, "c", "launch");
  const std::vector<int64_t> before = Written();
  auto nobody = Ask(p);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(testdata::RefusalSentence(nobody.error()), p +
                                            " cannot be set in motion while a task or launch step is for nobody yet: " +
                                            p + "/b, " + p + "/c — route it first.");
  EXPECT_EQ(Written(), before);
  Run("UPDATE plan_steps SET lane = 'builder' WHERE key IN ('b', 'c')");

  auto first = Ask(p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->Question, "Set " + p + " (Ship the shop) in motion? Its tasks are filed for their agents when it "
                             "starts.");
  EXPECT_EQ(first->RuleKey, "plan.set-in-motion");
  EXPECT_EQ(first->Kind, "one_of");
  EXPECT_EQ(Text("SELECT title || '|' || kind || '|' || position FROM plan_steps WHERE key = 'set-in-motion'"),
            "Set this plan in motion|gate|0");
  // Asking again while the request is open returns the same request and adds no rows.
  const std::vector<int64_t> asked = Written();
  auto again = Ask(p);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(Written(), asked);

  // Revise closes the first request without approving it, so the next ask has to open a new,
  // unanswered one.
  Answer(first->ID, "revise");
  auto revised = Ask(p);
  ASSERT_TRUE(revised) << revised.error().text();
  EXPECT_NE(revised->ID, first->ID);
  EXPECT_FALSE(revised->AnsweredAt);

  Answer(revised->ID, "approve");
  const std::vector<int64_t> approved = Written();
  lease.reset();
  HumanRequest q;
  // Called directly because the refusal also fills q: the caller gets the request that was
  // approved along with the sentence.
  Status s = store->Capabilities().plans->AskToStart(Context::Background(), AskToStartReq{p, "ses_m", "pm"}, q);
  ASSERT_FALSE(s);
  EXPECT_EQ(testdata::RefusalSentence(s.error()), p + " was already approved to start — run start.");
  EXPECT_EQ(q.ID, revised->ID);
  EXPECT_EQ(Written(), approved);

  Plan("P-7", "in_motion", now);
  Plan("P-8", "stopped", now, now);
  for (auto [plan, want] : {std::pair{"P-7", "P-7 is already in motion."},
                            std::pair{"P-8", "P-8 is stopped — nothing more changes on it."},
                            std::pair{"P-9", "there is no plan P-9."}}) {
    auto r = Ask(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(testdata::RefusalSentence(r.error()), want);
  }
}

TEST_F(PlanStartTest, StartingWaitsForTheOwnersApproval) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  // Runs a start that must be refused and returns its sentence, after checking that the counted
  // tables have not changed.
  auto refused = [&](StartPlanReq req) {
    const std::vector<int64_t> before = Written();
    lease.reset();
    Started out;
    // A leftover value shows that StartPlan clears the output even when it refuses.
    out.Filed = {"stale"};
    Status s = store->Capabilities().plans->StartPlan(Context::Background(), std::move(req), out);
    EXPECT_FALSE(s);
    EXPECT_TRUE(out.Filed.empty());
    EXPECT_EQ(Written(), before);
    return s ? "started" : testdata::RefusalSentence(s.error());
  };
  // The gate has not even been asked yet, but this refusal and the next speak of the roster and
  // the filer, so both are checked before the approval.
  EXPECT_EQ(refused({p, "ses_m", "pm", std::nullopt, Filer()}),
            "the door did not say who is declared, so a lane cannot be checked — nothing was written.");
  EXPECT_EQ(refused({p, "ses_m", "pm", kStartRoster, nullptr}),
            "start files the plan's tasks through the door's filer, and none was given.");
  const std::string ask = p + " starts only once its own gate is answered approve — ask with ask-to-start, and your "
                              "owner answers " + p + "/set-in-motion.";
  EXPECT_EQ(refused({p, "ses_m", "pm", kStartRoster, Filer()}), ask);
  ASSERT_TRUE(Ask(p));
  // An open request is not an approval, so the sentence is the same as before the ask.
  EXPECT_EQ(refused({p, "ses_m", "pm", kStartRoster, Filer()}), ask);

  Approve(p);
  Put(p, "b", "task", "builder");  // reopens the approval
  // Read from the event because the refusal below must quote the same sentence.
  const std::string reopened =
      Text("SELECT json_extract(data, '$.sentence') FROM plan_events WHERE kind = 'gate_reopened'");
  ASSERT_NE(reopened, "<none>");
  EXPECT_EQ(refused({p, "ses_m", "pm", kStartRoster, Filer()}),
            p + " starts only once its own gate is answered approve — an edit after the approval reopened it (" +
                reopened + "), so your owner answers " + p + "/set-in-motion again.");
  // A stopped plan is refused for its state; its missing approval is not mentioned.
  Plan("P-8", "stopped", now, now);
  EXPECT_EQ(refused({"P-8", "ses_m", "pm", kStartRoster, Filer()}), "P-8 is stopped — nothing more is filed for it.");
}

TEST_F(PlanStartTest, AStartFilesInOrderAndThePlanMovesOnAsTasksComplete) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Put(p, "c", "task", "tester");
  Put(p, "g", "gate", "", "Ship it?");
  Put(p, "m", "milestone");
  // The edges make the order a, c, b, then the gate g and the milestone m. This differs from the
  // order in which the steps were put, so the test can tell the two apart.
  After(p, "c", {"a"});
  After(p, "b", {"c"});
  After(p, "g", {"b"});
  After(p, "m", {"g"});
  Approve(p);
  const Started got = Start(p);
  // Only task steps are filed. The gate and the milestone appear in none of the lists.
  EXPECT_EQ(got.Filed, (std::vector<std::string>{p + "/a", p + "/c", p + "/b"}));
  EXPECT_TRUE(got.Replayed.empty());
  EXPECT_EQ(got.Stopped, "");
  EXPECT_TRUE(got.Wrote);
  EXPECT_EQ(got.Plan.Plan.State, "in_motion");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'started' AND actor = 'ses_m' AND "
                  "json_extract(data, '$.by_agent') = 'pm'"),
            1);

  const std::string a = TaskOf(p, "a"), b = TaskOf(p, "b"), c = TaskOf(p, "c");
  // Task numbers follow the filing order, so c gets T-2 and b gets T-3.
  EXPECT_EQ(std::vector<std::string>({a, c, b}), (std::vector<std::string>{"T-1", "T-2", "T-3"}));
  // Each task's creation event must name its plan, its step, its key and the steps it waits on.
  // The key for c is plan, the plan id and c, joined by bars; a waits on nothing, so it records no
  // steps.
  struct Want {
    std::string task, key, steps;
  } wants[] = {{a, "a", "<none>"}, {c, "c", "[\"" + p + "/a\"]"}, {b, "b", "[\"" + p + "/c\"]"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(Text("SELECT json_extract(data, '$.from_plan') || '|' || json_extract(data, '$.plan_step') || '|' || "
                   "json_extract(data, '$.idempotency_key') FROM events WHERE kind = 'task_created' AND task_id = '" +
                   w.task + "'"),
              p + "|" + w.key + "|plan|" + p + "|" + w.key);
    EXPECT_EQ(Text("SELECT COALESCE(json_extract(data, '$.blocked_by_steps'), '<none>') FROM events WHERE kind = "
                   "'task_created' AND task_id = '" + w.task + "'"),
              w.steps);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'filed' AND json_extract(data, '$.step') = '" +
                    w.key + "' AND json_extract(data, '$.task') = '" + w.task + "'"),
              1);
  }
  // The wait is recorded against the step a, not against the task filed for it.
  EXPECT_EQ(Text("SELECT blocked_by_kind FROM task_blocks WHERE task_id = '" + c + "'"), "step");
  EXPECT_EQ(StateOf(a), "ready");
  EXPECT_EQ(StateOf(c), "blocked");
  EXPECT_EQ(StateOf(b), "blocked");

  // Ending a releases c alone, because b waits on c. The unblocked event names the step as the
  // blocker.
  Complete(a);
  EXPECT_EQ(StateOf(c), "ready");
  EXPECT_EQ(StateOf(b), "blocked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked' AND task_id = '" + c +
                  "' AND json_extract(data, '$.blocker') = '" + p + "/a'"),
            1);
  Complete(c);
  EXPECT_EQ(StateOf(b), "ready");
  // The gate has no request while b is open. Completing b is what asks its question.
  EXPECT_EQ(Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE key = 'g'"), 0);
  Complete(b);
  const int64_t gate = Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE key = 'g'");
  ASSERT_GT(gate, 0);
  EXPECT_EQ(Text("SELECT question FROM human_requests WHERE id = " + std::to_string(gate)), "Ship it?");
  // The milestone follows the gate, so asking the question does not reach it; the answer has to
  // come first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'm' AND reached_at IS NOT NULL"), 0);

  // Starting again files nothing, and its arming reaches the milestone once
  // the gate is approved.
  Answer(gate, "approve");
  const Started again = Start(p);
  EXPECT_TRUE(again.Filed.empty());
  EXPECT_EQ(again.Replayed, (std::vector<std::string>{p + "/a", p + "/c", p + "/b"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'reached' AND json_extract(data, '$.step') = 'm'"),
            1);
  // Nothing was filed, but reaching the milestone counts as a write. The third start finds nothing
  // left to do and reports none.
  EXPECT_TRUE(again.Wrote);
  const Started third = Start(p);
  EXPECT_FALSE(third.Wrote);
}

TEST_F(PlanStartTest, ARestatedStepIsFiledAgainUnderItsNextKey) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  After(p, "b", {"a"});
  Approve(p);
  Start(p);
  const std::string first = TaskOf(p, "b");
  // Plants the state of a restated step: its old task is declined, the step no longer points at
  // it, and a restated event is in the history.
  Run("UPDATE tasks SET state = 'declined' WHERE id = '" + first + "'");
  Run("UPDATE plan_steps SET task_id = NULL WHERE key = 'b'");
  PlanEvent(p, "restated", R"({"step":"b"})");
  const Started got = Start(p);
  EXPECT_EQ(got.Filed, (std::vector<std::string>{p + "/b"}));
  EXPECT_EQ(got.Replayed, (std::vector<std::string>{p + "/a"}));
  const std::string second = TaskOf(p, "b");
  EXPECT_NE(second, first);
  // The first filing used the key without a suffix. One restatement adds the suffix 2, so Create
  // files a new task instead of finding the declined one.
  EXPECT_EQ(Text("SELECT json_extract(data, '$.idempotency_key') FROM events WHERE kind = 'task_created' AND "
                 "task_id = '" + second + "'"),
            "plan|" + p + "|b|2");
  // A step whose task is gone but whose filing is found again by its key is
  // pointed back at it, not filed twice.
  Run("UPDATE plan_steps SET task_id = NULL WHERE key = 'b'");
  const Started found = Start(p);
  EXPECT_EQ(found.Replayed, (std::vector<std::string>{p + "/a", p + "/b"}));
  // The step was found by its key, so it is listed as replayed, but pointing it back at its task
  // is still a write.
  EXPECT_TRUE(found.Wrote);
  EXPECT_EQ(TaskOf(p, "b"), second);
}

TEST_F(PlanStartTest, ARefusedStepStopsTheFilingButTheStartStillArms) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Put(p, "c", "task", "builder");
  Put(p, "g", "gate", "", "Check the shop?");
  Approve(p);
  // Refuses only b and files the rest for real. No step here waits on another, so what happens to
  // c does not come from an edge.
  PlanFiler filer = [this](const Context& ctx, work::Draft d) -> Result<work::Task> {
    if (d.PlanStep == "b") return ::kesh::Fail(MakeRefusal("b is not wanted today."));
    return store->Create(ctx, std::move(d));
  };
  const Started got = Start(p, filer);
  EXPECT_EQ(got.Filed, (std::vector<std::string>{p + "/a"}));
  EXPECT_EQ(got.Stopped, p + "/b was not filed: b is not wanted today.");
  EXPECT_EQ(TaskOf(p, "b"), "");
  // A refusal ends the filing for all later steps, even those that do not depend on the refused
  // one.
  EXPECT_EQ(TaskOf(p, "c"), "");
  EXPECT_EQ(got.Plan.Plan.State, "in_motion");
  // The gate has no steps before it, so the arming that follows the stopped filing asks its
  // question at once.
  EXPECT_GT(Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE key = 'g'"), 0);

  // Any other error ends the start at once, without arming.
  PlanFiler broken = [](const Context&, work::Draft) -> Result<work::Task> {
    return ::kesh::Fail(Code::kIoError, "disk gone");
  };
  lease.reset();
  Started out;
  // Called directly because the Start helper expects success. Even on an error the output is
  // filled: a is replayed from the first start, Stopped names b, and the plan's view is present.
  Status s = store->Capabilities().plans->StartPlan(Context::Background(), StartPlanReq{p, "ses_m", "pm", kStartRoster, broken}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "disk gone");
  EXPECT_EQ(out.Stopped, p + "/b was not filed: disk gone");
  EXPECT_EQ(out.Replayed, (std::vector<std::string>{p + "/a"}));
  EXPECT_EQ(out.Plan.Plan.ID, p);

  // A filer that answers with no task stops the filing too.
  const Started empty = Start(p, [](const Context&, work::Draft) -> Result<work::Task> { return work::Task{}; });
  // An empty task without an error becomes a stop with its own sentence, and the start itself
  // still succeeds.
  EXPECT_EQ(empty.Stopped, p + "/b was not filed: the filer returned no task for " + p + "/b.");
}

TEST_F(PlanStartTest, APausedFilingIsRecordedOncePerTaskItMayRepeat) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Approve(p);
  // Captured by reference, so the test can change which task the filer points at between starts.
  std::string close = "T-9";
  PlanFiler pausing = [&close](const Context&, work::Draft) -> Result<work::Task> {
    return ::kesh::Fail(MakePause("this looks like " + close + ".", close));
  };
  const Started got = Start(p, pausing);
  EXPECT_EQ(got.Paused, (std::vector<std::string>{p + "/a"}));
  // A pause is not a stop: the step is listed in Paused and Stopped stays empty.
  EXPECT_EQ(got.Stopped, "");
  const std::string counted = "SELECT COUNT(*) FROM plan_events WHERE kind = 'paused'";
  EXPECT_EQ(Count(counted), 1);
  EXPECT_EQ(Text("SELECT json_extract(data, '$.step') || '|' || json_extract(data, '$.close_task') || '|' || "
                 "json_extract(data, '$.sentence') FROM plan_events WHERE kind = 'paused'"),
            "a|T-9|this looks like T-9.");
  const Started again = Start(p, pausing);
  EXPECT_EQ(again.Paused, (std::vector<std::string>{p + "/a"}));
  // The same step paused over the same task is already on record, so the repeat adds no event and
  // reports no write.
  EXPECT_FALSE(again.Wrote);
  EXPECT_EQ(Count(counted), 1);
  // Another task gives a new reason to pause, so a second event is recorded.
  close = "T-10";
  EXPECT_TRUE(Start(p, pausing).Wrote);
  EXPECT_EQ(Count(counted), 2);
}

TEST_F(PlanStartTest, AlreadyFiledTasksWaitOnWhatIsStillOpenBeforeThem) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Approve(p);
  Start(p);
  // An order added after the filing: the next start makes b's task wait.
  Run("INSERT INTO plan_edges (plan_id, step_key, after_key) VALUES ('" + p + "', 'b', 'a')");
  const std::string b = TaskOf(p, "b");
  // The two steps had no order when they were filed, so b's task began ready.
  ASSERT_EQ(StateOf(b), "ready");
  const Started got = Start(p);
  EXPECT_TRUE(got.Wrote);
  // Step a is still open, so the new edge takes b's task from ready back to blocked and adds a
  // block on the step.
  EXPECT_EQ(StateOf(b), "blocked");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = '" + b + "' AND blocked_by = '" + p + "/a'"), 1);
}

// Adds a builder for drafts that name a plan step, so Create can be tested without going through
// StartPlan.
class PlanFilingTest : public PlanStartTest {
 public:
  // The draft is valid apart from what the caller passes: the plan, the step and the key decide
  // whether it is accepted.
  work::Draft Filing(const std::string& plan, const std::string& step, const std::string& key) {
    work::Draft d;
    d.Title = "Do the step";
    d.Summary = "The shop will be done.";
    d.Assignment = "builder";
    d.Repository = kPlanRepo;
    d.LaneDeclared = true;
    d.BySession = "ses_m";
    d.IdempotencyKey = key;
    d.FromPlan = plan;
    d.PlanStep = step;
    return d;
  }
};

TEST_F(PlanFilingTest, FilingsThatNameAPlanAreCheckedBeforeAnythingIsWritten) {
  const std::string draft = Draft();  // P-1
  Put(draft, "a", "task", "builder");
  Plan("P-2", "stopped", now, now);
  // P-2 has a proper task step, so its refusal can come only from the plan's state.
  Step("P-2", "a", "task", 1, "lane = 'builder'");
  Plan("P-3", "in_motion", now);
  Task("T-1", "ready");
  Step("P-3", "a", "task", 1, "lane = 'builder'");
  // P-3 holds one step for each check: a can be filed, f already has T-1, g is a gate and r is
  // removed.
  Step("P-3", "f", "task", 2, "lane = 'builder', task_id = 'T-1'");
  Step("P-3", "g", "gate", 3);
  Step("P-3", "r", "task", 4, "lane = 'builder', removed_at = '" + stamp(now) + "'");
  struct Case {
    std::string name;
    work::Draft d;
    std::string want;
  };
  // Takes the draft by value, so each case gets its own copy with the steps it should wait on.
  auto with = [](work::Draft d, std::vector<std::string> steps) {
    d.BlockedBySteps = std::move(steps);
    return d;
  };
  // A key must be plan, the plan id and the step joined by bars, with an optional last part that
  // is a number. The key ending in ab begins like the right one for a, so comparing prefixes would
  // let it through. In the last case the blank entry draws no refusal of its own; the sentence is
  // about r.
  const std::vector<Case> cases = {
      {"draft", Filing(draft, "a", "plan|P-1|a"),
       "P-1 is draft, so nothing is filed for it — a plan files its tasks while it is in motion."},
      {"stopped", Filing("P-2", "a", "plan|P-2|a"),
       "P-2 is stopped, so nothing is filed for it — a plan files its tasks while it is in motion."},
      {"no plan", Filing("P-44", "a", "plan|P-44|a"), "there is no plan P-44."},
      {"no step named", Filing("P-3", " ", "plan|P-3|a"), "a filing from P-3 names the step it is for, in plan_step."},
      {"a key with letters", Filing("P-3", "a", "plan|P-3|a|2a"), "a plan step is filed only by its plan's start."},
      {"a lone bar", Filing("P-3", "a", "plan|P-3|a|"), "a plan step is filed only by its plan's start."},
      {"another step's key", Filing("P-3", "a", "plan|P-3|ab"), "a plan step is filed only by its plan's start."},
      {"filed already", Filing("P-3", "f", "plan|P-3|f"), "P-3/f is already filed as T-1."},
      {"a gate", Filing("P-3", "g", "plan|P-3|g"), "P-3 has no task step \"g\"."},
      {"a removed step", Filing("P-3", "r", "plan|P-3|r"), "P-3 has no task step \"r\"."},
      {"another plan's step", with(Filing("P-3", "a", "plan|P-3|a"), {"P-1/a"}),
       "P-1/a is not a step of P-3 — a filing from a plan waits only on that plan's steps."},
      {"no step id", with(Filing("P-3", "a", "plan|P-3|a"), {"a"}),
       "a is not a step of P-3 — a filing from a plan waits only on that plan's steps."},
      {"a removed blocker", with(Filing("P-3", "a", "plan|P-3|a"), {" ", "P-3/r"}), "P-3 has no step \"r\"."},
  };
  // Taken once for the whole table, so every case is also compared with the state before the
  // first.
  const std::vector<int64_t> before = Written();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lease.reset();
    auto got = store->Create(Context::Background(), c.d);
    ASSERT_FALSE(got) << got->ID;
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }
  // A restated step's key passes, and the step is attached.
  lease.reset();
  // The suffix 3 is accepted although P-3 has no restated event, so Create checks the form of the
  // key and not the count.
  auto filed = store->Create(Context::Background(), with(Filing("P-3", "a", "plan|P-3|a|3"), {"P-3/f"}));
  ASSERT_TRUE(filed) << filed.error().text();
  // The new task starts blocked because T-1, filed for f, has not ended.
  EXPECT_EQ(filed->State, "blocked");
  EXPECT_EQ(TaskOf("P-3", "a"), filed->ID);
  EXPECT_EQ(Text("SELECT json_extract(data, '$.open_blockers') FROM events WHERE kind = 'task_created' AND "
                 "task_id = '" + filed->ID + "'"),
            "[\"P-3/f\"]");
}

TEST_F(PlanFilingTest, TwoProcessesFilingOneStepLeaveOneTask) {
  Plan("P-3", "in_motion", now);
  Step("P-3", "a", "task", 1, "lane = 'builder'");
  // Dropped before the fork; each child then opens a store of its own, as a SQLite connection must
  // not be carried into a child process.
  lease.reset();
  // 0 for a task filed or replayed, 1 for the step filed by the other call.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    // The other codes tell failures apart: 3 for a store that did not open, 4 for a task other
    // than T-1 and 2 for a different refusal.
    if (!s) return 3;
    auto got = (*s)->Create(Context::Background(), Filing("P-3", "a", "plan|P-3|a"));
    if (got) return got->ID == "T-1" ? 0 : 4;
    return testdata::RefusalSentence(got.error()) == "P-3/a was filed by another call first." ? 1 : 2;
  });
  // Either process may win, and the loser may find the finished task by its key or be refused, so
  // both codes are accepted. The counts below hold in each case.
  for (int c : codes) EXPECT_TRUE(c == 0 || c == 1) << c;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(TaskOf("P-3", "a"), "T-1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'filed'"), 1);
}

TEST_F(PlanFilingTest, AttachingAStepFiledFirstByAnotherCallIsRefused) {
  Plan("P-3", "in_motion", now);
  // The row already has T-5 while the struct below leaves TaskID empty, like a caller whose read
  // of the step is out of date.
  Step("P-3", "a", "task", 1, "lane = 'builder', task_id = 'T-5'");
  PlanStep step;
  step.Plan = "P-3";
  step.Key = "a";
  auto refused = attachStep(Context::Background(), db(), step, "T-6", "ses_m", now);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testdata::RefusalSentence(refused.error()), "P-3/a was filed by another call first.");
  // The first task stays attached, and the refused call leaves no filed event.
  EXPECT_EQ(TaskOf("P-3", "a"), "T-5");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events"), 0);
}

TEST_F(PlanStartTest, TwoOverlappingStartsFileEachStepOnce) {
  const std::string p = Draft();
  for (const char* k : {"a", "b", "c", "d"}) Put(p, k, "task", "builder");
  After(p, "c", {"a"});
  Approve(p);
  lease.reset();
  // Each child files through its own store, so the two starts meet only in the database file.
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    SQLite* own = s->get();
    Started out;
    StartPlanReq req{p, "ses_m", "pm", kStartRoster,
                     [own](const Context& ctx, work::Draft d) { return own->Create(ctx, std::move(d)); }};
    Status st = own->Capabilities().plans->StartPlan(Context::Background(), std::move(req), out);
    if (!st) return 2;
    // The two starts may share the filing in any way. One might file a and b and replay c and d,
    // but each has to account for all four steps without stopping.
    return out.Filed.size() + out.Replayed.size() == 4 && out.Stopped.empty() ? 0 : 1;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 4);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT task_id) FROM plan_steps WHERE task_id IS NOT NULL"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'filed'"), 4);
  // Both starts succeed, but only one of them may record putting the plan in motion.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'started'"), 1);
}

TEST_F(PlanStartTest, SupplyingAHandoff) {
  Plan("P-1", "in_motion", now);
  Task("T-1", "active");
  Task("T-2", "blocked");
  // Four steps set up the cases: h has nothing before it, g waits on h, and w waits on t, whose
  // task is still active. T-2 waits on h from outside the step list.
  Step("P-1", "h", "handoff", 1);
  Step("P-1", "g", "gate", 2, "question = 'Go on?'");
  Step("P-1", "t", "task", 3, "lane = 'builder', task_id = 'T-1'");
  Step("P-1", "w", "handoff", 4);
  Edge("P-1", "g", "h");
  Edge("P-1", "w", "t");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-2', 'P-1/h', 'step')");
  Plan("P-2", "draft");
  Step("P-2", "d", "handoff", 1);
  const std::string doc = "https://docs.example/brief";
  struct Case {
    std::string name;
    SupplyStepReq req;
    std::string want;  // "" for accepted
    bool writes = false;
  };
  // The cases run in order on one store, and the last two need h to have been supplied by the
  // ready case. The blank ref names a plan that does not exist yet is refused for the ref, so that
  // is checked first. The ready case pads its fields to show that they are trimmed.
  const std::vector<Case> cases = {
      {"a blank ref", {"P-404", "h", "  ", "", ""}, "a handoff is supplied as a link or a path — none was given."},
      {"a gate", {"P-1", "g", doc, "", ""}, "only a handoff is supplied — P-1/g is a gate step."},
      {"no such step", {"P-1", "zz", doc, "", ""}, "P-1 has no step \"zz\"."},
      {"a draft's", {"P-2", "d", doc, "", ""}, "P-2/d is not ready yet — the steps before it have not all ended."},
      {"open before it", {"P-1", "w", doc, "", ""},
       "P-1/w is not ready yet — the steps before it have not all ended."},
      {"ready", {" P-1 ", " h ", " " + doc + " ", "", " app "}, "", true},
      {"the same ref", {"P-1", "h", doc, "ann", ""}, ""},
      {"another ref", {"P-1", "h", "docs/other.md", "", ""}, "P-1/h was already supplied (" + doc + ")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = Written();
    lease.reset();
    auto got = store->Capabilities().plans->SupplyStep(Context::Background(), c.req);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The accepted cases all supply h, so the lookup can use a fixed key.
      auto [h, found] = got->Step("h");
      ASSERT_TRUE(found);
      EXPECT_TRUE(h.Ended);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    }
    // Supplying the same ref again succeeds without writing; a different one is refused and the
    // first is kept.
    EXPECT_EQ(Written() != before, c.writes);
  }
  // The repeat by ann was accepted but did not replace the recorded supplier.
  EXPECT_EQ(Text("SELECT supplied_ref || '|' || supplied_by || '|' || supplied_basis FROM plan_steps WHERE key = 'h'"),
            doc + "|me|user_confirmed");
  EXPECT_EQ(Text("SELECT actor || '|' || data FROM plan_events WHERE kind = 'supplied'"),
            "me|{\"basis\":\"user_confirmed\",\"by\":\"me\",\"ref\":\"" + doc + "\",\"step\":\"h\",\"via\":\"app\"}");
  // Supplying h ends the step, which frees T-2 and asks the question of g, the gate after it.
  EXPECT_EQ(StateOf("T-2"), "ready");
  EXPECT_GT(Count("SELECT COALESCE(request_id, 0) FROM plan_steps WHERE key = 'g'"), 0);
}

}  // namespace
}  // namespace kesh::work
