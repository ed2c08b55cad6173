/*
 * Checks the derived view of a plan against rows placed in a fixture database: the state line and
 * times of the step kinds, the order of derivation, end times, lanes, the memo, and how tasks see
 * plan steps that block them. Most tests insert rows and derive the plan from them. The last two
 * also go through the store, since there the derived state has to reach a task's blockers and a
 * refused handoff.
 */
#include "work/core/plan_derive.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "store/db.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::PlanStart;

class PlanDeriveTest : public testdata::PlanFixture {
 public:
  // A failed derivation is recorded and an empty view returned, so the test goes on and later
  // lookups fail with the key they wanted.
  PlanView Derive(const std::string& plan, deriveMemo* memo = nullptr) {
    auto v = deriveView(db(), plan, memo);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : PlanView{};
  }
  // Finds the start gate as well, although it is kept apart from the other steps.
  StepView StepOf(const PlanView& v, const std::string& key) {
    auto [s, found] = v.Step(key);
    EXPECT_TRUE(found) << key;
    return s;
  }
};

TEST_F(PlanDeriveTest, StateLines) {
  // Times lie hours apart so that a wrong source shows. The plan starts at one hour, the task
  // fails at three and is updated at four, and the stopped plans stop at five.
  const Time started = PlanStart() + kHour, stopped = PlanStart() + 5 * kHour;
  const Time failed = PlanStart() + 3 * kHour;
  Plan("P-1", "in_motion", started);
  Step("P-1", "g-approve", "gate", 1);
  Question("P-1", "g-approve", "app", R"(["approve","revise"])");
  Step("P-1", "g-revise", "gate", 2, "question = 'Is the copy right?'");
  Question("P-1", "g-revise", "app", R"(["revise"])", "fix the copy");
  // Answered, but with neither approve nor revise, so the gate counts as stopped without ending.
  // The step after it therefore still lists it as open.
  Step("P-1", "g-stop", "gate", 3);
  Question("P-1", "g-stop", "cli", R"(["stop"])");
  Step("P-1", "after-stop", "task", 4);
  Edge("P-1", "after-stop", "g-stop");
  Step("P-1", "c-person", "check", 5, "check_url = 'https://github.com/acme/shop/pull/4'");
  // Answered by way of the app and not by an event, so this check ends up "stopped". The next one
  // has no answer and is still watching.
  Question("P-1", "c-person", "app");
  Step("P-1", "c-watch", "check", 6);
  Question("P-1", "c-watch");
  Task("T-1", "failed", testdata::kPlanRepo, "builder", PlanStart() + 4 * kHour);
  // The event is an hour older than the task's last update. The step must show the event's time,
  // which proves the update time is only a fallback.
  Event("T-1", "failed", R"({"reason":"no"})", failed);
  Step("P-1", "t-failed", "task", 7, "task_id = 'T-1'");
  // Its task is "ready" although the step before it failed: readiness follows the task, while
  // OpenBefore still names the failed step.
  Task("T-2", "ready");
  Step("P-1", "after-failed", "task", 8, "task_id = 'T-2'");
  Edge("P-1", "after-failed", "t-failed");
  Step("P-1", "l-blank", "launch", 9, "lane = '  '");
  Step("P-1", "m-first", "milestone", 10);
  Step("P-1", "h-wait", "handoff", 11);

  // Two drafts, differing in whether the start gate has a question, then two stopped plans,
  // differing in whether they ever started. The last pair separates "never started" from
  // "stopped".
  Plan("P-2", "draft");
  Step("P-2", "m", "milestone", 1);
  Step("P-2", "set-in-motion", "gate", 0);
  Question("P-2", "set-in-motion", "", "[]", "", PlanStart() + 2 * kHour);
  Plan("P-8", "draft");
  Step("P-8", "set-in-motion", "gate", 0);
  Plan("P-3", "stopped", std::nullopt, stopped);
  Step("P-3", "a", "task", 1);
  Step("P-3", "g", "gate", 2);
  Plan("P-7", "stopped", started, stopped);
  Step("P-7", "a", "task", 1);
  Step("P-7", "m", "milestone", 2);
  // Once the plan is stopped, step a counts as ended at the stop time. The milestone behind it
  // then has nothing open and reads "reached", with that same time.
  Edge("P-7", "m", "a");

  // The defaults describe a step that is neither ended nor ready and has nothing to report, so a
  // row spells out only what differs up to its last field.
  struct Case {
    std::string plan, key, state;
    bool ended = false, ready = false;
    std::optional<Time> endedAt = std::nullopt;
    std::vector<std::string> openBefore = {};
    std::string next = "";
  };
  const std::vector<Case> cases = {
      {"P-1", "g-approve", "done", true, true, PlanStart() + kHour},
      {"P-1", "g-revise", "open — revise: «fix the copy»", false, true},
      {"P-1", "g-stop", "stopped", false, true},
      {"P-1", "after-stop", "not filed", false, false, std::nullopt, {"P-1/g-stop"}},
      {"P-1", "c-person", "stopped", false, true},
      {"P-1", "c-watch", "watching its pull request for its state", false, true},
      {"P-1", "t-failed", "failed", false, false, failed},
      {"P-1", "after-failed", "ready", false, true, std::nullopt, {"P-1/t-failed"}},
      {"P-1", "l-blank", "run nobody yet here", false, true, std::nullopt, {},
       "start    in the plan's repository"},
      {"P-1", "m-first", "reached", true, true, started},
      {"P-1", "h-wait", "waiting on you", false, true, std::nullopt, {}, "supply P-1/h-wait"},
      {"P-2", "m", "not reached"},
      {"P-2", "set-in-motion", "waiting on you", false, true, std::nullopt, {}, "answer P-2/set-in-motion"},
      {"P-8", "set-in-motion", "not ready", false, true},
      {"P-3", "a", "never started", true, false, stopped},
      {"P-3", "g", "never started", true, false, stopped},
      {"P-7", "a", "stopped", true, false, stopped},
      {"P-7", "m", "reached", true, false, stopped},
  };
  std::map<std::string, PlanView> views;
  for (const char* p : {"P-1", "P-2", "P-3", "P-7", "P-8"}) views[p] = Derive(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan + "/" + c.key);
    StepView v = StepOf(views[c.plan], c.key);
    EXPECT_EQ(v.ID, c.plan + "/" + c.key);
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(v.Ended, c.ended);
    EXPECT_EQ(v.Ready, c.ready);
    EXPECT_EQ(v.EndedAt, c.endedAt);
    EXPECT_EQ(v.OpenBefore, c.openBefore);
    EXPECT_EQ(v.Next, c.next);
  }
  const PlanView& p1 = views["P-1"];
  StepView f = StepOf(p1, "t-failed");
  EXPECT_EQ(f.FailedAt, failed);
  ASSERT_TRUE(f.Task);
  EXPECT_EQ(f.Task->State, "failed");
  EXPECT_FALSE(StepOf(p1, "after-failed").ReadySince) << "a task step has no ready time";
  // Nothing comes before this check, so it has been ready since the plan started.
  EXPECT_EQ(StepOf(p1, "c-watch").ReadySince, started);
  StepView revise = StepOf(p1, "g-revise");
  ASSERT_TRUE(revise.Question);
  EXPECT_EQ(revise.Question->Answer, "fix the copy");
  EXPECT_EQ(p1.Total, 11);
  // Of the eleven steps only the approved gate and the milestone are ended. The failed task has an
  // end time but does not count.
  EXPECT_EQ(p1.Ended, 2);
  EXPECT_FALSE(p1.Done);
  // Both steps are ended, yet a stopped plan is not done: Done also asks for a plan in motion.
  EXPECT_TRUE(views["P-7"].Done == false && views["P-7"].Ended == 2);
  EXPECT_EQ(views["P-2"].SetInMotion->ReadySince, PlanStart() + 2 * kHour) << "a draft's gate is ready since asked";
  EXPECT_EQ(views["P-2"].Total, 1) << "the start gate is not counted";
}

TEST_F(PlanDeriveTest, OrderOfDerivation) {
  // The first half calls topoOrder on steps built by hand, without the database; the second
  // derives a stored plan that contains a cycle.
  auto steps = [](std::vector<std::pair<std::string, std::vector<std::string>>> list) {
    std::vector<PlanStep> out;
    for (auto& [key, after] : list) {
      PlanStep s;
      s.Key = key;
      s.After = after;
      out.push_back(s);
    }
    return out;
  };
  auto order = [](const std::vector<PlanStep>& s) {
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < s.size(); ++i) index[s[i].Key] = i;
    std::vector<std::string> keys;
    for (size_t i : topoOrder(s, index)) keys.push_back(s[i].Key);
    return keys;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(order(steps({{"a", {}}, {"b", {}}, {"c", {"a"}}})), (Keys{"a", "b", "c"}));
  // Here a waits for c. Free at the start are b and c, the lower place b goes first, then c, which
  // releases a.
  EXPECT_EQ(order(steps({{"a", {"c"}}, {"b", {}}, {"c", {}}})), (Keys{"b", "c", "a"}));
  // a and b wait for each other and are never released, so they follow at the end in stored order.
  // z waits only for a key that no step has, which counts as waiting for nothing, and goes first.
  EXPECT_EQ(order(steps({{"a", {"b"}}, {"b", {"a"}}, {"z", {"nowhere"}}})), (Keys{"z", "a", "b"}));

  Plan("P-1", "in_motion", PlanStart());
  // y is inserted before x with the same position. The view must list x first, so a tie is settled
  // by key and not by insertion.
  Step("P-1", "y", "task", 1);
  Step("P-1", "x", "task", 1);
  Step("P-1", "a", "task", 2);
  Step("P-1", "b", "task", 3);
  Step("P-1", "gone", "task", 4, "removed_at = '" + stamp(PlanStart()) + "'");
  Step("P-1", "c", "milestone", 5);
  Edge("P-1", "a", "b");
  Edge("P-1", "b", "a");
  Edge("P-1", "c", "gone");
  PlanView v = Derive("P-1");
  Keys stored;
  for (const StepView& s : v.Steps) stored.push_back(s.Step.Key);
  EXPECT_EQ(stored, (Keys{"x", "y", "a", "b", "gone", "c"}));
  // In a cycle neither step can end before the other, so each names the other as open, whichever
  // of them is derived first.
  EXPECT_EQ(StepOf(v, "a").OpenBefore, (Keys{"P-1/b"}));
  EXPECT_EQ(StepOf(v, "b").OpenBefore, (Keys{"P-1/a"}));
  EXPECT_EQ(StepOf(v, "b").Step.After, (Keys{"a"}));
  EXPECT_EQ(StepOf(v, "gone").State, "removed");
  EXPECT_EQ(StepOf(v, "c").State, "reached") << "an edge to a removed step holds nothing back";
  // Six steps are stored; the removed one stays in the list but is left out of the count.
  EXPECT_EQ(v.Total, 5);
}

TEST_F(PlanDeriveTest, EndTimesAndTheLaneShown) {
  Plan("P-1", "in_motion", PlanStart());
  const Time updated = PlanStart() + 9 * kHour, late = PlanStart() + 3 * kHour;
  Task("T-1", "completed", testdata::kPlanRepo, "builder", updated);
  // The two tasks have the same kinds of event in opposite order. What decides is the order of
  // insertion, for the query compares event ids: T-1's late completion follows its claim and
  // counts, T-2's precedes it and does not, which leaves the update time of nine hours.
  Event("T-1", "claimed", "{}", PlanStart() + kHour);
  Event("T-1", "completed", R"({"late":1,"superseded":0})", late);
  Task("T-2", "completed", testdata::kPlanRepo, "builder", updated);
  Event("T-2", "completed", R"({"late":1,"superseded":0})", late);
  Event("T-2", "claimed", "{}", PlanStart() + 4 * kHour);
  Task("T-3", "ready", "remote:github.com/acme/other", " Builder ");
  // The leading space and the capitals still name the plan's repository, so this task's assignment
  // replaces the typed lane. T-3 is in another repository and its assignment must not.
  Task("T-4", "ready", " remote:github.com/ACME/shop", " Builder ");
  Step("P-1", "one", "task", 1, "task_id = 'T-1'");
  Step("P-1", "two", "task", 2, "task_id = 'T-2'");
  Step("P-1", "far", "task", 3, "task_id = 'T-3', lane = 'reviewer'");
  Step("P-1", "near", "task", 4, "task_id = 'T-4', lane = 'reviewer'");
  // The step names a task that has no row. It must read as not filed and keep its typed lane, not
  // fail the derivation.
  Step("P-1", "lost", "task", 5, "task_id = 'T-99', lane = 'reviewer'");
  PlanView v = Derive("P-1");
  EXPECT_EQ(StepOf(v, "one").EndedAt, late) << "the late completion after the newest claim";
  EXPECT_EQ(StepOf(v, "two").EndedAt, updated) << "a late completion before the claim does not count";
  EXPECT_EQ(StepOf(v, "far").Step.Lane, "reviewer");
  EXPECT_EQ(StepOf(v, "near").Step.Lane, "builder");
  EXPECT_EQ(StepOf(v, "lost").State, "not filed");
  // The lane read on its own must agree with the lane in the derived view, because two separate
  // pieces of code apply the same rule.
  for (const char* key : {"far", "near", "lost"}) {
    SCOPED_TRACE(key);
    StepView s = StepOf(v, key);
    auto lane = loadFiledLane(db(), testdata::kPlanRepo, s.Step);
    ASSERT_TRUE(lane) << lane.error().text();
    EXPECT_EQ(*lane, std::string(key) == "near" ? "builder" : "reviewer");
  }
  EXPECT_EQ(filedLane(testdata::kPlanRepo, testdata::kPlanRepo, "  ", "typed"), "typed");
}

TEST_F(PlanDeriveTest, TheMemoDerivesEachPlanOnce) {
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "x", "task", 1);
  deriveMemo memo;
  // The first call derives and keeps the view; the second finds it, so each counter stands at one.
  Derive("P-1", &memo);
  Derive("P-1", &memo);
  EXPECT_EQ(memo.derivations, 1);
  EXPECT_EQ(memo.hits, 1);
  deriveMemo own;
  EXPECT_EQ(withDeriveMemo(&memo, own), &memo);
  EXPECT_EQ(withDeriveMemo(nullptr, own), &own);
  // With nothing passed in, each memoRef brings its own memo. The two share no views, and the plan
  // is derived once for each.
  memoRef fresh = memoOf(nullptr);
  Derive("P-1", fresh.get());
  memoRef other = memoOf(nullptr);
  Derive("P-1", other.get());
  EXPECT_NE(fresh.get(), other.get());
  EXPECT_EQ(fresh->derivations + other->derivations, 2) << "without a shared memo, each derives";
  EXPECT_EQ(memoOf(&memo).get(), &memo);

  // The refusal comes from a missing plan row, before anything is written to the memo.
  auto missing = deriveView(db(), "P-4", &memo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "there is no plan P-4.");
  EXPECT_EQ(memo.views.count("P-4"), 0u) << "nothing is kept from a failed read";
  // Four ways to name no step: an unknown plan with a key, an id with no step part, an unknown key
  // in a known plan, and an id of another form. All of them must be an empty answer, not an error.
  for (const char* id : {"P-4/x", "P-4", "P-1/nothing", "T-1"}) {
    SCOPED_TRACE(id);
    auto v = stepViewOf(db(), &memo, id);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_FALSE(*v);
  }
  // The spaces around the id are ignored, and a null memo is allowed: the lookup then makes one
  // for itself.
  auto x = stepViewOf(db(), nullptr, " P-1/x ");
  ASSERT_TRUE(x);
  ASSERT_TRUE(*x);
  EXPECT_EQ((*x)->State, "not filed");
}

TEST_F(PlanDeriveTest, AStepBlockerReadsItsDerivedState) {
  // This task is filed through the store, not inserted as a row, since it is claimed and completed
  // below by the store's own calls.
  Draft d;
  d.Title = "Tidy the build";
  d.Summary = "Builds will be quicker to read.";
  d.Assignment = "builder";
  d.Repository = testdata::kPlanRepo;
  d.BySession = "ses_me";
  d.IdempotencyKey = "road";
  lease.reset();
  auto filed = store->Create(Context::Background(), d);
  ASSERT_TRUE(filed) << filed.error().text();
  Plan("P-1", "in_motion", PlanStart());
  Step("P-1", "build", "task", 1, "task_id = '" + filed->ID + "'");
  Task("T-50", "blocked");
  Task("T-51", "blocked");
  // T-50 waits on a step that exists, T-51 on a step of a plan that does not. Both blockers are
  // stored with the kind "step", so their state has to be derived.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-50', 'P-1/build', 'step'), "
      "('T-51', 'P-9/x', 'step')");
  auto before = loadTask(store->core(), db(), "T-50");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->OpenBlockers, (std::vector<std::string>{"P-1/build"}));
  // A blocker that is merely open gives no warning; only one that cannot be found does, as checked
  // at the end.
  EXPECT_TRUE(logged.empty());

  lease.reset();
  ClaimReq c;
  c.Task = filed->ID;
  c.Repository = testdata::kPlanRepo;
  c.Session = "ses_me";
  c.Agent = "builder";
  c.Capacity = "available";
  auto claimed = store->Claim(Context::Background(), c);
  ASSERT_TRUE(claimed) << claimed.error().text();
  // Completing the task changes no row of the plan or of the block set up above. The step becomes
  // done only because it is derived afresh from its task.
  auto done = store->Complete(Context::Background(), CompleteReq{filed->ID, "ses_me", {}, "", {}});
  ASSERT_TRUE(done) << done.error().text();
  auto after = loadTask(store->core(), db(), "T-50");
  ASSERT_TRUE(after) << after.error().text();
  // The stored blocker is still listed, but it no longer counts as open.
  EXPECT_EQ(after->BlockedBySteps, (std::vector<std::string>{"P-1/build"}));
  EXPECT_TRUE(after->OpenBlockers.empty());

  auto unknown = loadTask(store->core(), db(), "T-51");
  ASSERT_TRUE(unknown) << unknown.error().text();
  // A blocker that cannot be found is kept as open, so the task is not released by mistake, and
  // the log names it.
  EXPECT_EQ(unknown->OpenBlockers, (std::vector<std::string>{"P-9/x"}));
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find(
                "kesh: the step blocker \"P-9/x\" names no step this store holds, so it is read as open"),
            std::string::npos)
      << logged.back();
}

TEST_F(PlanDeriveTest, AHandoffSeesWhatWaitsOnTheTasksPlanStep) {
  Plan("P-1", "in_motion", PlanStart());
  // One session holds both tasks, each with a first attempt whose lease runs for an hour from the
  // plan's start.
  for (const char* id : {"T-60", "T-61"}) {
    Task(id, "active");
    Run(std::string("UPDATE tasks SET reserved_for = 'ses_me' WHERE id = '") + id + "'");
    auto r = db().Run(
        "INSERT INTO attempts (task_id, n, session, agent, started_at, lease_expires_at, checkpoint_path, "
        "checkpoint_branch, checkpoint_sha, note) VALUES (?, 1, 'ses_me', 'builder', ?, ?, '', '', '', '')",
        id, stamp(PlanStart()), stamp(PlanStart() + kHour));
    ASSERT_TRUE(r) << r.error().text();
  }
  Step("P-1", "build", "task", 1, "task_id = 'T-60'");
  // The block names the plan step, not T-60. To see that T-61 waits on the task being handed off,
  // the store has to follow P-1/build back to the task that step holds.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-61', 'P-1/build', 'step')");
  lease.reset();
  auto handed = store->Handoff(Context::Background(), HandoffReq{"T-60", "ses_me", "/w/cp.md", "", "", ""});
  ASSERT_FALSE(handed);
  // Only the beginning of the sentence is compared, so its remaining words can change without
  // breaking this test.
  EXPECT_TRUE(handed.error().text().starts_with("T-60 cannot be handed off while you hold T-61, which waits on it"))
      << handed.error().text();
}

}  // namespace
}  // namespace kesh::work
