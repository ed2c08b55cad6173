/*
 * Runs the board's derivations on hand-built plan views: step columns, the words and lane a step
 * shows, the milestones still ahead, ended steps in time order, and the row hash. Small helpers
 * fill a step with the fields these derivations are given, and a case collects such steps into one
 * view. Milestone cases call planColumns first, since planMilestonesOf takes its column map along
 * with the view. Times are offsets from one fixed instant, so results do not depend on the clock.
 */
#include "planview/board.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "planview/row_hash.h"

namespace kesh::planview {
namespace {

Time BoardT0() { return FromCivil(2026, 9, 1, 9, 0, 0); }

// Makes an open step of plan P-1. Key "t1" gives the ID "P-1/t1", while `after` names predecessors
// by bare key, so the two forms must not be mixed.
work::StepView Step(std::string key, std::string kind, std::string title, int64_t pos,
                    std::vector<std::string> after = {}) {
  work::StepView s;
  s.Step.Plan = "P-1";
  s.Step.Key = std::move(key);
  s.Step.Kind = std::move(kind);
  s.Step.Title = std::move(title);
  s.Step.Position = pos;
  s.Step.After = std::move(after);
  s.ID = "P-1/" + s.Step.Key;
  return s;
}

work::StepView Ended(work::StepView s, Time at) {
  s.Ended = true;
  s.EndedAt = at;
  return s;
}

std::vector<std::string> Keys(const std::vector<wire::PlanMilestoneAhead>& ahead) {
  std::vector<std::string> out;
  for (const auto& a : ahead) out.push_back(a.key);
  return out;
}

TEST(PlanBoard, ColumnsSkipRemovedPredecessorsAndCutCycles) {
  work::PlanView v;
  // "c" follows just the removed "gone", so it lands in column 1 as if it had no predecessor,
  // while "b" comes one past "a", in column 2. "x" and "y" name each other and form the cycle.
  v.Steps = {Step("a", "task", "A", 1), Step("gone", "task", "Gone", 2), Step("b", "task", "B", 3, {"a"}),
             Step("c", "task", "C", 4, {"gone"}), Step("x", "task", "X", 5, {"y"}),
             Step("y", "task", "Y", 6, {"x"})};
  v.Steps[1].Step.RemovedAt = BoardT0();
  ColumnMap c = planColumns(v);
  EXPECT_EQ(c.count("gone"), 0u);
  EXPECT_EQ(c["a"], 1);
  EXPECT_EQ(c["b"], 2);
  EXPECT_EQ(c["c"], 1);
  // Which of the two steps the cycle is cut at is left open, so these hold just the lower bound of
  // a real column.
  EXPECT_GE(c["x"], 1);
  EXPECT_GE(c["y"], 1);
}

TEST(PlanBoard, WordsLanesAndLowering) {
  work::StepView task = Step("t", "task", " Ship it ", 1);
  task.Step.TaskID = "T-4";
  EXPECT_EQ(planStepWord(task), "T-4");
  auto attached = std::make_shared<work::Task>();
  attached->ID = "T-9";
  task.Task = attached;
  // With T-4 on the step and T-9 attached, the attached task's ID wins.
  EXPECT_EQ(planStepWord(task), "T-9");
  EXPECT_EQ(planStepWord(Step("t2", "task", "  ", 2)), "t2");
  EXPECT_EQ(planStepWord(Step("g", "gate", "Approve the design", 3)), "you: approve the design");
  EXPECT_EQ(planStepWord(Step("g2", "gate", "API review", 4)), "you: API review");
  work::StepView launch = Step("l", "launch", " Start the run ", 5);
  EXPECT_EQ(planStepLane(launch), "nobody yet");
  launch.Step.Lane = " hollin ";
  EXPECT_EQ(planStepLane(launch), "hollin");
  EXPECT_EQ(planStepWord(launch), "Start the run");

  // The first letter is lowered unless a capital, digit or hyphen follows it, as in "API", "A1"
  // and "X-ray". A lone "Q" is lowered, and "É" shows that the letter is a whole character, not
  // one byte.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"Approve", "approve"}, {"API keys", "API keys"}, {"A1 check", "A1 check"},
               {"X-ray", "X-ray"}, {"É tout", "é tout"},  {"a", "a"},               {"Q", "q"},
               {"1st", "1st"}};
  for (const Case& c : cases) EXPECT_EQ(lowerFirst(c.in), c.out) << c.in;

  EXPECT_EQ(planThread("beta-auth-logout"), "auth");
  EXPECT_EQ(planThread("auth-login"), "auth");
  EXPECT_EQ(planThread("deploy"), "deploy");
  EXPECT_EQ(needsLine({"a"}), "needs a");
  // Four names are spelled out and the rest counted: six names give four and "2 more".
  EXPECT_EQ(needsLine({"a", "b", "c", "d", "e", "f"}), "needs a, then b, then c, then d, and 2 more");
}

TEST(PlanBoard, MilestonesAheadAndWhatTheyNeed) {
  // auth-login needs one open task; beta-auth-logout sits behind it and
  // needs that work too, plus its own; deploy needs three.
  work::PlanView v;
  work::StepView t1 = Step("t1", "task", "First", 1);
  t1.Step.TaskID = "T-4";
  work::StepView t2 = Step("t2", "task", "Second", 2);
  t2.Step.TaskID = "T-5";
  work::StepView d1 = Step("d1", "task", "D one", 3);
  work::StepView d2 = Step("d2", "task", "D two", 4, {"d1"});
  work::StepView d3 = Step("d3", "gate", "Sign off", 5, {"d2"});
  v.Steps = {t1, t2, d1, d2, d3, Step("auth-login", "milestone", "Login works", 6, {"t1"}),
             Step("beta-auth-logout", "milestone", "Logout works", 7, {"auth-login", "t2"}),
             Step("deploy", "milestone", "Deployed", 8, {"d3"})};
  planMilestones m = planMilestonesOf(v, planColumns(v));
  EXPECT_EQ(Keys(m.ahead), (std::vector<std::string>{"auth-login", "beta-auth-logout", "deploy"}));
  EXPECT_EQ(m.ahead[0].line, "needs T-4");
  EXPECT_EQ(m.needs, "needs T-4");
  EXPECT_EQ(m.next, "Login works");
  EXPECT_EQ(m.ahead[0].thread, "auth");
  EXPECT_EQ(m.ahead[1].thread, "auth");
  // planThread("deploy") alone gives "deploy", yet the row carries no thread here: no other
  // milestone shares it, whereas two share "auth".
  EXPECT_EQ(m.ahead[2].thread, "");
  // The path reaches through auth-login to its open step t1 and adds the milestone's own t2. It
  // lists step keys, and the milestone in between is left out.
  EXPECT_EQ(m.ahead[1].path, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(m.ahead[1].line, "after Login works");  // the latest predecessor on the board
  EXPECT_EQ(m.ahead[2].path, (std::vector<std::string>{"d1", "d2", "d3"}));

  // Six open words.
  work::PlanView six;
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    std::string k(1, static_cast<char>('a' + i));
    // Gates rather than tasks, so each word gets the "you: " lead. Keys run from "a" to "f" at
    // positions 1 to 6, two more than the line spells out.
    six.Steps.push_back(Step(k, "gate", k, i + 1));
    keys.push_back(k);
  }
  six.Steps.push_back(Step("m", "milestone", "All", 10, keys));
  EXPECT_EQ(planMilestonesOf(six, planColumns(six)).needs,
            "needs you: a, then you: b, then you: c, then you: d, and 2 more");

  // Everything upstream ended: the earliest milestone, after its latest
  // predecessor; the latest ended milestone is the one reached.
  work::PlanView done;
  // Both tasks end at the same instant, so time cannot tell which is the latest predecessor;
  // "Test" stands at the later position. Its title is padded to show that the line trims it.
  done.Steps = {Ended(Step("s1", "task", "Build", 1), BoardT0()), Ended(Step("s2", "task", " Test ", 2), BoardT0()),
                Ended(Step("m0", "milestone", "Started", 3), BoardT0() + kHour),
                Step("m1", "milestone", "Ready", 4, {"s1", "s2"})};
  planMilestones d = planMilestonesOf(done, planColumns(done));
  ASSERT_EQ(d.ahead.size(), 1u);
  EXPECT_TRUE(d.ahead[0].path.empty());
  EXPECT_EQ(d.ahead[0].line, "after Test");
  EXPECT_EQ(d.needs, "");
  EXPECT_EQ(d.reached, "Started");

  work::PlanView none;
  none.Steps = {Step("s", "task", "Only", 1)};
  planMilestones n = planMilestonesOf(none, planColumns(none));
  EXPECT_TRUE(n.ahead.empty());
  EXPECT_EQ(n.next, "");
}

TEST(PlanBoard, EndsInTimeOrderWithTheStop) {
  work::PlanView v;
  v.Plan.ID = "P-1";
  v.Plan.State = "stopped";
  v.Plan.StoppedAt = BoardT0() + kHour;
  // "late" is listed first but ends last. "one", "two" and the stop share one instant: the steps
  // keep their order and the stop follows them. "open" has not ended and gives no entry.
  v.Steps = {Ended(Step("late", "task", "Late", 1), BoardT0() + 2 * kHour),
             Ended(Step("one", "task", "One", 2), BoardT0() + kHour),
             Ended(Step("two", "gate", "Two", 3), BoardT0() + kHour), Step("open", "task", "Open", 4)};
  std::vector<std::string> keys;
  for (const planEnd& e : planEnds(v)) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"one|done", "two|done", "@stopped", "late|done"}));
}

TEST(PlanRowHash, IgnoresItsOwnHashAndMovingEstimates) {
  wire::PlanRow a;
  a.id = "P-1";
  a.title = "Ship";
  a.working = {wire::PlanWorking{.agent = "hollin", .step = "P-1/t"}};
  a.working[0].eta = wire::RunETA{.state = "standing", .at = BoardT0()};
  wire::PlanRow b = a;
  // From here `b` differs from `a` just in its stored hash and the time of its estimate, and
  // neither may change the result. The title changed further down must.
  b.hash = "something else";
  b.working[0].eta->at = BoardT0() + kHour;
  EXPECT_EQ(planRowHash(a), planRowHash(b));
  EXPECT_EQ(planRowHash(a).size(), 64u);
  b.title = "Ship it";
  EXPECT_NE(planRowHash(a), planRowHash(b));
  wire::PlanRow plain;
  plain.id = "P-2";
  // Without working entries there is no estimate to leave out, so the general hash, told which
  // member holds the hash itself, must agree with the plan row's own.
  EXPECT_EQ(rowHash(plain, &wire::PlanRow::hash), planRowHash(plain));
}

}  // namespace
}  // namespace kesh::planview
