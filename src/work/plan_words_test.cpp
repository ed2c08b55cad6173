/*
 * Checks how a plan's steps become words: the kind word of one step, the standings laid over a
 * whole plan, and the sentence and command saying who acts next, with any branch merge still owed.
 * Small builders make steps, standings and plans in memory under the one id P-3, so most tests
 * need no store. The last test derives its view from stored rows and sends it through the same
 * calls: kind word, then standings, then next step. Each test builds its own values, so they can
 * run in any order.
 */
#include "work/plans/plan_words.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace plan_words_tests {
namespace {

// A fixed instant keeps the clock out of the cases; what matters to them is whether AnsweredAt is
// set.
const Time kT0 = FromCivil(2026, 5, 2, 10, 0);

// The key is copied into Step.Key, not moved, because the ID is built from it afterwards: key h
// gives P-3/h.
StepView step(std::string key, std::string kind) {
  StepView s;
  s.Step.Plan = "P-3";
  s.Step.Key = key;
  s.Step.Kind = std::move(kind);
  s.ID = "P-3/" + key;
  s.State = "open";
  return s;
}

StepView taskStep(std::string key, std::string id, std::string state, std::string lane = "builder") {
  StepView s = step(std::move(key), "task");
  auto t = std::make_shared<Task>();
  t->ID = id;
  t->State = std::move(state);
  // ApplyStandings weighs a standing's basis against this value: the tests expect 0: to be
  // dropped, and 1:handed_off or an empty basis to be kept.
  t->LastAttempt = "1:handed_off";
  s.Task = t;
  s.Step.TaskID = id;
  s.Step.Lane = std::move(lane);
  // A recognisable line, so a test can tell whether ApplyStandings kept the step's own state or
  // put a standing's line in its place.
  s.State = "task " + id;
  return s;
}

std::shared_ptr<const HumanRequest> question(bool answered) {
  auto q = std::make_shared<HumanRequest>();
  if (answered) q->AnsweredAt = kT0;
  return q;
}

// Words are given in their spoken form, with spaces; StepKindWord answers with underscores, so "in
// hand" comes back as in_hand.
Standing standing(std::string word, std::string line = "", std::string waits = "", std::string basis = "") {
  Standing s;
  s.word = std::move(word);
  s.line = std::move(line);
  s.waits_on = std::move(waits);
  s.basis = std::move(basis);
  return s;
}

PlanView plan(std::vector<StepView> steps, std::string state = "in_motion") {
  PlanView v;
  v.Plan.ID = "P-3";
  v.Plan.State = std::move(state);
  v.Plan.Repository = "remote:github.com/acme/app";
  v.Steps = std::move(steps);
  return v;
}

TEST(StepKindWord, ByStateLineEndAndKind) {
  struct Case {
    std::string name;
    StepView s;
    std::string word;
  };
  std::vector<Case> cs;
  // This gate and the next both hold an answered question, so the answer alone can't decide the
  // word: the state line and Ended tell failed from stopped.
  StepView revised = step("g", "gate");
  revised.State = "open \u2014 revise: \u00abmore\u00bb";
  revised.Question = question(true);
  cs.push_back({"gate revised", revised, "failed"});
  StepView refused = step("g", "gate");
  refused.State = "stopped";
  refused.Ended = true;
  refused.Question = question(true);
  cs.push_back({"gate neither", refused, "stopped"});
  cs.push_back({"gate not asked", step("g", "gate"), "not_yet"});
  StepView asked = step("g", "gate");
  asked.Question = question(false);
  cs.push_back({"gate open", asked, "waiting_on_you"});
  // The task is completed, yet the step counts as stopped because its state line says it never
  // started. The "ended" case has the same task and Ended flag with an ordinary state line, and is
  // done.
  StepView neverStarted = taskStep("t", "T-1", "completed");
  neverStarted.State = "never started";
  neverStarted.Ended = true;
  cs.push_back({"stopped plan step", neverStarted, "stopped"});
  StepView ended = taskStep("t", "T-1", "completed");
  ended.Ended = true;
  cs.push_back({"ended", ended, "done"});
  // A done standing doesn't finish a step whose task is still ready; it only takes away the word
  // ready that the next case gets without a standing.
  StepView doneStanding = taskStep("t", "T-1", "ready");
  doneStanding.Standing = standing("done");
  cs.push_back({"standing done on ready task", doneStanding, "not_yet"});
  cs.push_back({"ready task no standing", taskStep("t", "T-1", "ready"), "ready"});
  StepView paused = taskStep("t", "T-1", "ready");
  paused.Standing = standing("paused");
  cs.push_back({"standing paused", paused, "paused"});
  cs.push_back({"active task", taskStep("t", "T-1", "active"), "in_hand"});
  cs.push_back({"declined task", taskStep("t", "T-1", "declined"), "failed"});
  cs.push_back({"folded task", taskStep("t", "T-1", "folded"), "waits_mirel"});
  cs.push_back({"waiting task", taskStep("t", "T-1", "waiting_for_human"), "waiting_on_you"});
  cs.push_back({"blocked task", taskStep("t", "T-1", "blocked"), "not_yet"});
  cs.push_back({"task not filed", step("t", "task"), "not_yet"});
  // The same open question gives waiting_on_you on a gate but in_hand on a check, so the kind of
  // step has to be looked at before the question.
  StepView check = step("c", "check");
  check.Question = question(false);
  cs.push_back({"check open", check, "in_hand"});
  cs.push_back({"check not asked", step("c", "check"), "not_yet"});
  // Ready also reads differently by kind: a handoff waits on the owner, a launch is simply ready.
  StepView handoff = step("h", "handoff");
  handoff.Ready = true;
  cs.push_back({"handoff ready", handoff, "waiting_on_you"});
  StepView launch = step("l", "launch");
  launch.Ready = true;
  cs.push_back({"launch ready", launch, "ready"});
  cs.push_back({"milestone", step("m", "milestone"), "not_yet"});
  for (const auto& c : cs) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what names the failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StepKindWord(c.s), c.word);
  }
}

TEST(ApplyStandings, AgreementBasisAndStateLine) {
  StepView readyHeld = taskStep("a", "T-1", "ready");
  StepView activeAsked = taskStep("b", "T-2", "active");
  StepView older = taskStep("c", "T-3", "ready");
  StepView onRun = taskStep("d", "T-4", "ready");
  StepView onYou = taskStep("e", "T-5", "ready");
  const PlanView before = plan({readyHeld, activeAsked, older, onRun, onYou});
  std::map<std::string, Standing, std::less<>> by{
      {"T-1", standing("in hand", "taken by ann")},
      {"T-2", standing("waiting on you", "Which?", "you")},
      {"T-3", standing("paused", "handed off with a checkpoint", "", "0:")},
      {"T-4", standing("in hand", "build running", "run", "1:handed_off")},
      {"T-5", standing("paused", "waiting on you: merge #12", "you")},
  };
  const PlanView after = ApplyStandings(before, by);
  // A fatal check, because the lines below index up to Steps[4].
  ASSERT_EQ(after.Steps.size(), 5u);
  ASSERT_TRUE(after.Steps[0].Standing);
  EXPECT_EQ(StepKindWord(after.Steps[0]), "in_hand");
  EXPECT_EQ(after.Steps[0].State, "task T-1");  // a holder's line is not the state line
  // T-2 is active, which disagrees with "waiting on you", and T-3's basis is not its task's last
  // attempt, so neither standing is laid on.
  EXPECT_FALSE(after.Steps[1].Standing);
  EXPECT_FALSE(after.Steps[2].Standing);
  // An in-hand standing that waits on a run lends its line to the step, unlike T-1's, which waits
  // on nothing.
  EXPECT_EQ(after.Steps[3].State, "build running");
  EXPECT_EQ(after.Steps[4].State, "waiting on you: merge #12");  // paused takes its line
  // The result is a separate view: the one passed in keeps its empty standings and its own state
  // lines.
  for (const auto& s : before.Steps) {
    EXPECT_FALSE(s.Standing);
    EXPECT_EQ(s.State, "task " + s.Step.TaskID);
  }
  EXPECT_EQ(ApplyStandings(before, {}).Steps[0].Standing, std::nullopt);
}

// Here the task's state agrees with the standing, so it is kept, but the question "Which?" doesn't
// replace the step's line.
TEST(ApplyStandings, AWaitOnTheOwnerKeepsTheStepsLine) {
  StepView asked = taskStep("a", "T-1", "waiting_for_human");
  const PlanView after = ApplyStandings(plan({asked}), {{"T-1", standing("waiting on you", "Which?", "you")}});
  ASSERT_TRUE(after.Steps[0].Standing);
  EXPECT_EQ(StepKindWord(after.Steps[0]), "waiting_on_you");
  EXPECT_EQ(after.Steps[0].State, "task T-1");
}

TEST(PlanNextStep, ALaneWithNoLiveSessionIsNamedFirst) {
  StepView early = taskStep("a", "T-1", "active", "tester");
  // The spaces around the lane are deliberate: the sentence prints the lane as stored, while the
  // command must carry it trimmed.
  StepView late = taskStep("b", "T-2", "ready", " hollin ");
  const PlanView v = plan({early, late});
  LaneLive live = [](std::string_view lane, std::string_view) { return lane == "tester"; };
  // T-1 comes first in the plan, but its lane has a live session; T-2 is ready with nobody running
  // it, so it is named instead.
  NextStep n = PlanNextStep(v, live, nullptr);
  EXPECT_EQ(n.Sentence, " hollin  \u2014 T-2 (task T-2)");
  EXPECT_EQ(n.Command, "kesh run hollin");
  EXPECT_FALSE(n.Step);

  // Every ready lane live: the first ready or in-hand step, no command.
  LaneLive all = [](std::string_view, std::string_view) { return true; };
  n = PlanNextStep(v, all, nullptr);
  EXPECT_EQ(n.Sentence, "tester \u2014 T-1 (task T-1)");
  EXPECT_EQ(n.Command, "");
  EXPECT_TRUE(NextTaskStep(v, all).Live);
}

TEST(PlanNextStep, ABlankLaneIsNobodyYet) {
  const PlanView v = plan({taskStep("a", "T-1", "ready", "  ")});
  // With no liveness callback the blank lane still isn't treated as an agent to start, so no
  // command is offered.
  const NextStep n = PlanNextStep(v, nullptr, nullptr);
  EXPECT_EQ(n.Sentence, "nobody yet \u2014 T-1 (task T-1)");
  EXPECT_EQ(n.Command, "");
}

TEST(PlanNextStep, PausedStepsAreTheCoordinatorsUnlessTheyWaitOnAPullRequest) {
  StepView onPR = taskStep("a", "T-4", "ready");
  onPR.Standing = standing("paused", "waiting on #12", "pr");
  StepView onNote = taskStep("b", "T-5", "ready");
  onNote.Standing = standing("paused", "see notes", "note");
  // A step waiting on a pull request is nobody's next move, so alone it yields an empty sentence;
  // in the pair below it is passed over for T-5.
  EXPECT_EQ(PlanNextStep(plan({onPR}), nullptr, nullptr).Sentence, "");
  const NextStep n = PlanNextStep(plan({onPR, onNote}), nullptr, nullptr);
  EXPECT_EQ(n.Sentence, "the coordinator \u2014 T-5 (paused, handed off with a checkpoint)");
  EXPECT_EQ(n.Command, "");
}

PlanView launchPlan(bool withPR) {
  StepView launch = step("go", "launch");
  launch.Step.Lane = "hollin";
  launch.Ready = true;
  launch.Next = "start hollin on the plan";
  PlanView v = plan({launch});
  v.Branch = "plan/P-3";
  if (withPR) v.BranchPR = "#40";
  return v;
}

TEST(PlanNextStep, ACoordinatedLaunchOwesTheBranchMerge) {
  // The callback answers by plan id, so these expectations also need PlanNextStep to pass the
  // plan's own id.
  Coordinated yes = [](std::string_view id) { return id == "P-3"; };
  NextStep n = PlanNextStep(launchPlan(true), nullptr, yes);
  EXPECT_EQ(n.Sentence,
            "you \u2014 merge #40, plan/P-3's pull request to main; the coordinator then starts hollin");
  EXPECT_EQ(n.Command, "");
  EXPECT_FALSE(n.Step);
  EXPECT_EQ(PlanOwedMerge(launchPlan(true), yes), "#40");

  // Without a pull request nothing is left for the owner to merge, and the coordinator starts the
  // launch itself.
  n = PlanNextStep(launchPlan(false), nullptr, yes);
  EXPECT_EQ(n.Sentence, "the coordinator \u2014 start hollin on the plan");
  EXPECT_EQ(PlanOwedMerge(launchPlan(false), yes), "");

  // With no coordinator the launch falls to the owner, and only then do a command and the step
  // come back, even though pull request #40 exists.
  n = PlanNextStep(launchPlan(true), nullptr, nullptr);
  EXPECT_EQ(n.Sentence, "you \u2014 start hollin on the plan");
  EXPECT_EQ(n.Command, "kesh run hollin");
  ASSERT_TRUE(n.Step);
  EXPECT_EQ(n.Step->ID, "P-3/go");
  EXPECT_EQ(PlanOwedMerge(launchPlan(true), nullptr), "");

  // Moving the launch to another lane is enough to clear the merge, with the branch and its pull
  // request unchanged.
  PlanView other = launchPlan(true);
  other.Steps[0].Step.Lane = "builder";
  EXPECT_EQ(PlanMainMerge(other, other.Steps[0]), "");
  // Done outweighs a launch step that is still marked ready.
  PlanView done = launchPlan(true);
  done.Done = true;
  EXPECT_EQ(PlanOwedMerge(done, yes), "");
}

TEST(PlanNextStep, TheStartGateAndDrafts) {
  PlanView draft = plan({step("m", "milestone")}, "draft");
  EXPECT_EQ(PlanNextStep(draft, nullptr, nullptr).Sentence, "the project manager \u2014 ask to start it");
  // The draft's gate goes through three stages: none yet, so someone must ask; ended, so the plan
  // can be started; open, where a sentence appears only once Next has text.
  draft.SetInMotion = step("set-in-motion", "gate");
  draft.SetInMotion->Ended = true;
  EXPECT_EQ(PlanNextStep(draft, nullptr, nullptr).Sentence, "the project manager \u2014 start it");
  draft.SetInMotion->Ended = false;
  EXPECT_EQ(PlanNextStep(draft, nullptr, nullptr).Sentence, "");
  draft.SetInMotion->Next = "approve the plan";
  const NextStep n = PlanNextStep(draft, nullptr, nullptr);
  EXPECT_EQ(n.Sentence, "you \u2014 approve the plan");
  EXPECT_EQ(n.Command, "kesh plan answer P-3/set-in-motion approve");
  EXPECT_EQ(PlanOwedMerge(draft, [](std::string_view) { return true; }), "");

  // The task step is ready, but a stopped plan names no next step.
  PlanView stopped = plan({taskStep("a", "T-1", "ready")}, "stopped");
  const NextStep none = PlanNextStep(stopped, nullptr, nullptr);
  EXPECT_EQ(none.Sentence, "");
  EXPECT_EQ(none.Command, "");
}

TEST(PlanNextStep, StepCommands) {
  StepView h = step("h", "handoff");
  EXPECT_EQ(stepCommand(h), "kesh plan supply P-3/h <path-or-link>");
  StepView l = step("l", "launch");
  EXPECT_EQ(stepCommand(l), "");
  EXPECT_EQ(stepCommand(step("t", "task")), "");
}

// Gives the store-backed test its own suite, so the tests above run without setting up a database.
class PlanWordsStoreTest : public testdata::PlanFixture {};

// A view read from a real plan: the early step is in hand, the late one
// waits on an agent nobody started.
TEST_F(PlanWordsStoreTest, AStoredPlansViewIsWordedAndNamed) {
  Plan("P-1", "in_motion", testdata::PlanStart());
  Task("T-1", "active");
  Task("T-2", "ready");
  Step("P-1", "early", "task", 1, "task_id = 'T-1', lane = 'tester'");
  Step("P-1", "late", "task", 2, "task_id = 'T-2', lane = 'builder'");
  auto v = deriveView(db(), "P-1", nullptr);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_EQ(v->Steps.size(), 2u);
  EXPECT_EQ(StepKindWord(v->Steps[0]), "in_hand");
  EXPECT_EQ(StepKindWord(v->Steps[1]), "ready");

  // No basis is given, so the standing applies whatever attempts T-1 has on record.
  Standing run = standing("in hand", "build running", "run");
  const PlanView laid = ApplyStandings(*v, {{"T-1", run}});
  EXPECT_EQ(laid.Steps[0].State, "build running");
  EXPECT_FALSE(v->Steps[0].Standing);

  // Matching the repository as well proves that the plan's own one reaches the callback; otherwise
  // tester would not count as live.
  LaneLive live = [](std::string_view lane, std::string_view repo) {
    return lane == "tester" && repo == testdata::kPlanRepo;
  };
  const NextStep n = PlanNextStep(laid, live, nullptr);
  // The state text comes from the derived view, so it is read back from the step instead of being
  // spelled out here.
  EXPECT_EQ(n.Sentence, "builder \u2014 T-2 (" + laid.Steps[1].State + ")");
  EXPECT_EQ(n.Command, "kesh run builder");
}

}  // namespace
}  // namespace plan_words_tests
}  // namespace kesh::work
