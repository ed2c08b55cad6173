// The plan texts over views made in the test: the list's rows and cells,
// the history line of an event, the pointer words of a step, the served-by
// lines and the documents section, and the whole show text's order.
#include "plantool/plan_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kesh::plantool {
namespace {

// Ages in the expected texts are counted from this fixed moment, so no case reads the clock: kNow
// - 3 * kHour has to read "3h ago" on whatever day the tests run.
const Time kNow = FromCivil(2026, 3, 9, 12, 0);

// A step with only its identity: plan "P-1" and key "build" give the ID "P-1/build". What a case
// is about is set on the returned copy afterwards, so a line that sets a field marks the thing
// under test.
work::StepView Step(const std::string& plan, const std::string& key, const std::string& kind,
                    const std::string& lane = "") {
  work::StepView s;
  s.Step.Plan = plan;
  s.Step.Key = key;
  s.Step.Kind = kind;
  s.Step.Lane = lane;
  s.ID = plan + "/" + key;
  s.State = "not yet";
  return s;
}

// The task is handed out as a pointer to const, and copies of a step share it. A case that needs
// another state assigns a new Task, as taskDone does, instead of changing the one its sibling
// points at.
std::shared_ptr<const work::Task> Task(const std::string& id, const std::string& state) {
  auto t = std::make_shared<work::Task>();
  t->ID = id;
  t->State = state;
  return t;
}

// Nothing here derives a view from its steps: Derived, Done, Ended and Total stay as each test
// sets them. That is why a view can say "1 of 4 ended" while it holds only two steps.
work::PlanView View(const std::string& id, const std::string& title, const std::string& state) {
  work::PlanView v;
  v.Plan.ID = id;
  v.Plan.Title = title;
  v.Plan.State = state;
  return v;
}

// The value is encoded first because Raw takes text that is already JSON: Text("b") holds the
// letter with its quotes around it. The result of Encode is dereferenced without a check, so keep
// the inputs to plain strings.
json::Raw Text(const std::string& s) { return json::Raw::Trusted(*json::Encode(s)); }
json::Raw List(const std::vector<std::string>& l) { return json::Raw::Trusted(*json::Encode(l)); }

// Pins which keys of an event's data reach the history line and where they stand. In the expected
// lines the kind comes first with its underscores turned into spaces, and the person and the words
// in «» come last.
TEST(PlanEventText, Table) {
  struct Case {
    std::string name;
    std::string kind;
    std::string actor;
    std::map<std::string, json::Raw> data;
    std::string want;
  };
  // Three rules are easy to break here. The step " build " is shown trimmed. With answered_by, by
  // and an actor all present only answered_by is named, and the answer "go" keeps the words
  // "later" out. In the last case the step is the number 7 and the after list is empty; both must
  // vanish from the line without failing it, leaving "step filed · T-3 keeps its own words".
  const Case cases[] = {
      {"kind words and the actor", "plan_created", "ses_m", {}, "plan created · ses_m"},
      {"step, helper and task", "step_filed", "ses_m",
       {{"step", Text(" build ")}, {"helper", Text("thr_1")}, {"task", Text("T-4")}, {"old_task", Text("T-2")}},
       "step filed build · helper thr_1 → T-4 (was T-2) · ses_m"},
      {"edge added lists after", "edge_added", "", {{"step", Text("b")}, {"after", List({"a", "c"})}},
       "edge added b: a, c"},
      {"edge removed lists removed", "edge_removed", "", {{"step", Text("b")}, {"removed", List({"a"})}},
       "edge removed b: a"},
      {"amended shows both lists", "amended", "",
       {{"step", Text("b")}, {"after", List({"x"})}, {"removed", List({"a"})}, {"task_amended", Text("T-2")}},
       "amended b · after x · no longer after a · T-2 carries the words"},
      {"options, ref and close task", "gate_asked", "",
       {{"options", List({"approve", "revise"})}, {"ref", Text("notes.md")}, {"close_task", Text("T-9")}},
       "gate asked — approve, revise: notes.md (close to T-9)"},
      {"the answerer wins over by", "answered", "ses_m",
       {{"answered_by", Text("Ada")}, {"by", Text("cli")}, {"answer", Text("go")}, {"words", Text("later")}},
       "answered · Ada · «go»"},
      {"by over the actor", "stopped", "ses_m", {{"by", Text("Ada")}, {"reason", Text("done")}},
       "stopped · Ada · «done»"},
      {"a value of another kind is absent", "step_filed", "",
       {{"step", json::Raw::Trusted("7")}, {"after", List({})}, {"task_keeps_words", Text("T-3")}},
       "step filed · T-3 keeps its own words"},
  };
  for (const Case& c : cases) {
    // The cases share one EXPECT line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    work::PlanEvent e;
    e.Kind = c.kind;
    e.Actor = c.actor;
    e.Data = c.data;
    EXPECT_EQ(planEventText(e), c.want);
  }
}

// The variants are built by copying a step and changing a field or two, so neighbouring cases show
// which field brings which words. The bare gate, task, launch, handoff and milestone give an empty
// text.
TEST(StepPointerText, Table) {
  auto gate = Step("P-1", "go", "gate");
  auto gateAsked = gate;
  auto q = std::make_shared<work::HumanRequest>();
  // Holds a line break and runs too long on purpose. The expected text has a space for the break
  // and keeps 59 characters before the ellipsis, 60 in all inside the quotes.
  q->Question = "May we start\nthe import work now that the design is settled and reviewed?";
  gateAsked.Question = q;
  auto gateOwn = gate;
  // No request was made for this gate, so the words must come from the step's own question, in the
  // same quotes as an asked one.
  gateOwn.Step.Question = "Ship it?";
  auto task = Step("P-1", "build", "task", "fenlow");
  auto taskFiled = task;
  taskFiled.Step.TaskID = "T-2";
  taskFiled.Task = Task("T-2", "active");
  auto taskDone = taskFiled;
  // A task in hand shows only its id, "T-2"; once it is completed the state is added, "T-2
  // completed".
  taskDone.Task = Task("T-2", "completed");
  auto launch = Step("P-1", "launch", "launch", "fenlow");
  auto launchSeen = launch;
  launchSeen.Step.ObservedAt = kNow - 3 * kMinute;
  launchSeen.Step.ObservedSession = "ses_a";
  auto launchHelper = launchSeen;
  // The session stays set from launchSeen, and the expected words name both: the helper run
  // credited to the step's lane, and the session it ran in.
  launchHelper.Step.ObservedHelper = "thr_1";
  auto hand = Step("P-1", "memo", "handoff");
  auto handExpects = hand;
  // The inner quotes check the escaping: they must come out with backslashes within the outer
  // pair.
  handExpects.Step.Expected = "the memo \"v2\"";
  auto handSupplied = hand;
  handSupplied.Step.SuppliedRef = "docs/memo.md";
  auto handBy = handSupplied;
  // The bracket with name and age appears only in this variant; handSupplied has neither and shows
  // the bare reference.
  handBy.Step.SuppliedBy = "Ada";
  handBy.Step.SuppliedAt = kNow - 2 * kHour;
  auto mile = Step("P-1", "m", "milestone");
  auto mileReached = mile;
  // More than a day, yet expected as "26h ago", while the 48 hours in the list test read "2d ago".
  // A change to where days begin has to keep both.
  mileReached.Step.ReachedAt = kNow - 26 * kHour;
  struct Case {
    std::string name;
    work::StepView step;
    std::string want;
  };
  const Case cases[] = {
      {"gate without words", gate, ""},
      {"gate question on one line, cut and quoted", gateAsked,
       "\"May we start the import work now that the design is settled…\""},
      {"gate's own question", gateOwn, "\"Ship it?\""},
      {"task without a task", task, ""},
      {"task in hand", taskFiled, "T-2"},
      {"task ended", taskDone, "T-2 completed"},
      {"launch not seen", launch, ""},
      {"launch seen", launchSeen, "seen ses_a, 3m ago"},
      {"launch seen as a helper", launchHelper, "seen helper run thr_1 credited to fenlow, in ses_a, 3m ago"},
      {"handoff nothing expected", hand, ""},
      {"handoff expects", handExpects, "expects \"the memo \\\"v2\\\"\""},
      {"handoff supplied", handSupplied, "docs/memo.md"},
      {"handoff supplied by someone", handBy, "docs/memo.md (supplied by Ada, 2h ago)"},
      {"milestone not reached", mile, ""},
      {"milestone reached", mileReached, "26h ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stepPointerText(c.step, kNow), c.want);
  }
}

// The views are copied from one another so that earlier fields stay behind, which tests the
// precedence: stopped beats done, and done beats a start time.
TEST(PlanStateAndCount, Table) {
  auto draft = View("P-1", "t", "draft");
  draft.Total = 1;
  auto moving = View("P-2", "t", "in_motion");
  moving.Plan.StartedAt = kNow - 3 * kHour;
  // With this set the count reads "1 of 4 ended"; the draft, which lacks it, gets the bare "1
  // step", also the check for the singular.
  moving.Derived = true;
  moving.Ended = 1;
  moving.Total = 4;
  auto movingNoStart = View("P-3", "t", "in_motion");
  auto done = moving;
  done.Done = true;
  // Done and StartedAt are both still set in this copy, so "stopped" can only come out if the
  // plan's state is looked at before them.
  auto stopped = done;
  stopped.Plan.State = "stopped";
  // Ended is still 1 from the copy, but the count must read "4 steps · never started" and not "1
  // of 4 ended".
  stopped.NeverStarted = true;
  stopped.Total = 4;
  EXPECT_EQ(planStateText(draft, kNow), "draft");
  EXPECT_EQ(planStateText(moving, kNow), "in motion since 3h ago");
  EXPECT_EQ(planStateText(movingNoStart, kNow), "in motion");
  EXPECT_EQ(planStateText(done, kNow), "done");
  EXPECT_EQ(planStateText(stopped, kNow), "stopped");
  EXPECT_EQ(planCountText(draft), "1 step");
  EXPECT_EQ(planCountText(moving), "1 of 4 ended");
  EXPECT_EQ(planCountText(stopped), "4 steps · never started");
}

TEST(PlanWaitingOn, StoppedOrDoneWaitsOnNobodyAndTextsAreListedOnce) {
  auto v = View("P-2", "t", "in_motion");
  v.SetInMotion = Step("P-2", "set-in-motion", "gate");
  // The gate is kept apart from Steps and is expected first in the result, before any step.
  v.SetInMotion->Next = "answer it";
  auto a = Step("P-2", "a", "handoff");
  a.Next = "supply it";
  auto b = Step("P-2", "b", "task", "fenlow");
  // A task step waits on its lane without next words of its own, whether the task is active, as
  // here, or ready, as in the next step.
  b.Task = Task("T-1", "active");
  auto c = Step("P-2", "c", "task", "fenlow");
  c.Task = Task("T-2", "ready");
  auto gone = Step("P-2", "gone", "task", "fenlow");
  gone.Task = Task("T-3", "ready");
  // This step has a ready task just like c, so only the removal can keep it out of the result.
  gone.Step.RemovedAt = kNow;
  auto ended = Step("P-2", "e", "gate");
  ended.Ended = true;
  // Next words are left on an ended step to show that having ended outweighs them.
  ended.Next = "x";
  v.Steps = {a, b, c, gone, ended};
  EXPECT_EQ(planWaitingOn(v, nullptr), (std::vector<std::string>{"you (P-2/set-in-motion)", "you (P-2/a)",
                                                                  "fenlow (P-2/b)", "fenlow (P-2/c)"}));
  // The same step twice gives the same text twice, and one is kept. Above, b and c share a lane
  // but both stay, because the step id is part of the text.
  v.Steps = {a, a};
  EXPECT_EQ(planWaitingOn(v, nullptr), (std::vector<std::string>{"you (P-2/set-in-motion)", "you (P-2/a)"}));
  // v still has two waits, so an empty answer can come only from the plan's state. The done copy
  // below does the same for Done while the state stays in_motion.
  auto stopped = v;
  stopped.Plan.State = "stopped";
  EXPECT_TRUE(planWaitingOn(stopped, nullptr).empty());
  auto done = v;
  done.Done = true;
  EXPECT_TRUE(planWaitingOn(done, nullptr).empty());
}

TEST(PlanWaitingOn, ALaunchWaitsOnTheRunningCoordinator) {
  auto v = View("P-2", "t", "in_motion");
  auto l = Step("P-2", "launch", "launch", "fenlow");
  l.Next = "start fenlow";
  v.Steps = {l};
  EXPECT_EQ(planWaitingOn(v, nullptr), (std::vector<std::string>{"you (P-2/launch)"}));
  // Answers yes for the plan's id alone, so the case also fails if the step's id "P-2/launch" is
  // passed in. With the null function above, the same launch waits on the owner.
  EXPECT_EQ(planWaitingOn(v, [](std::string_view p) { return p == "P-2"; }),
            (std::vector<std::string>{"the coordinator (P-2/launch)"}));
}

TEST(PlanListText, RowsAreAlignedAndCut) {
  EXPECT_EQ(planListText({}, kNow, nullptr, nullptr),
            "no project plans here — a plan is drafted by the project-manager agent through its `plan` tool.\n");
  // Sixty characters, expected as 48 and an ellipsis.
  auto draft = View("P-3", std::string(60, 'x'), "draft");
  draft.Total = 2;
  auto moving = View("P-2", "Faster imports", "in_motion");
  moving.Plan.StartedAt = kNow - 48 * kHour;
  moving.Derived = true;
  moving.Total = 3;
  auto b = Step("P-2", "build", "task", "fenlow");
  b.Task = Task("T-1", "active");
  moving.Steps = {b};
  auto old = View("P-1", "Old imports", "stopped");
  // The plan is stopped, but the loop below takes "replaced by P-2" as the start of its third
  // column, where the other rows have their state.
  old.ReplacedBy = work::PlanLink{.ID = "P-2", .Title = "Faster imports"};
  old.Total = 1;
  const std::string got = planListText({draft, moving, old}, kNow, nullptr, nullptr);
  const std::string cut = std::string(48, 'x') + "…";
  EXPECT_NE(got.find("P-3  " + cut + "  draft"), std::string::npos) << got;
  EXPECT_NE(got.find("replaced by P-2"), std::string::npos) << got;
  EXPECT_NE(got.find("waiting on fenlow (P-2/build)"), std::string::npos) << got;
  // Columns must be filled with spaces, since a tab's width depends on the terminal.
  EXPECT_EQ(got.find('\t'), std::string::npos) << got;
  // Every row's third column starts at the same place.
  std::vector<size_t> at;
  for (const std::string& state : {std::string("draft"), std::string("in motion since 2d ago"), std::string("replaced by P-2")}) {
    // Takes the first match in the whole text, so no state may also occur in an earlier title or
    // row.
    const size_t pos = got.find(state);
    ASSERT_NE(pos, std::string::npos) << state;
    // If no line feed comes before the match, rfind gives npos; npos + 1 wraps to 0, and the slice
    // still begins at the start of the row.
    const size_t line = got.rfind('\n', pos);
    // Counted in characters, not bytes: the ellipsis takes three bytes but one column, so a byte
    // count would put the cut row two places too far right.
    at.push_back(RuneCount(std::string_view(got).substr(line + 1, pos - line - 1)));
  }
  EXPECT_EQ(at[0], at[1]);
  EXPECT_EQ(at[1], at[2]);
}

TEST(PlanServedText, Table) {
  auto moving = View("P-2", "t", "in_motion");
  PlanServerMap servers;
  servers["P-2"] = planview::PlanServer{.Coordinator = "ses_c", .CoordinatorState = "running", .Live = {"ses_f"},
                                        .Mirel = {"ses_m", "ses_n"}};
  EXPECT_EQ(planServedText(&servers, moving),
            "  coordinator: ses_c (running) · live on it: ses_f\n  mirel: ses_m, ses_n\n");
  // An empty map is a reading that found nobody, hence "none" twice. A null pointer means no
  // reading, and must not be shown as nobody serving.
  PlanServerMap empty;
  EXPECT_EQ(planServedText(&empty, moving), "  coordinator: none\n  mirel: none\n");
  EXPECT_EQ(planServedText(nullptr, moving),
            "  served by: Kesh cannot tell — a reading it needs (the daemon's sessions and runs, the plans' claims, "
            "or the step records) could not be had\n");
  // A draft has no served-by lines at all, so even the missing reading goes unmentioned.
  EXPECT_EQ(planServedText(nullptr, View("P-1", "t", "draft")), "");
}

TEST(PlanDocsText, SectionShowsAtMostMaxRows) {
  planDocsText d;
  d.plan = "P-2";
  EXPECT_EQ(d.section(), "");
  d.none = "no documents yet.";
  EXPECT_EQ(d.section(), "DOCUMENTS\n  no documents yet.\n");
  for (int i = 0; i < 30; ++i)
    d.docs.push_back(wire::PlanDocument{.kind = i == 0 ? "pull request" : "doc",
                                        .label = "label " + std::to_string(i),
                                        .ref = "r" + std::to_string(i),
                                        .step = i == 0 ? "build" : "",
                                        .task = i == 0 ? "T-1" : ""});
  // Of 30 documents 24 are shown and 6 are counted in the last line. Only the first has a step and
  // a task, and "doc" is padded to the width of "pull request".
  d.max = 24;
  std::string got = d.section();
  EXPECT_TRUE(got.starts_with("DOCUMENTS\n  pull request  label 0   r0 · build · T-1\n  doc           label 1   r1\n"))
      << got;
  EXPECT_TRUE(got.ends_with("  … and 6 more — read them with kesh plan show P-2\n")) << got;
  // One heading, 24 rows and the "more" line make 26; without a limit it is the heading and 30
  // rows, 31.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 26);
  d.max = 0;
  got = d.section();
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 31);
  EXPECT_EQ(got.find("more"), std::string::npos);
}

TEST(PlanShowText, HeadLinksGateBranchStepsAndHistoryInOrder) {
  auto v = View("P-2", "Faster imports", "in_motion");
  v.Plan.Repository = "remote:github.com/acme/ledger";
  v.Plan.Goal = " imports in a second ";
  v.Plan.StartedAt = kNow - kHour;
  v.Derived = true;
  v.Ended = 1;
  v.Total = 4;
  // The stop date comes out as "5 Mar", a day and not an age, unlike the start time in the head
  // line.
  v.Replaces = work::PlanLink{.ID = "P-1", .Title = "Old", .StoppedAt = FromCivil(2026, 3, 5, 12, 0)};
  v.SetInMotion = Step("P-2", "set-in-motion", "gate");
  v.SetInMotion->State = "waiting on you";
  // The next words are what bring the arrow and the answer command onto the gate's line; the words
  // themselves are not in the expected piece.
  v.SetInMotion->Next = "answer it";
  v.Branch = "plan/P-2";
  v.BranchMerged = {"https://github.com/acme/ledger/pull/41", "https://github.com/acme/ledger/pull/42"};
  v.BranchPR = "https://github.com/acme/ledger/pull/50";
  auto design = Step("P-2", "design", "task", "fenlow");
  // The size joins the key in one cell, "design · M", so the shorter "memo" below it must be
  // padded to that width.
  design.Step.Size = "M";
  design.State = "done";
  design.Ended = true;
  auto memo = Step("P-2", "memo", "handoff");
  memo.State = "waiting on you";
  memo.Next = "supply it";
  v.Steps = {design, memo};
  work::PlanEvent e;
  e.At = kNow - 2 * kHour;
  e.Kind = "plan_created";
  e.Actor = "ses_m";
  v.Events = {e};
  planDocsText docs;
  docs.none = "no documents yet.";
  const std::string got = planShowText(v, kNow, nullptr, nullptr, {"T-7"}, docs, "  coordinator: none\n");
  const std::vector<std::string> parts = {
      "P-2  Faster imports  in motion since 1h ago · 1 of 4 ended · ledger\n",
      "  replaces: P-1 (stopped 5 Mar)\n",
      "  goal: imports in a second\n",
      "  set in motion: waiting on you   →  kesh plan answer P-2/set-in-motion approve\n",
      "  branch: plan/P-2 · 2 pull requests merged into it: #41, #42 · pull request to main: #50\n",
      "  coordinator: none\n",
      "DOCUMENTS\n  no documents yet.\n",
      "  1  design · M  task     fenlow  done\n",
      "  2  memo        handoff  you     waiting on you   →  kesh plan supply P-2/memo <path-or-link>\n",
      "  for mirel to sort: T-7 — `kesh work` lists them\n",
      "\nHISTORY\n  2h ago  plan created · ses_m\n",
  };
  // Each search starts where the last match ended, so a piece that is present but too early counts
  // as missing. The loop has to stop at the first miss, as there is no position to go on from.
  size_t at = 0;
  for (const std::string& p : parts) {
    const size_t found = got.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << p << "\n" << got;
    at = found + p.size();
  }
}

TEST(PlanShowText, NoBranchNoDocumentsNoStepsNoLines) {
  auto v = View("P-1", "Bare", "draft");
  const std::string got = planShowText(v, kNow, nullptr, nullptr, {}, planDocsText{}, "");
  // Compared whole, so a stray heading or blank line for an absent part fails here, which the
  // search for pieces above would let through.
  EXPECT_EQ(got, "P-1  Bare  draft\n  no steps yet\n  next: the project manager — ask to start it\n");
}

TEST(PlanLinkText, ReplacedByAndNeverStarted) {
  auto v = View("P-1", "t", "stopped");
  v.ReplacedBy = work::PlanLink{.ID = "P-2", .Title = "New"};
  // NeverStarted is set and no stop date, so the bracket says "stopped before it started" in place
  // of a day.
  v.Replaces = work::PlanLink{.ID = "P-0", .Title = "Older", .NeverStarted = true};
  EXPECT_EQ(planLinkText(v), "  replaced by: P-2 — New\n  replaces: P-0 (stopped before it started)\n");
}

}  // namespace
}  // namespace kesh::plantool
