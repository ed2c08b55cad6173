/*
 * Checks how plan views become the plans a team is shown: which ones are offered, with what state,
 * end time and repository, and how each kind of step fills its own fields. Two builders make views
 * dated back from one fixed now, and a test alters only the fields its case turns on. A whole list
 * goes through teamPlanInputs and a lone plan through teamPlanInput. The memo test puts
 * stoppedPlanView between the list and a counted store read, so its calls depend on their order:
 * each one sees what the memo kept before it.
 */
#include "topics/team/plan_rows.h"

#include <gtest/gtest.h>

namespace kesh::topics::team {
namespace {

namespace kw = ::kesh::work;
const Time kPlanNow = FromUnix(1'800'000'000);

// An end time sets Ended, EndedAt and State together, so a step is either wholly finished or
// wholly open. UpdatedAt is three hours back either way, older than the two hours planOf gives the
// plan.
kw::StepView stepOf(std::string key, std::string kind, std::optional<Time> ended_at = std::nullopt) {
  kw::StepView s;
  // Copied rather than moved, because Title and Brief below are still built from key.
  s.Step.Key = key;
  s.Step.Kind = std::move(kind);
  s.Step.Title = "step " + key;
  s.Step.Brief = "brief " + key;
  s.Step.UpdatedAt = kPlanNow - 3 * kHour;
  if (ended_at) {
    s.Ended = true;
    s.EndedAt = ended_at;
    s.State = "done";
  }
  return s;
}

kw::PlanView planOf(std::string id, std::string state, bool derived = true) {
  kw::PlanView v;
  v.Plan.ID = std::move(id);
  // The padding is there to be trimmed: the first test expects "Ship it" back.
  v.Plan.Title = "  Ship it  ";
  v.Plan.State = std::move(state);
  // The "remote:" prefix is dropped on the way out, leaving github.com/acme/app, while a "git:"
  // path comes out as an empty repo.
  v.Plan.Repository = "remote:github.com/acme/app";
  v.Plan.UpdatedAt = kPlanNow - 2 * kHour;
  v.Plan.StartedAt = kPlanNow - 5 * kHour;
  v.Derived = derived;
  return v;
}

TEST(TeamPlanRows, WhichPlansAreOffered) {
  kw::PlanView moving = planOf("P-1", "in_motion");
  moving.Steps = {stepOf("a", "task")};
  kw::PlanView draft = planOf("P-2", "draft");
  // A finished plan keeps the state in_motion and is marked by Done; it comes out as "done" with
  // its step's EndedAt as its end. UpdatedAt is two hours back for this plan and for P-4 alike, so
  // only the step's end, 23 hours against 25, can separate the one offered from the one left out.
  kw::PlanView done_recently = planOf("P-3", "in_motion");
  done_recently.Done = true;
  done_recently.Steps = {stepOf("a", "task", kPlanNow - 23 * kHour)};
  kw::PlanView done_long_ago = planOf("P-4", "in_motion");
  done_long_ago.Done = true;
  done_long_ago.Steps = {stepOf("a", "task", kPlanNow - 25 * kHour)};
  kw::PlanView stopped23 = planOf("P-5", "stopped");
  stopped23.Plan.StoppedAt = kPlanNow - 23 * kHour;
  kw::PlanView stopped25 = planOf("P-6", "stopped");
  stopped25.Plan.StoppedAt = kPlanNow - 25 * kHour;
  kw::PlanView local = planOf("P-7", "in_motion");
  local.Plan.Repository = "git:/src/local";
  // P-7 has no steps either and is offered, so it is the lack of derivation that leaves this one
  // out.
  kw::PlanView underived = planOf("P-8", "in_motion", false);

  // The stopped plans here are already derived, so P-5 gets through although no function to read
  // it whole is passed.
  const std::vector<::kesh::team::InputPlan> got =
      teamPlanInputs({moving, draft, done_recently, done_long_ago, stopped23, stopped25, local, underived},
                     nullptr, kPlanNow, nullptr);
  std::vector<std::string> ids;
  for (const auto& p : got) ids.push_back(p.id + ":" + p.state);
  // Input order is kept, so got[0] to got[3] below are P-1, P-3, P-5 and P-7.
  EXPECT_EQ(ids, (std::vector<std::string>{"P-1:in_motion", "P-3:done", "P-5:stopped", "P-7:in_motion"}));
  EXPECT_EQ(got[0].title, "Ship it");
  EXPECT_EQ(got[0].repo, "github.com/acme/app");
  EXPECT_FALSE(got[0].ended_at);
  EXPECT_EQ(got[1].ended_at, kPlanNow - 23 * kHour);
  EXPECT_EQ(got[2].ended_at, kPlanNow - 23 * kHour);
  EXPECT_EQ(got[3].repo, "");  // reaches no team
}

TEST(TeamPlanRows, AStoppedPlanIsReadWholeOnceThenFromTheMemo) {
  kw::PlanView stopped = planOf("P-5", "stopped", false);
  stopped.Plan.StoppedAt = kPlanNow - kHour;
  kw::PlanView whole = stopped;
  whole.Derived = true;
  // The listed view has no steps and the store's copy has one, so a single step in the result
  // shows that the whole plan was used.
  whole.Steps = {stepOf("g", "gate")};
  // Counts over the whole test: the failed read makes 1, the good one 2, the repeat stays at 2,
  // and a moved stop time makes 3.
  int reads = 0;
  bool fail = false;
  GetPlanFn get = [&](const Context& ctx, std::string_view id) -> Result<kw::PlanView> {
    ++reads;
    // stoppedPlanView is given no context by its caller, so the deadline seen here is one it sets
    // itself.
    EXPECT_TRUE(ctx.Deadline().has_value());
    EXPECT_EQ(id, "P-5");
    if (fail) return std::unexpected(Error("work: the store is gone"));
    return whole;
  };
  teamPlanMemo memo;
  const StoppedViewFn fn = [&](const kw::PlanView& v) { return stoppedPlanView(memo, get, v); };

  fail = true;
  EXPECT_TRUE(teamPlanInputs({stopped}, nullptr, kPlanNow, fn).empty());
  EXPECT_EQ(memo.Size(), 0u);  // a failure is remembered nowhere
  fail = false;
  std::vector<::kesh::team::InputPlan> got = teamPlanInputs({stopped}, nullptr, kPlanNow, fn);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].steps.size(), 1u);
  got = teamPlanInputs({stopped}, nullptr, kPlanNow, fn);
  EXPECT_EQ(reads, 2);
  // A stop time that moved reads it again.
  stopped.Plan.StoppedAt = kPlanNow - kMinute;
  got = teamPlanInputs({stopped}, nullptr, kPlanNow, fn);
  EXPECT_EQ(reads, 3);
  // No plan store: left out.
  EXPECT_FALSE(stoppedPlanView(memo, nullptr, stopped));
}

TEST(TeamPlanRows, StepsByKind) {
  kw::PlanView v = planOf("P-1", "in_motion");
  kw::StepView gate = stepOf("g", "gate");
  gate.Step.Question = "go?";
  // A gate's lane is not carried over: the result is expected to be empty, where the task's "dev"
  // and the launch's "ops" come through.
  gate.Step.Lane = "mirel";
  kw::StepView t1 = stepOf("t1", "task");
  t1.Step.Lane = "dev";
  t1.Step.TaskID = "T-1";
  kw::StepView t2 = stepOf("t2", "task");
  // A task id can reach the row in two ways: t1 names it in Step.TaskID, t2 only through the task
  // attached to the view.
  auto attached = std::make_shared<kw::Task>();
  attached->ID = "T-2";
  attached->UpdatedAt = kPlanNow - kMinute;
  t2.Task = attached;
  t2.Step.After = {"t1"};
  kw::StepView check = stepOf("c", "check");
  check.Step.Check = kw::SatisfiedBy{.URL = "https://ci/1", .State = "passing"};
  kw::StepView handoff = stepOf("h", "handoff");
  handoff.Step.Expected = "the doc";
  handoff.Step.SuppliedAt = kPlanNow - 2 * kHour;
  kw::StepView launch = stepOf("l", "launch");
  launch.Step.Lane = "ops";
  kw::StepView removed = stepOf("r", "task");
  // A removed step gives no row: seven steps go in, six come out, and Total is six as well.
  removed.Step.RemovedAt = kPlanNow - kMinute;
  removed.Step.UpdatedAt = kPlanNow;
  v.Steps = {gate, t1, t2, check, handoff, launch, removed};
  v.Total = 6;

  const ::kesh::team::InputPlan p = teamPlanInput("in_motion", std::nullopt, v);
  ASSERT_EQ(p.steps.size(), 6u);
  EXPECT_EQ(p.steps[0].asks, "go?");
  EXPECT_EQ(p.steps[0].lane, "");
  EXPECT_EQ(p.steps[1].task, "T-1");
  EXPECT_EQ(p.steps[1].lane, "dev");
  EXPECT_EQ(p.steps[2].task, "T-2");
  EXPECT_EQ(p.steps[2].after, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(p.steps[3].check_url, "https://ci/1");
  EXPECT_EQ(p.steps[3].check_state, "passing");
  EXPECT_EQ(p.steps[4].expected, "the doc");
  EXPECT_TRUE(p.steps[4].supplied);
  EXPECT_EQ(p.steps[5].lane, "ops");
  EXPECT_EQ(p.counts.total, 6);
  // Only an upper bound is checked, so a step that falls under none of these counts would still
  // pass.
  int64_t counted = p.counts.done + p.counts.failed + p.counts.waits_mirel + p.counts.in_hand +
                    p.counts.waiting_on_you + p.counts.ready + p.counts.not_yet;
  EXPECT_LE(counted, 6);
  // The removed step's later update does not count; the attached task's does.
  EXPECT_EQ(p.changed_at, kPlanNow - kMinute);
}

}  // namespace
}  // namespace kesh::topics::team
