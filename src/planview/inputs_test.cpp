// Hand-off inputs and the step that replaces one that cannot be done.
#include "planview/inputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh::planview {
namespace {

// A fixed base time; the tests place events by offset from it, so order and ties do not depend on
// the clock.
Time InT0() { return FromCivil(2026, 9, 4, 10, 0, 0); }

work::StepView InStep(std::string key, std::string kind, std::string task = "", Time created = InT0()) {
  work::StepView s;
  s.Step.Plan = "P-7";
  s.Step.Key = std::move(key);
  s.Step.Kind = std::move(kind);
  // The spaces around the title let a test show that replacedByOf trims it. It reads s.Step.Key
  // because key has already been moved from.
  s.Step.Title = "  Step " + s.Step.Key + " ";
  s.Step.TaskID = std::move(task);
  s.Step.CreatedAt = created;
  // This is the form that waiting entries carry in their step field, and attachWaitingInputs looks
  // steps up by it.
  s.ID = "P-7/" + s.Step.Key;
  return s;
}

// A task fact with completion outputs, one per ref, n minutes after T0.
void InOutputs(work::PlanTaskFacts& f, const std::string& task, std::vector<std::string> refs, int minutes) {
  work::TaskDocFacts& t = f.Tasks[task];
  t.ID = task;
  // The completion time is what orders the documents, so the minutes given here decide which ones
  // survive the cut.
  t.Completion = work::TaskDocCompletion{InT0() + minutes * kMinute, std::move(refs), ""};
}

// Covers the three label outcomes in one plan: two task steps, one task step beside a gate, and a
// gate alone.
TEST(HandoffInputs, LabelCountsTaskStepsBeforeItWithOrWithoutDocuments) {
  work::PlanView v;
  v.Plan.ID = "P-7";
  work::StepView gate = InStep("sign", "gate");
  work::StepView a = InStep("a", "task", "T-1");
  work::StepView b = InStep("b", "task", "T-2");
  work::StepView two = InStep("hand", "handoff");
  two.Step.After = {"a", "b"};
  work::StepView one = InStep("solo", "handoff");
  // The gate does not add to the count, so two keys before this step still give the singular
  // label.
  one.Step.After = {"a", "sign"};
  work::StepView gated = InStep("late", "handoff");
  gated.Step.After = {"sign"};
  v.Steps = {gate, a, b, two, one, gated};
  planDocsIn in;
  InOutputs(in.facts, "T-1", {"docs/a.md"}, 1);
  // T-2 has a fact but no completion. It yields no document, yet its step still counts towards the
  // plural label.
  in.facts.Tasks["T-2"].ID = "T-2";
  wire::PlanDetail detail;
  for (const char* key : {"hand", "solo", "late"}) {
    wire::PlanStepRow row;
    row.key = key;
    detail.steps.push_back(row);
  }
  attachPlanDocs(detail, v, in);
  EXPECT_EQ(detail.steps[0].inputs.inputs_label, "From the steps before it");
  ASSERT_EQ(detail.steps[0].inputs.inputs.size(), 1u);
  EXPECT_EQ(detail.steps[0].inputs.inputs[0].ref, "docs/a.md");
  EXPECT_EQ(detail.steps[1].inputs.inputs_label, "From the step before it");
  // Only a gate comes before this step, so there are no rows and the label stays empty.
  EXPECT_EQ(detail.steps[2].inputs.inputs_none, "The steps before it produced no document.");
  EXPECT_TRUE(detail.steps[2].inputs.inputs.empty());
  EXPECT_EQ(detail.steps[2].inputs.inputs_label, "");
}

TEST(HandoffInputs, NineInputsGiveTheNewestEight) {
  work::PlanView v;
  v.Plan.ID = "P-7";
  work::StepView hand = InStep("hand", "handoff");
  planDocsIn in;
  for (int i = 0; i < 9; ++i) {
    const std::string key = "t" + std::to_string(i);
    v.Steps.push_back(InStep(key, "task", "T-" + std::to_string(i + 1)));
    hand.Step.After.push_back(key);
    // Document i is finished i minutes after T0, which makes d8 the newest and d0 the one that
    // falls off.
    InOutputs(in.facts, "T-" + std::to_string(i + 1), {"docs/d" + std::to_string(i) + ".md"}, i);
  }
  v.Steps.push_back(hand);
  planDocs d = derivePlanDocs(v, in);
  wire::PlanInputs got = d.inputsOf(hand);
  ASSERT_EQ(got.inputs.size(), 8u);
  // Nine documents sorted newest first and cut to eight leave d8 down to d1.
  EXPECT_EQ(got.inputs.front().ref, "docs/d8.md");
  EXPECT_EQ(got.inputs.back().ref, "docs/d1.md");
}

// Follows the row path in its order of use: ids of the tasks first, then the facts, then the row.
TEST(HandoffInputs, WaitingEntriesOfAPlanRowGetTheirInputs) {
  work::PlanView v;
  v.Plan.ID = "P-7";
  v.Plan.State = "in_motion";
  work::StepView a = InStep("a", "task", "T-1");
  work::StepView gone = InStep("gone", "task", "T-9");
  // The hand-off still lists this step, but a removed step must neither give its task id nor make
  // the label plural.
  gone.Step.RemovedAt = InT0();
  work::StepView hand = InStep("hand", "handoff");
  hand.Ready = true;
  hand.Step.After = {"a", "gone"};
  work::StepView supplied = InStep("given", "handoff");
  supplied.Ready = true;
  supplied.Step.After = {"a"};
  // A supplied hand-off no longer waits, although it is still marked ready.
  supplied.Step.SuppliedAt = InT0();
  v.Steps = {a, gone, hand, supplied};
  EXPECT_EQ(waitingHandoffInputs({v}), (std::vector<std::string>{"T-1"}));
  work::PlanView draft = v;
  // The steps are unchanged; the plan state alone empties the result.
  draft.Plan.State = "draft";
  EXPECT_TRUE(waitingHandoffInputs({draft}).empty());

  work::PlanTaskFacts facts;
  InOutputs(facts, "T-1", {"https://h.example/spec.html"}, 1);
  // Runs without an outputs snapshot and with empty links, so the ref comes through while the url
  // stays empty.
  waitingDocs docs = waitingDocsOf(facts, nullptr, {});
  wire::PlanRow row;
  wire::PlanWaiting w;
  w.kind = "handoff";
  w.step = "P-7/hand";
  wire::PlanWaiting q;
  q.kind = "gate";
  // Points at the same step as the hand-off entry, so only its kind keeps it from getting inputs.
  q.step = "P-7/hand";
  row.waiting_on = {w, q};
  attachWaitingInputs(row, v, docs);
  ASSERT_EQ(row.waiting_on[0].inputs.inputs.size(), 1u);
  EXPECT_EQ(row.waiting_on[0].inputs.inputs[0].ref, "https://h.example/spec.html");
  EXPECT_EQ(row.waiting_on[0].inputs.inputs[0].url, "");  // no bridge, no link
  EXPECT_EQ(row.waiting_on[0].inputs.inputs_label, "From the step before it");
  EXPECT_EQ(row.waiting_on[1].inputs, wire::PlanInputs{});
}

TEST(ReplacedSteps, CannotBeDoneAndFirstSentence) {
  struct Case {
    std::string reason;
    bool began;
    std::string rest, sentence;
  } cases[] = {
      {"CANNOT BE DONE AS WRITTEN: the API (v2.) is gone. Use v3.", true, "the API (v2.) is gone. Use v3.",
       "the API (v2.) is gone."},
      {"  cannot be done as written \u2014 no disk", true, "no disk", "no disk"},
      {"Cannot be done as written - gone.Really. Yes", true, "gone.Really. Yes", "gone.Really."},
      {"cannot be done as written: - keep", true, "- keep", "- keep"},
      {"cannot be done as written", true, "", ""},
      {"it cannot be done as written", false, "", ""},
      {"cannot be done", false, "", ""},
  };
  // The rows cover letter case, outer spaces, both kinds of dash, a second mark after a space, the
  // bare phrase, and reasons where the phrase is cut short or not at the start. In "gone.Really.
  // Yes" the first full stop is followed by a letter, so the sentence runs on to the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto [rest, began] = cutCannotBeDone(c.reason);
    EXPECT_EQ(began, c.began);
    EXPECT_EQ(rest, c.rest);
    // The sentence is compared only where the phrase was found, as replacedByOf uses it only then.
    if (began) {
      EXPECT_EQ(reasonFirstSentence(rest), c.sentence);
    }
  }
  // The full stop inside the brackets is passed over, and the one before the newline ends the
  // sentence.
  EXPECT_EQ(reasonFirstSentence("a (b. c) d.\nnext"), "a (b. c) d.");
  // The unmatched closing bracket leaves the depth at zero, so the next full stop still counts.
  EXPECT_EQ(reasonFirstSentence("x) y. z"), "x) y.");
}

TEST(ReplacedSteps, NamesWordTable) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {{"see T-123", false}, {"xT-12 here", false}, {"(T-12)", true}, {"ends with T-12", true},
               {"T-12-b", false},    {"T-123 and T-12.", true}, {"", false}};
  // Every text is searched for T-12. Digits, letters and hyphens next to it block a match, while
  // brackets and a full stop do not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(namesWord(c.text, "T-12"), c.want);
  }
  // An empty id names nothing, even in a text that is not empty.
  EXPECT_FALSE(namesWord("T-12", ""));
}

// A plan whose step "old" failed at T0 + 1h as cannot be done.
struct FailedPlan {
  work::PlanView view;
  work::TaskDocFacts facts;
  // Puts the failed step first in the view; Of() depends on finding it at index 0.
  FailedPlan() {
    view.Plan.ID = "P-7";
    work::StepView old = InStep("old", "task", "T-12");
    auto task = std::make_shared<work::Task>();
    task->ID = "T-12";
    task->State = "failed";
    old.Task = task;
    view.Steps.push_back(old);
    facts.ID = "T-12";
    // The Replacement part takes effect only if no step names T-12 and some step holds task T-40.
    facts.FailReason = "cannot be done as written: the API is gone. Replacement: T-40";
    facts.FailedAt = InT0() + kHour;
  }
  // The reference points into view.Steps, so a later Add may invalidate it when the vector grows.
  work::StepView& Add(const std::string& key, const std::string& task, Time created, const std::string& details) {
    work::StepView s = InStep(key, "task", task, created);
    s.Step.Details = details;
    view.Steps.push_back(s);
    return view.Steps.back();
  }
  std::optional<wire::PlanReplacedBy> Of() const {
    return replacedByOf(view, view.Steps[0], &facts, stepAmendments(view));
  }
};

// Failure is at one hour. "first" and "second" both qualify and the later creation wins; "third"
// names only T-123, and "early" was created before the failure and has no amendment.
TEST(ReplacedSteps, TheLastCreatedNamingStepWins) {
  FailedPlan p;
  p.Add("first", "T-20", InT0() + 2 * kHour, "Redo T-12 with v3");
  p.Add("second", "T-21", InT0() + 3 * kHour, "Instead of (T-12).");
  p.Add("third", "T-22", InT0() + 4 * kHour, "Unrelated to T-123");
  p.Add("early", "T-23", InT0(), "Mentions T-12 but came first");
  std::optional<wire::PlanReplacedBy> r = p.Of();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, "second");
  EXPECT_EQ(r->title, "Step second");
  EXPECT_EQ(r->task, "T-21");
  EXPECT_EQ(r->line, "replaced by Step second (T-21)");
  EXPECT_EQ(r->card, "T-12 \u00b7 replaced by T-21");
  // Only the first sentence after the phrase is kept, so the Replacement part does not show up in
  // the reason.
  EXPECT_EQ(r->reason, "the API is gone.");
}

// The step dates from an hour before the failure and its details do not name T-12. The amendment
// at two hours supplies both the later time and the name.
TEST(ReplacedSteps, AnEarlierStepCountsThroughALaterAmendment) {
  FailedPlan p;
  p.Add("early", "T-23", InT0(), "Plain work");
  work::PlanEvent e;
  e.Kind = "amended";
  e.At = InT0() + 2 * kHour;
  // Event data holds raw JSON, so the value carries its own quotes and is decoded as a JSON
  // string.
  e.Data["step"] = json::Raw::Trusted("\"early\"");
  e.Data["instruction"] = json::Raw::Trusted("\"also take over T-12\"");
  p.view.Events.push_back(e);
  std::optional<wire::PlanReplacedBy> r = p.Of();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, "early");
  amendmentsMap m = stepAmendments(p.view);
  // The event has an instruction but no words or reason, so it yields a single entry.
  ASSERT_EQ(m["early"].size(), 1u);
  EXPECT_EQ(m["early"][0].at, InT0() + 2 * kHour);
}

TEST(ReplacedSteps, ReplacementLineIsTheFallbackAndAnUnknownTaskGivesNoneYet) {
  FailedPlan p;
  // Created before the failure and silent about T-12, so the search by text passes over it and the
  // id in the fail reason picks it.
  p.Add("forty", "T-40", InT0(), "Some other work");
  std::optional<wire::PlanReplacedBy> r = p.Of();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->step, "forty");
  EXPECT_EQ(r->task, "T-40");

  FailedPlan q;
  // No step holds T-41, so the id leads nowhere and the standard line remains.
  q.facts.FailReason = "cannot be done as written. Replacement: T-41";
  r = q.Of();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line, "No step replaces it yet.");
  EXPECT_EQ(r->step, "");
  // What follows the phrase is ". Replacement: T-41". A full stop is not one of the marks that get
  // cut, so it forms the first sentence by itself.
  EXPECT_EQ(r->reason, ".");

  FailedPlan other;
  // A reason that does not begin with the phrase gives no value at all, not the "yet" line.
  other.facts.FailReason = "ran out of time";
  EXPECT_FALSE(other.Of());
}

TEST(ReplacedSteps, TaskDetailOfAStartGateGetsNone) {
  FailedPlan p;
  // Shares the failed task's id, but its kind is gate, and replacedByOf accepts only task steps.
  work::StepView gate = InStep("begin", "gate", "T-12");
  p.view.SetInMotion = gate;
  EXPECT_FALSE(replacedByOf(p.view, *p.view.SetInMotion, &p.facts, {}));
}

}  // namespace
}  // namespace kesh::planview
