// One plan in full: the board's rows, the start gate, the milestones
// ahead, the history newest first, and a stored plan read back from a real
// work.db.
#include "planview/plan_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::planview {
namespace {

const Time kDetailT0 = FromCivil(2026, 3, 4, 9);

// The ID always carries the "P-1/" prefix, so a test that lists a step as waiting or in hand must
// name it that way, as in "P-1/go".
work::StepView detailStep(const std::string& key, const std::string& kind) {
  work::StepView s;
  s.Step.Key = key;
  s.Step.Kind = kind;
  s.Step.Title = "Do " + key;
  s.ID = "P-1/" + key;
  return s;
}

TEST(PlanDetailParts, SuppliedChecksAndAddedTimes) {
  // Upper case and padding around a web address must not hide it, while a repository path gets the
  // sentence.
  const std::vector<std::pair<std::string, std::string>> refs = {
      {"HTTPS://x", ""},
      {" http://example.com/a ", ""},
      {"docs/x.md", "it existed in the repository when it was supplied"}};
  for (const auto& [ref, want] : refs) EXPECT_EQ(suppliedChecked(ref), want) << ref;

  work::StepView s = detailStep("a", "task");
  s.Step.CreatedAt = kDetailT0 + kHour;
  EXPECT_EQ(stepAddedWire(kDetailT0, s), kDetailT0 + kHour);
  EXPECT_FALSE(stepAddedWire(std::nullopt, s));
  EXPECT_FALSE(stepAddedWire(kDetailT0 + kHour, s)) << "created at the start is not added";
  // A zero time stands for no creation time, so the step is not reported as added even though the
  // plan has started.
  s.Step.CreatedAt = Time{};
  EXPECT_FALSE(stepAddedWire(kDetailT0, s));
}

TEST(PlanDetailParts, EventsNewestFirstWithTheirActorsAndWords) {
  auto raw = [](const std::string& js) { return json::Raw::Trusted(js); };
  std::vector<work::PlanEvent> events(3);
  events[0] = {.At = kDetailT0, .Kind = "drafted", .Actor = "an unbound session"};
  // One event covers several fallbacks. The blank "answered_by" gives way to "by", which arrives
  // trimmed as "owner". The instruction is a number and yields no text, so "answer" supplies the
  // words, and "words" is not reached because it comes later in the order.
  events[1] = {.At = kDetailT0 + kHour,
               .Kind = "answered",
               .Actor = "ses_m",
               .Data = {{"answered_by", raw(R"("  ")")},
                        {"by", raw(R"(" owner ")")},
                        {"step", raw(R"(" P-1/a ")")},
                        {"instruction", raw("12")},
                        {"answer", raw(R"(" go ")")},
                        {"words", raw(R"("later")")}}};
  events[2] = {.At = kDetailT0 + 2 * kHour,
               .Kind = "stopped",
               .Actor = "ses_m",
               .Data = {{"stopped_by", raw(R"("me")")}, {"reason", raw(R"("no longer needed")")}}};
  const std::vector<wire::PlanEvent> got = planEvents(events);
  ASSERT_EQ(got.size(), 3u);
  // The fields are kind, time, actor, step and words, in that order. Here "stopped_by" replaces
  // the session "ses_m" as the actor.
  EXPECT_EQ(got[0], (wire::PlanEvent{"stopped", kDetailT0 + 2 * kHour, "me", "", "no longer needed"}));
  EXPECT_EQ(got[1], (wire::PlanEvent{"answered", kDetailT0 + kHour, "owner", "P-1/a", "go"}));
  EXPECT_EQ(got[2], (wire::PlanEvent{"drafted", kDetailT0, "", "", ""}));
}

TEST(PlanDetailParts, LaunchCommandsHandoffsAndLanes) {
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.State = "in_motion";
  v.Plan.StartedAt = kDetailT0;
  v.Derived = true;
  work::StepView launch = detailStep("go", "launch");
  // The padding checks that the lane is trimmed both in the command and in the board's lane list.
  launch.Step.Lane = " hollin ";
  launch.Ready = true;
  work::StepView hand = detailStep("hand", "handoff");
  hand.Step.SuppliedAt = kDetailT0;
  hand.Step.SuppliedRef = "HTTPS://x";
  work::StepView hand2 = detailStep("hand2", "handoff");
  hand2.Step.SuppliedAt = kDetailT0;
  hand2.Step.SuppliedRef = "docs/x.md";
  work::StepView gone = detailStep("gone", "task");
  // A removed step must leave no row behind, which is why four steps go in and three are expected.
  gone.Step.RemovedAt = kDetailT0;
  v.Steps = {launch, hand, hand2, gone};
  v.Total = 3;
  v.SetInMotion = detailStep("set-in-motion", "gate");

  wire::PlanRow row;
  row.id = "P-1";
  // A row that is handed in is used as it stands, so this flag, and not the one on the view,
  // switches on the check that clears launch commands.
  row.derived = true;
  wire::PlanDetail d = planDetailOf(v, &row, nullptr);
  ASSERT_EQ(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[0].command, "") << "not among what waits";
  // The only change between the two calls is this entry. Its step matches the launch's ID, so the
  // command that was cleared before now comes through.
  row.waiting_on = {wire::PlanWaiting{.step = "P-1/go", .kind = "launch"}};
  d = planDetailOf(v, &row, nullptr);
  EXPECT_EQ(d.steps[0].command, "kesh run hollin");
  ASSERT_TRUE(d.steps[1].supplied);
  EXPECT_EQ(d.steps[1].supplied->checked, "");
  EXPECT_EQ(d.steps[2].supplied->checked, "it existed in the repository when it was supplied");
  ASSERT_TRUE(d.set_in_motion);
  EXPECT_EQ(d.set_in_motion->lane, "you");
  EXPECT_EQ(d.set_in_motion->column, 0);
  ASSERT_GE(d.lanes.size(), 2u);
  EXPECT_EQ(d.lanes[0], (wire::PlanLane{"you", "you"}));
  EXPECT_EQ(d.lanes[1], (wire::PlanLane{"hollin", "hollin"}));
}

class PlanDetailStored : public work::testdata::PlanFixture {
 protected:
  // A failed read is recorded as a test failure and gives an empty view, so the caller's later
  // expectations still run instead of reading a result that is not there.
  work::PlanView View(const std::string& id) {
    lease.reset();
    Result<work::PlanView> v = store->Capabilities().plans->GetPlan(Context::Background(), id);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : work::PlanView{};
  }
};

TEST_F(PlanDetailStored, APlanWithoutStepsAndADraftWithMilestones) {
  Plan("P-1", "in_motion", work::testdata::PlanStart());
  const wire::PlanDetail empty = planDetailOf(View("P-1"), nullptr, nullptr);
  Result<std::string> js = json::Encode(empty);
  ASSERT_TRUE(js);
  // Matching the raw text pins the field order and shows that empty lists are written as [] and
  // not left out. The "you" lane is there although the plan has no steps.
  EXPECT_NE(js->find(R"("lanes":[{"id":"you","label":"you"}],"columns":0,"steps":[])"), std::string::npos) << *js;
  EXPECT_NE(js->find(R"("events":[])"), std::string::npos) << *js;
  EXPECT_EQ(empty.row.id, "P-1");
  EXPECT_EQ(empty.row.hash.size(), 64u);

  Plan("P-2", "draft");
  Step("P-2", "a", "task", 1);
  Step("P-2", "m", "milestone", 2);
  Edge("P-2", "m", "a");
  const wire::PlanDetail draft = planDetailOf(View("P-2"), nullptr, nullptr);
  EXPECT_EQ(draft.steps.size(), 2u);
  EXPECT_EQ(draft.columns, 2);
  // The milestone has its place on the board, but a draft lists nothing as ahead. P-3 below
  // repeats the same steps and edge in motion, so the plan's state is what makes the difference.
  EXPECT_TRUE(draft.ahead.empty());
  EXPECT_EQ(draft.next_milestone, "");
  // The same steps in motion have their milestone ahead.
  Plan("P-3", "in_motion", work::testdata::PlanStart());
  Step("P-3", "a", "task", 1);
  Step("P-3", "m", "milestone", 2);
  Edge("P-3", "m", "a");
  EXPECT_EQ(planDetailOf(View("P-3"), nullptr, nullptr).next_milestone, "m");
}

}  // namespace
}  // namespace kesh::planview
