/*
 * Compares the project manager's messages with their full expected text. The helpers build steps,
 * step ends and plan stops in memory, leaving out tasks, times and reasons where a case needs them
 * missing. The tests go from the wording of one end, through whole messages for one and two plans,
 * to the short label and the queue of items to sort.
 */
#include "planview/tells.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::planview {
namespace {

// The minute is a single digit, so 14:05 also checks the zero padding.
const Time kTellAt = FromCivil(2026, 6, 4, 14, 5);

// The task record is attached only when a state is given. A task id without a state therefore
// gives a step that names its task but has a null Task.
work::StepView TellStep(const std::string& key, const std::string& kind, const std::string& title,
                        const std::string& task = "", const std::string& task_state = "") {
  work::StepView s;
  s.Step.Key = key;
  s.Step.Kind = kind;
  s.Step.Title = title;
  s.Step.TaskID = task;
  if (!task_state.empty()) {
    auto t = std::make_shared<work::Task>();
    t->ID = task;
    t->State = task_state;
    s.Task = std::move(t);
  }
  return s;
}

// Without a time the end gets the zero time, and the sentence is expected to have no "at" part.
planEnd TellEnd(const work::StepView& s, const std::string& how, Time at = Time{}) {
  return planEnd{s.Step.Key + "|" + how, s, how, at, 0};
}

// The step is left at its default, because the wording and the label both deal with a stop before
// looking at it.
planEnd TellStop(Time at = Time{}) {
  planEnd e;
  e.key = "@stopped";
  e.how = "stopped";
  e.at = at;
  return e;
}

TEST(PlanEndWords, EachKindOfEnd) {
  work::PlanView plain;
  work::PlanView stopped;
  stopped.StoppedBy = "ses_m";
  // Padded with spaces and a newline, which must be gone inside the quotation marks.
  stopped.Plan.StopReason = "  no budget \n";
  // Only T-4 has a reason. T-5 shows the sentence without one, and the declined T-4 shows that its
  // reason is not used.
  const TaskFailureWordsFn failure = [](std::string_view task) {
    return task == "T-4" ? std::string("tests red") : std::string();
  };
  // The view is a pointer to one of the two locals above: plain has neither stopper nor reason,
  // stopped has both. The expected text of a failed end carries no time even where one is passed,
  // and the launch step has task T-9 but does not name it.
  struct Case {
    const char* name;
    const work::PlanView* view;
    planEnd end;
    std::string want;
  } cases[] = {
      {"a failed task with a reason, without its time", &plain,
       TellEnd(TellStep("build", "task", " Build ", "T-4", "failed"), "failed", kTellAt),
       "step build (Build) failed — T-4 failed: «tests red»"},
      {"a failed task without a reason", &plain, TellEnd(TellStep("lint", "task", "Lint", "T-5", "failed"), "failed"),
       "step lint (Lint) failed — T-5 failed"},
      {"a declined task", &plain, TellEnd(TellStep("build", "task", "Build", "T-4", "declined"), "failed", kTellAt),
       "step build (Build) failed — T-4 was declined — your owner said not to file it"},
      {"a stop with neither reason nor stopper", &plain, TellStop(kTellAt), "the plan was stopped at 14:05 UTC"},
      {"a stop with both", &stopped, TellStop(kTellAt), "the plan was stopped at 14:05 UTC by ses_m: «no budget»"},
      {"a stop at no time", &plain, TellStop(), "the plan was stopped"},
      {"a completed task names its task", &plain, TellEnd(TellStep("build", "task", "Build", "T-4"), "done", kTellAt),
       "step build (Build, T-4) completed at 14:05 UTC"},
      {"a task without a task id", &plain, TellEnd(TellStep("build", "task", "Build"), "done"),
       "step build (Build) completed"},
      {"a gate", &plain, TellEnd(TellStep("sign", "gate", "Sign off"), "done", kTellAt),
       "step sign (Sign off) was answered at 14:05 UTC"},
      {"a check", &plain, TellEnd(TellStep("ci", "check", "CI"), "done"), "step ci (CI) was satisfied"},
      {"a launch", &plain, TellEnd(TellStep("go", "launch", "Go", "T-9"), "done"),
       "step go (Go) saw its session start"},
      {"a hand-off", &plain, TellEnd(TellStep("doc", "handoff", "Doc"), "done"), "step doc (Doc) was supplied"},
      {"a milestone", &plain, TellEnd(TellStep("beta", "milestone", "Beta"), "done"), "step beta (Beta) was reached"},
      {"another kind", &plain, TellEnd(TellStep("x", "wait", "X"), "done"), "step x (X) ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planEndWords(*c.view, c.end, failure), c.want);
  }
}

// Run first with one plan and then with two, so that the blank line between paragraphs is checked
// apart from the one before the closing line.
TEST(PlanEndsAsk, OneParagraphPerPlanThenTheClosingLine) {
  planOwed p3;
  p3.view.Plan.ID = "P-3";
  // The title is padded to check that it is trimmed before it goes into the paragraph.
  p3.view.Plan.Title = " Ship the shop ";
  // The second end is a minute later, giving 14:06, and the two are joined by a semicolon in the
  // order given.
  p3.ends = {TellEnd(TellStep("build", "task", "Build", "T-4"), "done", kTellAt),
             TellEnd(TellStep("sign", "gate", "Sign off"), "done", kTellAt + kMinute)};
  planOwed p4;
  p4.view.Plan.ID = "P-4";
  p4.view.Plan.Title = "Tidy";
  // A stop at the zero time, so its sentence ends right after "was stopped".
  p4.ends = {TellStop()};
  // No failure function is passed. None of these ends has failed, so no reason is looked up.
  EXPECT_EQ(planEndsAsk({p3}, nullptr),
            "Project plan P-3 · Ship the shop — since Kesh last told you: step build (Build, T-4) completed at "
            "14:05 UTC; step sign (Sign off) was answered at 14:06 UTC. `kesh plan show P-3` has the whole plan.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");
  EXPECT_EQ(planEndsAsk({p3, p4}, nullptr),
            "Project plan P-3 · Ship the shop — since Kesh last told you: step build (Build, T-4) completed at "
            "14:05 UTC; step sign (Sign off) was answered at 14:06 UTC. `kesh plan show P-3` has the whole plan.\n\n"
            "Project plan P-4 · Tidy — since Kesh last told you: the plan was stopped. `kesh plan show P-4` has the "
            "whole plan.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");
}

// The word is "steps" for two step ends and "step" for one, whether or not a stop follows. A stop
// alone gets neither word, and an empty list gives an empty string.
TEST(PlanEndKeys, NamesEachEndAndCountsTheSteps) {
  const planEnd build = TellEnd(TellStep("build", "task", "Build"), "done");
  const planEnd review = TellEnd(TellStep("review", "task", "Review"), "failed");
  struct Case {
    std::vector<planEnd> ends;
    std::string want;
  } cases[] = {
      {{build, review, TellStop()}, "steps build, review (failed), the stop"},
      {{build}, "step build"},
      {{review, TellStop()}, "step review (failed), the stop"},
      {{TellStop()}, "the stop"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(planEndKeys(c.ends), c.want);
  }
}

// Two items in both orders, so the command at the end names T-7 in the first message and T-11 in
// the second.
TEST(MirelQueueAsk, FoldedStepsAndFiledDraftsInOrder) {
  work::MirelItem folded;
  folded.Kind = "folded_step";
  // Does not appear in the folded item's own sentence, which names the step by P-2/build. It shows
  // up only in the closing command, when this item comes first.
  folded.ID = "T-7";
  folded.Title = " Build ";
  folded.From = "P-2/build";
  folded.Key = "build";
  folded.FoldedInto = "T-9";
  folded.CreatedAt = FromCivil(2026, 6, 4, 10, 0);
  // No agent and no creation time are set, so the text says "an ad-hoc session" and ends after the
  // origin without a time.
  work::MirelItem filed;
  filed.Kind = "filed";
  filed.ID = "T-11";
  filed.Title = "Fix the login";
  filed.Assignment = "builder";
  filed.From = "P-2/x";
  EXPECT_EQ(mirelQueueAsk({folded, filed}),
            "For you to sort in kesh — since Kesh last told you: P-2/build — folded into T-9, waits on you to settle "
            "it «Build» at 10:00 UTC — the plan tool's amend settles it: settle \"build\", outcome follow or free; "
            "T-11 «Fix the login», for builder, filed by an ad-hoc session from P-2/x. `kesh work show T-7` has each "
            "item; `kesh work` lists everything waiting for you.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");

  // A filing agent is named; the step key is quoted with escapes.
  filed.FiledByAgent = "scout";
  // Both hour and minute are single digits, so the text must read 09:03.
  filed.CreatedAt = FromCivil(2026, 6, 4, 9, 3);
  // Changes only the quoted argument to settle. The sentence still opens with P-2/build, which
  // comes from From.
  folded.Key = "say \"hi\"";
  // Back to the zero time, so the 10:00 of the first message must disappear.
  folded.CreatedAt = Time{};
  EXPECT_EQ(mirelQueueAsk({filed, folded}),
            "For you to sort in kesh — since Kesh last told you: T-11 «Fix the login», for builder, filed by scout "
            "from P-2/x at 09:03 UTC; P-2/build — folded into T-9, waits on you to settle it «Build» — the plan "
            "tool's amend settles it: settle \"say \\\"hi\\\"\", outcome follow or free. `kesh work show T-11` has "
            "each item; `kesh work` lists everything waiting for you.\n\n"
            "Nothing is asked of you here; what you do next is in your own instructions.");
}

}  // namespace
}  // namespace kesh::planview
