/*
 * Checks the records behind plans: the forms of ids and keys, small operations on the structs, and
 * the reads that turn stored rows and events into plans, steps, views and history facts. The first
 * tests work on plain values; the rest plant rows through the fixture and read them back with the
 * loading functions. Much of it concerns input that is damaged, absent or removed, where a read
 * must still give a defined result. Where one fact can be read in two ways, the tests compare
 * both.
 */
#include "work/core/plan_model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/db.h"
#include "work/core/ids.h"
#include "work/core/plan_derive.h"
#include "work/core/stamp.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::PlanStart;

TEST(PlanIDs, IdsKeysAndFilingKeys) {
  struct Case {
    std::string what;
    bool got, want;
  };
  // Keys on either side of the length limit: 40 characters are accepted, 41 are not.
  const std::string k40(40, 'a'), k41(41, 'a');
  auto splits = [](std::string_view id) { return SplitStepID(id).ok; };
  // White space around an id is ignored, but "P-3 /build" has it inside and is refused. Plan
  // numbers start at 1 and take no leading zero. A filing key is the plan and step, optionally
  // followed by | and digits; "builder" begins with "build" yet is another step, so a bare prefix
  // test would not do.
  const std::vector<Case> cases = {
      {" P-7 ", IsPlanID(" P-7 "), true},
      {"P-07", IsPlanID("P-07"), false},
      {"P-0", IsPlanID("P-0"), false},
      {"p-7", IsPlanID("p-7"), false},
      {"P-7a", IsPlanID("P-7a"), false},
      {"P-", IsPlanID("P-"), false},
      {"key of 40", splits("P-1/" + k40), true},
      {"key of 41", splits("P-1/" + k41), false},
      {"key ending in a hyphen", splits("P-1/build-"), true},
      {"key starting with a hyphen", splits("P-1/-build"), false},
      {"key with an upper-case letter", splits("P-1/Build"), false},
      {"P-3/build/x", splits("P-3/build/x"), false},
      {"P-3 /build", splits("P-3 /build"), false},
      {" P-3/build ", splits(" P-3/build "), true},
      {"|12", isPlanStepKey("plan|P-3|build|12", "P-3", "build"), true},
      {"bare", isPlanStepKey("plan|P-3|build", "P-3", "build"), true},
      {"lone |", isPlanStepKey("plan|P-3|build|", "P-3", "build"), false},
      {"|2a", isPlanStepKey("plan|P-3|build|2a", "P-3", "build"), false},
      {"another step", isPlanStepKey("plan|P-3|builder", "P-3", "build"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
  const StepID s = SplitStepID(" P-3/build ");
  EXPECT_EQ(s.plan, "P-3");
  EXPECT_EQ(s.key, "build");
  // The number passed in is one less than the suffix: 1 gives "|2", while 0 and -1 give the bare
  // key.
  EXPECT_EQ(PlanStepKey("P-3", "build", -1), "plan|P-3|build");
  EXPECT_EQ(PlanStepKey("P-3", "build", 0), "plan|P-3|build");
  EXPECT_EQ(PlanStepKey("P-3", "build", 1), "plan|P-3|build|2");
}

TEST(PlanRecords, SmallOperations) {
  EXPECT_FALSE(Changed(std::nullopt));
  EXPECT_FALSE(Changed(OrderChange{"a", {}, {}, {"T-1"}})) << "freed tasks alone do not count";
  EXPECT_TRUE(Changed(OrderChange{"a", {}, {"b"}, {}}));
  // Ignores its argument, so the checks below are about the wording around the day and not about
  // date formatting.
  auto day = [](Time) { return std::string("on Monday"); };
  // The flag decides the first phrase without a stop time; with neither flag nor time there is
  // nothing to say.
  EXPECT_EQ((PlanLink{"P-1", "t", true, std::nullopt}).StoppedWhen(day), "stopped before it started");
  EXPECT_EQ((PlanLink{"P-1", "t", false, std::nullopt}).StoppedWhen(day), "");
  EXPECT_EQ((PlanLink{"P-1", "t", false, PlanStart()}).StoppedWhen(day), "stopped on Monday");

  StepView v;
  v.Step.TaskID = "T-1";
  EXPECT_EQ(v.StepTaskID(), "T-1");
  Task t;
  t.ID = "T-2";
  v.Task = std::make_shared<const Task>(t);
  // Once a task is loaded its own id wins over the one stored in the step.
  EXPECT_EQ(v.StepTaskID(), "T-2");
  v.Step.Kind = "launch";
  HumanRequest q;
  v.Question = std::make_shared<const HumanRequest>(q);
  EXPECT_TRUE(v.OpenLaunchQuestion());
  q.AnsweredAt = PlanStart();
  // make_shared copied q the first time, so the answer set on q does not reach the view until a
  // new copy is put in.
  v.Question = std::make_shared<const HumanRequest>(q);
  EXPECT_FALSE(v.OpenLaunchQuestion());
}

class PlanRowsTest : public testdata::PlanFixture {};

TEST_F(PlanRowsTest, RowsReadWithUnreadableTimesAndChecks) {
  Plan("P-1", "in_motion", PlanStart());
  // Text that is no time must not make the row unreadable: the optional start comes back empty and
  // the creation time as zero, while the intact update time is kept.
  Run("UPDATE plans SET started_at = 'soon', created_at = 'long ago' WHERE id = 'P-1'");
  // The steps are planted out of order, with position 2 before position 1, so the reading order
  // has to come from the query.
  Step("P-1", "pr", "check", 2, "check_url = 'https://github.com/acme/shop/pull/12', check_state = 'merged'");
  Step("P-1", "odd", "check", 1, "check_url = 'https://example.com/x', check_state = 'closed', supplied_at = 'x'");
  Step("P-1", "gone", "task", 3, "removed_at = 'whenever'");
  auto plan = loadPlanRow(db(), "P-1");
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_FALSE(plan->StartedAt);
  EXPECT_EQ(plan->CreatedAt, Time{});
  EXPECT_EQ(plan->UpdatedAt, PlanStart());

  auto steps = loadPlanSteps(db(), "P-1");
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].Key, "odd") << "stored order is position, then key";
  // An address that is no pull request leaves repository and number empty, but the address and the
  // stored state survive.
  EXPECT_EQ((*steps)[0].Check, (SatisfiedBy{"https://example.com/x", "", "", "closed"}));
  EXPECT_FALSE((*steps)[0].SuppliedAt);
  // The address is taken apart into the repository, github.com/acme/shop, and the pull request
  // number, 12.
  EXPECT_EQ((*steps)[1].Check, (SatisfiedBy{"https://github.com/acme/shop/pull/12", "github.com/acme/shop", "12",
                                            "merged"}));
  EXPECT_TRUE((*steps)[2].RemovedAt) << "a removed_at that does not read still removes the step";
  // loadPlanSteps returns removed steps; liveStep refuses them.
  auto live = liveStep(db(), "P-1", "gone");
  ASSERT_FALSE(live);
  ASSERT_NE(AsRefusal(live.error()), nullptr);

  auto missing = loadPlanRow(db(), "P-9");
  ASSERT_FALSE(missing);
  ASSERT_NE(AsRefusal(missing.error()), nullptr);
  EXPECT_EQ(missing.error().text(), "there is no plan P-9.");

  // The counting read: the same row, with every step row, removed ones too.
  Plan("P-2", "draft");
  // Starts at a value no count can have, so a read that never sets it would show.
  int64_t count = -1;
  auto counted = loadPlanRow(db(), "P-1", count);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(*counted, *plan);
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(loadPlanRow(db(), "P-2", count));
  // The 3 left by the read before must be overwritten, also for a plan without steps.
  EXPECT_EQ(count, 0);
  auto missingCounted = loadPlanRow(db(), "P-9", count);
  ASSERT_FALSE(missingCounted);
  ASSERT_NE(AsRefusal(missingCounted.error()), nullptr);
  EXPECT_EQ(missingCounted.error().text(), "there is no plan P-9.");
  EXPECT_EQ(NoPlan(" P-9 ").text(), "there is no plan P-9.");
}

TEST_F(PlanRowsTest, ADerivedViewWritesTheQuestionRecordAndAlwaysItsSteps) {
  Plan("P-1", "draft");
  // The gate with this key is the plan's start gate, which the view shows apart from its steps.
  Step("P-1", "set-in-motion", "gate", 0, "question = 'Start the shop plan?'");
  Question("P-1", "set-in-motion");
  Step("P-1", "odd", "check", 1, "check_url = 'https://example.com/x', check_state = 'closed'");
  lease.reset();
  auto view = deriveView(db(), "P-1", nullptr);
  ASSERT_TRUE(view) << view.error().text();
  auto text = json::Encode(*view);
  ASSERT_TRUE(text);
  // The order of the first keys in the JSON is fixed here too.
  EXPECT_TRUE(text->starts_with(R"({"id":"P-1","title":"plan P-1","state":"draft",)")) << *text;
  EXPECT_NE(text->find(R"("set_in_motion":{"plan":"P-1","key":"set-in-motion")"), std::string::npos) << *text;
  EXPECT_EQ(text->find("Start the shop plan?"), std::string::npos) << "the gate's own words are in no key";
  EXPECT_NE(text->find(R"("question":{"id":)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("check":{"url":"https://example.com/x")"), std::string::npos) << *text;
  ASSERT_EQ(view->Steps.size(), 1u) << "the start gate is not among the steps";
  EXPECT_EQ(view->Steps[0].Step.Key, "odd");
  ASSERT_TRUE(view->SetInMotion);
  // The first match must come after "set_in_motion" opens, and the search from gate + 1 must find
  // no second one; together they show that the gate is written once, in that place.
  const size_t gate = text->find(R"("key":"set-in-motion")");
  EXPECT_GT(gate, text->find(R"("set_in_motion":{)")) << "written only as set_in_motion";
  EXPECT_EQ(text->find(R"("key":"set-in-motion")", gate + 1), std::string::npos);

  // A plan without steps still writes an empty list, and nothing out of nothing does not count as
  // done.
  Plan("P-2", "draft");
  auto empty = deriveView(db(), "P-2", nullptr);
  ASSERT_TRUE(empty);
  auto bare = json::Encode(*empty);
  EXPECT_NE(bare->find(R"("steps":[])"), std::string::npos) << *bare;
  EXPECT_EQ(empty->Total, 0);
  EXPECT_FALSE(empty->Done);
}

TEST_F(PlanRowsTest, HistoryFacts) {
  Plan("P-1", "in_motion", PlanStart());
  PlanEvent("P-1", "branch_merged", R"({"ref":"Feature/A"})");
  // Differs from the ref before only in case, so it counts as the same branch and the first
  // spelling is kept.
  PlanEvent("P-1", "branch_merged", R"({"ref":"feature/a"})");
  PlanEvent("P-1", "branch_pr", R"({"ref":"https://github.com/acme/shop/pull/3"})");
  PlanEvent("P-1", "amended", R"({"instruction":"go on"})", PlanStart() + kHour, "ses_o");
  // Later than the amendment above but with no instruction, so it must not move amendedAt or
  // replace who amended.
  PlanEvent("P-1", "amended", R"({"step":"x"})", PlanStart() + 2 * kHour);
  PlanEvent("P-1", "paused", R"({"step":"a"})");
  PlanEvent("P-1", "paused", R"({"step":"b"})");
  // Restating a step ends its pause; the step stays in the map as false instead of vanishing.
  PlanEvent("P-1", "restated", R"({"step":"a"})");
  PlanEvent("P-1", "stopped", R"({"stopped_by":" the owner "})");
  // Data that does not parse gives an event with empty data; it neither drops the event nor fails
  // the read, so all ten are counted.
  PlanEvent("P-1", "odd", "not json");
  auto events = planEvents(db(), "P-1");
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 10u);
  EXPECT_TRUE(events->back().Data.empty());
  planFacts f = historyFacts(*events);
  EXPECT_EQ(f.merged, (std::vector<std::string>{"Feature/A"}));
  EXPECT_EQ(f.branchPR, "https://github.com/acme/shop/pull/3");
  EXPECT_EQ(f.amendedAt, PlanStart() + kHour) << "an amendment without instruction or sorted_by is not one";
  EXPECT_EQ(f.amendedBy, "ses_o");
  EXPECT_EQ(f.paused, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  EXPECT_EQ(f.stoppedBy, "the owner");

  PlanEvent("P-1", "branch_set", R"({"ref":" kesh/p-1 "})");
  // Read again after the new branch was set: the merged refs and the pull request of the old
  // branch are gone, and the name is trimmed. P-5 has no events, so it gets no entry at all.
  auto facts = planHistoryFacts(db(), {"P-1", "P-5"});
  ASSERT_TRUE(facts) << facts.error().text();
  ASSERT_EQ(facts->count("P-1"), 1u);
  EXPECT_TRUE((*facts)["P-1"].merged.empty()) << "a later branch_set clears the merged refs";
  EXPECT_EQ((*facts)["P-1"].branch, "kesh/p-1");
  EXPECT_EQ((*facts)["P-1"].branchPR, "");
  EXPECT_EQ(facts->count("P-5"), 0u);
}

TEST_F(PlanRowsTest, StepsOfTasksPutPlansInMotionFirst) {
  Task("T-4", "ready");
  Plan("P-2", "stopped");
  Plan("P-5", "in_motion", PlanStart());
  Plan("P-10", "in_motion", PlanStart());
  Step("P-2", "early", "task", 1, "task_id = 'T-4'");
  Step("P-5", "late", "task", 1, "task_id = 'T-4'");
  Step("P-10", "later", "task", 1, "task_id = 'T-4'");
  Step("P-5", "gone", "task", 2, "task_id = 'T-4', removed_at = '" + stamp(PlanStart()) + "'");
  // T-9 belongs to no step and is left out of the result, which therefore has one entry.
  auto steps = stepsOfTasks(db(), {"T-4", "T-9"});
  ASSERT_TRUE(steps) << steps.error().text();
  ASSERT_EQ(steps->size(), 1u);
  std::vector<std::string> ids;
  for (const taskStep& s : (*steps)["T-4"]) ids.push_back(s.Plan + "/" + s.Key);
  // Plans in motion come first although P-2 has the lowest number, and P-5 comes before P-10,
  // which a text order would reverse. The removed step is absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"P-5/late", "P-10/later", "P-2/early"}));
  // Keeps one step for each task, the first in the order above.
  auto first = planStepsOf(db(), {"T-4"});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["T-4"], (DetailPlanStep{"P-5", "late", "Step late", "plan P-5", std::nullopt}));

  auto none = hasPlanSetInMotion(db(), "remote:github.com/acme/other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The repository is matched without regard to case or surrounding white space.
  auto some = hasPlanSetInMotion(db(), " Remote:github.com/ACME/shop ");
  ASSERT_TRUE(some);
  EXPECT_TRUE(*some);
  lease.reset();
  // The same question asked through the store's capability must give the same answer.
  auto via = store->Capabilities().plan_existence->HasPlanSetInMotion(Context::Background(), testdata::kPlanRepo);
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_TRUE(*via);
}

// A long list (the daemon asks for every open task) gives what asking for
// each task alone gives: steps of listed tasks only, removed steps left out,
// every step of a task in the same order.
TEST_F(PlanRowsTest, StepsOfALongTaskListEqualEachTaskAskedAlone) {
  Plan("P-2", "stopped");
  Plan("P-5", "in_motion", PlanStart());
  Plan("P-10", "in_motion", PlanStart());
  Step("P-2", "early", "task", 1, "task_id = 'T-40'");
  Step("P-5", "late", "task", 1, "task_id = 'T-40'");
  Step("P-10", "later", "task", 1, "task_id = 'T-7'");
  // T-900 lies outside the 150 tasks asked for, so this step would show up only if the list did
  // not limit the read.
  Step("P-10", "unlisted", "task", 2, "task_id = 'T-900'");
  // T-99 is in the list, but its only step is removed, so the task must be missing from the
  // result.
  Step("P-5", "gone", "task", 2, "task_id = 'T-99', removed_at = '" + stamp(PlanStart()) + "'");
  Step("P-5", "gate", "gate", 3);
  std::vector<std::string> tasks;
  for (int i = 1; i <= 150; ++i) tasks.push_back("T-" + std::to_string(i));
  auto whole = stepsOfTasks(db(), tasks);
  ASSERT_TRUE(whole) << whole.error().text();
  std::map<std::string, std::vector<taskStep>> alone;
  for (const std::string& t : tasks) {
    auto one = stepsOfTasks(db(), {t});
    ASSERT_TRUE(one) << one.error().text();
    // Collects the single answers under the same keys; a task without steps adds nothing, just as
    // in the long read.
    for (auto& [k, v] : *one) alone[k] = v;
  }
  auto keys = [](const std::map<std::string, std::vector<taskStep>>& m) {
    std::vector<std::string> out;
    for (const auto& [task, steps] : m)
      for (const taskStep& s : steps) out.push_back(task + ":" + s.Plan + "/" + s.Key + ":" + s.PlanTitle);
    return out;
  };
  EXPECT_EQ(keys(*whole), keys(alone));
  // The expected steps are spelled out as well, since the two reads could agree and both be wrong.
  // T-40 stands before T-7 because the map sorts its keys as text.
  EXPECT_EQ(keys(*whole), (std::vector<std::string>{"T-40:P-5/late:plan P-5", "T-40:P-2/early:plan P-2",
                                                    "T-7:P-10/later:plan P-10"}));

  std::vector<std::string> stepless;
  for (int i = 1000; i < 1100; ++i) stepless.push_back("T-" + std::to_string(i));
  auto none = stepsOfTasks(db(), stepless);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(PlanRowsTest, DraftsOnlyAndAFileWithoutPlans) {
  Plan("P-1", "draft");
  // A draft in the repository is not yet a plan set in motion.
  auto drafts = hasPlanSetInMotion(db(), testdata::kPlanRepo);
  ASSERT_TRUE(drafts);
  EXPECT_FALSE(*drafts);
  Step("P-1", "set-in-motion", "gate", 0);
  const int64_t q = Question("P-1", "set-in-motion");
  // P-2 does not exist and simply gets no entry; the gate of P-1 leads to its question.
  auto gates = draftGates(db(), {"P-1", "P-2"});
  ASSERT_TRUE(gates) << gates.error().text();
  ASSERT_EQ(gates->size(), 1u);
  EXPECT_EQ((*gates)["P-1"].ID, q);

  Run("DROP TABLE plan_edges");
  Run("DROP TABLE plan_events");
  Run("DROP TABLE plan_steps");
  Run("DROP TABLE plans");
  // Without the plan tables the answer is "no plan" and "no steps" rather than an error, so a file
  // that lacks them can still be read.
  auto gone = hasPlanSetInMotion(db(), testdata::kPlanRepo);
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_FALSE(*gone);
  auto no_steps = stepsOfTasks(db(), {"T-1"});
  ASSERT_TRUE(no_steps) << no_steps.error().text();
  EXPECT_TRUE(no_steps->empty());
}

}  // namespace
}  // namespace kesh::work
