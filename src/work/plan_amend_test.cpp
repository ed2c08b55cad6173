#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

const std::vector<std::string> kRoster = {"builder", "tester"};

const std::string kSort =
    "mirel's reason may add a task step pointed at an item filed from this plan's step, put that step after "
    "another, take an order off a step, and settle a step that waits on Mirel — that change carries your owner's "
    "words, verbatim, in `words`. Nothing changed.";

class PlanAmendTest : public testdata::PlanDraftFixture {
 public:
  // The newest plan event of the kind, one JSON value of its data.
  std::string Data(const std::string& kind, const std::string& path) {
    return Text("SELECT COALESCE(json_extract(data, '$." + path + "'), '<null>') FROM plan_events WHERE kind = '" +
                kind + "' ORDER BY id DESC LIMIT 1");
  }
  void ClaimAs(const std::string& task, const std::string& session) {
    lease.reset();
    ClaimReq r;
    r.Task = task;
    r.Repository = kPlanRepo;
    r.Session = session;
    r.Agent = "builder";
    auto c = store->Claim(Context::Background(), r);
    ASSERT_TRUE(c) << c.error().text();
  }
  void CompleteAs(const std::string& task, const std::string& session) {
    ClaimAs(task, session);
    lease.reset();
    auto done = store->Complete(Context::Background(), CompleteReq{task, session, {}, "done", {}});
    ASSERT_TRUE(done) << done.error().text();
  }
  int64_t TaskQuestion(const std::string& task) {
    auto r = db().Run(
        "INSERT INTO human_requests (task_id, question, asked_by_session, asked_at, kind) VALUES (?, 'Which way?', "
        "'ses_w', ?, 'free_text')",
        task, stamp(now));
    EXPECT_TRUE(r) << r.error().text();
    return Count("SELECT MAX(id) FROM human_requests");
  }
  // An owner's amendment relayed by ses_r through the cli.
  AmendPlanReq Owner(const std::string& plan, const std::string& words) {
    AmendPlanReq r;
    r.Plan = plan;
    r.Words = words;
    r.Session = "ses_r";
    r.Via = "cli";
    return r;
  }
  // The project manager sorting on its own reason from the plan's repository.
  AmendPlanReq Sort(const std::string& plan) {
    AmendPlanReq r;
    r.Plan = plan;
    r.Reason = "it belongs here";
    r.Sorter = true;
    r.Session = "ses_mirel";
    r.Agent = "mirel";
    r.Repository = kPlanRepo;
    return r;
  }
  ::kesh::work::Plan PlanStepPlan() {
    ::kesh::work::Plan p;
    p.ID = "P-1";
    p.State = "in_motion";
    p.Repository = kPlanRepo;
    return p;
  }
  PutStepReq StepReq(const std::string& key, const std::string& kind = "") {
    PutStepReq s;
    s.Key = key;
    s.Kind = kind;
    s.Roster = kRoster;
    return s;
  }
  Result<PlanView> Amend(AmendPlanReq req) {
    lease.reset();
    return store->Capabilities().plans->AmendPlan(Context::Background(), std::move(req));
  }
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"tasks", "plans", "plan_steps", "plan_edges", "plan_events", "journal", "events",
                          "task_blocks", "human_requests", "issue_outbox"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    out.push_back(Count("SELECT COUNT(*) FROM human_requests WHERE answer IS NOT NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM plan_steps WHERE removed_at IS NOT NULL OR task_id IS NULL"));
    out.push_back(Count("SELECT COUNT(*) FROM tasks WHERE state = 'ready'"));
    return out;
  }
};

TEST_F(PlanAmendTest, TheChecksRefuseAndWriteNothing) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Plan("P-9", "stopped", now, now);
  auto with = [&](auto change) {
    AmendPlanReq r = Owner(p, "do it");
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    AmendPlanReq req;
    std::string want;
  } cases[] = {
      {"a via that is no door", with([](AmendPlanReq& r) { r.Via = "web"; r.Remove = "a"; }),
       "an amendment comes through the app, the cli, or a relay — \"web\" is none of those."},
      {"words and a reason", with([](AmendPlanReq& r) { r.Reason = "mine"; r.Remove = "a"; }),
       "send your owner's words in `words`, or your own reason in `reason` — not both. Nothing changed."},
      {"a reason without sorting", with([](AmendPlanReq& r) { r.Words = " "; r.Reason = "mine"; r.Remove = "a"; }),
       "an amendment carries your owner's words, verbatim — none were given, and nothing was changed."},
      {"an edge for another step",
       with([&](AmendPlanReq& r) {
         r.Step = StepReq(" a ");
         r.Edge = PutEdgeReq{.Step = " b ", .After = {"a"}};
       }),
       "amend orders the step it changes — b is not a. Nothing changed."},
      {"a route and a removal",
       with([](AmendPlanReq& r) {
         r.Route = RouteStepReq{.Step = "a", .Lane = "tester", .Roster = kRoster};
         r.Remove = "b";
       }),
       "an amendment does one thing — a step, an order, a route, remove, restate or settle."},
      {"nothing asked", with([](AmendPlanReq&) {}),
       "an amendment does one thing — a step, an order, a route, remove, restate or settle."},
      {"a stopped plan", with([](AmendPlanReq& r) { r.Plan = "P-9"; r.Remove = "a"; }),
       "P-9 is stopped — nothing more changes on it."},
      {"no plan", with([](AmendPlanReq& r) { r.Plan = "P-77"; r.Remove = "a"; }), "there is no plan P-77."},
      {"the start gate", with([](AmendPlanReq& r) { r.Remove = "set-in-motion"; }),
       "the plan's own gate is not removed — stop the plan instead."},
      {"a step that is not there", with([](AmendPlanReq& r) { r.Remove = "zz"; }),
       p + " has no step \"zz\"."},
      {"restating a step never filed", with([](AmendPlanReq& r) { r.Restate = "a"; }),
       p + "/a is not a filed task step — only a task step whose task failed is restated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = Written();
    auto got = Amend(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }
}

TEST_F(PlanAmendTest, AnAmendedApprovedDraftIsAskedAgainAndABlankViaIsARelay) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Approve(p);
  const int64_t newest = Count("SELECT MAX(id) FROM plan_events");

  AmendPlanReq r = Owner(p, "  add the checkout  ");
  r.Via = " ";
  r.Agent = " PM ";
  r.Step = StepReq("b", "task");
  r.Step->Title = "Build the checkout";
  r.Step->Brief = "The shop will take payments.";
  r.Step->Lane = "builder";
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Changed);
  EXPECT_TRUE(got->StepChanged);
  EXPECT_FALSE(got->Sorted);
  EXPECT_EQ(got->AmendedAfter, newest);
  EXPECT_EQ(Text("SELECT json_extract(data, '$.what') || '|' || json_extract(data, '$.step') || '|' || "
                 "json_extract(data, '$.instruction') || '|' || json_extract(data, '$.relayed_by') || '|' || "
                 "json_extract(data, '$.via') || '|' || json_extract(data, '$.by_agent') || '|' || "
                 "COALESCE(json_extract(data, '$.now_ready'), 'none') || '|' || actor FROM plan_events WHERE kind = "
                 "'amended'"),
            "step_added|b|add the checkout|ses_r|relay|pm|none|ses_r");
  EXPECT_EQ(Data("gate_reopened", "edit"), "step_added b");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'set-in-motion' AND answer IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_amend'"), 1);

  // The same step again changes nothing and writes nothing.
  const std::vector<int64_t> before = Written();
  auto same = Amend(r);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(same->Changed);
  EXPECT_EQ(same->AmendedAfter, 0);
  const std::vector<int64_t> after = Written();
  EXPECT_EQ(std::vector<int64_t>(after.begin(), after.begin() + 5), std::vector<int64_t>(before.begin(), before.begin() + 5));

  // A step with its own order is one amendment that owes two events.
  const int64_t beforeOrder = Count("SELECT MAX(id) FROM plan_events");
  AmendPlanReq ordered = Owner(p, "c after a");
  ordered.Step = StepReq("c", "task");
  ordered.Step->Title = "Count the stock";
  ordered.Step->Brief = "The shop will know its stock.";
  ordered.Edge = PutEdgeReq{.Step = "c", .After = {"a"}};
  auto both = Amend(ordered);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_TRUE(both->Order);
  EXPECT_EQ(both->Order->Added, std::vector<std::string>{"a"});
  EXPECT_EQ(Text("SELECT group_concat(json_extract(data, '$.what'), ',') FROM (SELECT data FROM plan_events WHERE "
                 "id > " + std::to_string(beforeOrder) + " AND kind = 'amended' ORDER BY id)"),
            "step_added,edge_added");

  // A route takes the owner's words beside its own reason.
  AmendPlanReq route = Owner(p, "the tester builds it");
  route.Reason = "tester is free";
  route.Route = RouteStepReq{.Step = "b", .Lane = "tester", .Reason = "tester is free", .Roster = kRoster};
  auto routed = Amend(route);
  ASSERT_TRUE(routed) << routed.error().text();
  EXPECT_TRUE(routed->Changed);
  EXPECT_FALSE(routed->StepChanged);
  EXPECT_EQ(Data("amended", "what") + "|" + Data("amended", "to") + "|" + Data("amended", "instruction"),
            "routed|tester|the tester builds it");
}

TEST_F(PlanAmendTest, RemovingStepsInMotionEndsOrLeavesTheirTasksAndArmsWhatFollows) {
  const std::string outside = FileFor("outside", kPlanRepo);
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "g", "gate", "", "Go on?");
  Put(p, "m", "milestone");
  After(p, "g", {"a"});
  After(p, "m", {"a"});
  Put(p, "b", "task", "builder");
  Put(p, "o", "task", "", "", outside);
  After(p, "o", {"b"});
  Put(p, "l", "launch", "builder");
  ASSERT_EQ(StateOf(outside), "blocked");
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a");
  ASSERT_FALSE(a.empty());
  ClaimAs(a, "ses_a");
  const int64_t onA = TaskQuestion(a);
  const int64_t onL = Question(p, "l");

  AmendPlanReq r = Owner(p, "drop a");
  r.Remove = "a";
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Changed);
  EXPECT_TRUE(got->Closed.empty());
  EXPECT_EQ(StateOf(a), "failed");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.reason') || '|' || json_extract(data, '$.cause') FROM events WHERE "
                 "kind = 'failed' AND task_id = '" + a + "'"),
            "ended when its step a was removed from " + p + " by me: «drop a»|removed");
  EXPECT_EQ(Text("SELECT answer FROM human_requests WHERE id = " + std::to_string(onA)), "drop a");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_edges WHERE step_key = 'a' OR after_key = 'a'"), 0);
  EXPECT_EQ(Data("step_removed", "failed"), a);
  EXPECT_EQ(Data("step_removed", "now_ready"), "[\"" + p + "/g\",\"" + p + "/m\"]");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'g' AND answer IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'm' AND reached_at IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'a' AND removed_at IS NOT NULL"), 1);

  // A task the plan did not file is left, and the waits its step put on it go.
  r = Owner(p, "drop o");
  r.Remove = "o";
  got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Data("step_removed", "left"), outside + " left as it is — not filed by this plan");
  EXPECT_EQ(Data("step_removed", "failed"), "<null>");
  EXPECT_EQ(StateOf(outside), "ready");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.sentence') || '|' || json_extract(data, '$.outcome') FROM events "
                 "WHERE kind = 'unblocked' AND task_id = '" + outside + "'"),
            "the waits that " + p + "/o put on this (" + p + "/b) were removed by me: «drop o».|removed");

  // A launch step's open question comes back closed by the removal.
  r = Owner(p, "drop l");
  r.Remove = "l";
  got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->Closed.size(), 1u);
  EXPECT_EQ(got->Closed[0].Question.ID, onL);
  EXPECT_EQ(got->Closed[0].ClosedBy, "removal");
  EXPECT_EQ(got->Closed[0].Repository, kPlanRepo);
  ASSERT_TRUE(got->Closed[0].Step);
  EXPECT_EQ(got->Closed[0].Step->Step.Key, "l");
  EXPECT_EQ(Text("SELECT answer || '|' || answered_via FROM human_requests WHERE id = " + std::to_string(onL)),
            "drop l|cli");
}

TEST_F(PlanAmendTest, ARemovedStepFreesTheTasksThatWaitedOnIt) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "in motion" : "a draft");
    const std::string p = Draft();
    Put(p, "a", "task", "builder");
    if (started) {
      Approve(p);
      Start(p);
    }
    const std::string waiting = started ? "T-20" : "T-21";
    Task(waiting, "blocked");
    Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('" + waiting + "', '" + p +
        "/a', 'step')");
    AmendPlanReq r = Owner(p, "not needed");
    r.Remove = "a";
    auto got = Amend(r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(StateOf(waiting), "ready");
    EXPECT_EQ(Data("step_removed", "freed"), "[\"" + waiting + "\"]");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE blocked_by = '" + p + "/a'"), 0);
    EXPECT_EQ(Text("SELECT json_extract(data, '$.outcome') FROM events WHERE kind = 'unblocked' AND task_id = '" +
                   waiting + "'"),
              "removed");
  }
}

TEST_F(PlanAmendTest, OnlyAStepWhoseTaskFailedIsRestatedAndFiledAgain) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a"), b = TaskOf(p, "b");
  CompleteAs(a, "ses_a");
  ClaimAs(b, "ses_b");
  {
    lease.reset();
    auto f = store->Fail(Context::Background(), FailReq{b, "ses_b", "it broke"});
    ASSERT_TRUE(f) << f.error().text();
  }
  const int64_t onB = TaskQuestion(b);

  AmendPlanReq r = Owner(p, "try again");
  r.Restate = "a";
  auto refused = Amend(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testdata::RefusalSentence(refused.error()), p + "/a's task " + a +
                                             " is completed — a step is restated only when its task failed, was "
                                             "folded away or was declined.");

  r.Restate = " b ";
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(TaskOf(p, "b"), "");
  EXPECT_EQ(Data("restated", "step") + "|" + Data("restated", "old_task") + "|" + Data("restated", "instruction"),
            "b|" + b + "|try again");
  EXPECT_EQ(Text("SELECT answer FROM human_requests WHERE id = " + std::to_string(onB)), "restated: try again");
  Start(p);
  const std::string again = TaskOf(p, "b");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, b);
  EXPECT_EQ(Text("SELECT json_extract(data, '$.idempotency_key') FROM events WHERE kind = 'task_created' AND task_id "
                 "= '" + again + "'"),
            "plan|" + p + "|b|2");
}

TEST_F(PlanAmendTest, EditingAStepInMotionReachesTheTaskItFiled) {
  const std::string outside = FileFor("outside", kPlanRepo);
  const std::string done = FileFor("done", kPlanRepo);
  CompleteAs(done, "ses_d");
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "o", "task", "", "", outside);
  Put(p, "x", "task", "builder");
  Put(p, "m", "milestone");
  After(p, "m", {"x"});
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a");

  // A brief with no details is the task's summary and its description.
  AmendPlanReq r = Owner(p, "say it better");
  r.Step = StepReq("a");
  r.Step->Brief = "The shop will have a better cart.";
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->StepChanged);
  EXPECT_EQ(Text("SELECT summary || '|' || description || '|' || summary_tier FROM tasks WHERE id = '" + a + "'"),
            "The shop will have a better cart.|The shop will have a better cart.|declared");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.changed') || '|' || json_extract(data, '$.was_summary') || '|' || "
                 "json_extract(data, '$.instruction') || '|' || actor FROM events WHERE kind = 'amended' AND "
                 "task_id = '" + a + "'"),
            "[\"summary\",\"description\"]|The shop will have a done.|say it better|ses_r");
  EXPECT_EQ(Data("amended", "task_amended"), a);

  // A size changes none of the task's words.
  r.Step = StepReq("a");
  r.Step->Size = "L";
  got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'amended' AND task_id = '" + a + "'"), 1);
  EXPECT_EQ(Data("amended", "task_amended"), "<null>");

  // A task filed elsewhere keeps its words.
  r.Step = StepReq("o");
  r.Step->Title = "Do it another way";
  got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Data("amended", "task_keeps_words"), outside);
  EXPECT_EQ(Text("SELECT title FROM tasks WHERE id = '" + outside + "'"), "Tidy the build outside");

  // A mirrored task's reword is queued once for each edit.
  Run("INSERT INTO task_issue (task_id, repository_key, number, linked_at) VALUES ('" + a +
      "', 'github.com/acme/shop', 12, 'x')");
  for (const std::string title : {"Retitled", "Retitled twice"}) {
    SCOPED_TRACE(title);
    r.Step = StepReq("a");
    r.Step->Title = title;
    got = Amend(r);
    ASSERT_TRUE(got) << got.error().text();
    const int64_t newest = Count("SELECT MAX(id) FROM events WHERE task_id = '" + a + "'");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_outbox WHERE op = 'reword' AND idempotency_key = 'reword|" + a +
                    "|e" + std::to_string(newest) + "'"),
              1);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_outbox WHERE op = 'reword'"), 2);

  // Restated, then pointed at a completed task, a step ends at once and what
  // follows is reached.
  const std::string x = TaskOf(p, "x");
  ClaimAs(x, "ses_x");
  {
    lease.reset();
    auto f = store->Fail(Context::Background(), FailReq{x, "ses_x", "wrong way"});
    ASSERT_TRUE(f) << f.error().text();
  }
  AmendPlanReq restate = Owner(p, "it was done elsewhere");
  restate.Restate = "x";
  ASSERT_TRUE(Amend(restate));
  r.Step = StepReq("x");
  r.Step->Task = done;
  got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'm' AND reached_at IS NOT NULL"), 1);
  EXPECT_EQ(Data("amended", "now_ready"), "[\"" + p + "/m\"]");
}

TEST_F(PlanAmendTest, AGateSentBackIsAskedAfreshWhenItIsEdited) {
  const std::string p = Draft();
  Put(p, "g", "gate", "", "Go on?");
  Approve(p);
  Start(p);
  const int64_t asked = Count("SELECT MAX(id) FROM human_requests WHERE step_key = 'g'");
  ASSERT_GT(asked, 0);
  Answer(asked, "revise");
  AmendPlanReq r = Owner(p, "ask it this way");
  r.Step = StepReq("g");
  r.Step->Question = "Shall the shop open on Monday?";
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Text("SELECT question FROM human_requests WHERE step_key = 'g' AND answer IS NULL"),
            "Shall the shop open on Monday?");
  EXPECT_EQ(Data("amended", "now_ready"), "[\"" + p + "/g\"]");
}

TEST_F(PlanAmendTest, TheProjectManagerSortsOnlyWhatItsRulesAllow) {
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Approve(p);
  Start(p);
  const std::string draft = Draft();
  Put(draft, "a", "task", "builder");
  auto sortedTask = [&](const std::string& id, const std::string& assignment) {
    Task(id, "draft", kPlanRepo, assignment);
    Run("UPDATE tasks SET drafted_from = '" + p + "/s' WHERE id = '" + id + "'");
  };
  sortedTask("T-50", "builder");
  sortedTask("T-51", "builder");
  sortedTask("T-52", "tester");
  const int64_t onT51 = TaskQuestion("T-51");
  auto pointAt = [&](const std::string& task, const std::string& lane = "builder") {
    AmendPlanReq r = Sort(p);
    r.Step = StepReq("s", "task");
    r.Step->Title = "Sort it in";
    r.Step->Lane = lane;
    r.Step->Task = task;
    return r;
  };
  auto with = [&](AmendPlanReq r, auto change) {
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    AmendPlanReq req;
    std::string want;
  } cases[] = {
      {"another repository, on a draft",
       with(Sort(draft), [](AmendPlanReq& r) { r.Repository = "remote:github.com/acme/other"; r.Remove = "a"; }),
       draft + " is a plan in " + kPlanRepo +
           ", and this session is standing in remote:github.com/acme/other — mirel amends it on its reason only "
           "from the plan's own repository. Nothing changed."},
      {"standing nowhere", with(Sort(p), [](AmendPlanReq& r) { r.Repository = ""; r.Remove = "a"; }),
       p + " is a plan in " + kPlanRepo +
           ", and this session is standing in no repository — mirel amends it on its reason only from the plan's "
           "own repository. Nothing changed."},
      {"homes outside the fence",
       with(Sort(p), [](AmendPlanReq& r) { r.AgentHomes = {"remote:github.com/acme/other"}; r.Remove = "a"; }),
       p + " is a plan in " + kPlanRepo + ", and this session is standing in " + kPlanRepo +
           " — mirel amends it on its reason only from the plan's own repository. Nothing changed."},
      {"a draft", with(Sort(draft), [](AmendPlanReq& r) { r.Remove = "a"; }),
       draft + " is not in motion — mirel sorts an item into a plan only while it is in motion. Nothing changed."},
      {"remove", with(Sort(p), [](AmendPlanReq& r) { r.Remove = "a"; }), kSort},
      {"restate", with(Sort(p), [](AmendPlanReq& r) { r.Restate = "a"; }), kSort},
      {"route",
       with(Sort(p), [](AmendPlanReq& r) { r.Route = RouteStepReq{.Step = "a", .Lane = "tester", .Roster = kRoster}; }),
       kSort},
      {"an edit", with(Sort(p), [&](AmendPlanReq& r) { r.Step = StepReq("a"); r.Step->Brief = "Other words."; }),
       kSort},
      {"an order added", with(Sort(p), [](AmendPlanReq& r) { r.Edge = PutEdgeReq{.Step = "a", .After = {"a"}}; }),
       kSort},
      {"a task with an open question", pointAt("T-51"),
       "your owner was asked about T-51 (question " + std::to_string(onT51) +
           ") — their answer decides it. Nothing changed."},
      {"a task for another lane", pointAt("T-52"),
       "T-52 is for tester — a step pointed at it is in tester's lane. Nothing changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = Written();
    auto got = Amend(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }

  auto got = Amend(pointAt("T-50"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Sorted);
  EXPECT_TRUE(got->Changed);
  EXPECT_EQ(TaskOf(p, "s"), "T-50");
  EXPECT_EQ(Text("SELECT json_extract(data, '$.what') || '|' || json_extract(data, '$.sorted_by') || '|' || "
                 "json_extract(data, '$.via') || '|' || json_extract(data, '$.reason') || '|' || "
                 "COALESCE(json_extract(data, '$.instruction'), 'none') || '|' || json_extract(data, '$.by_agent') "
                 "FROM plan_events WHERE kind = 'amended'"),
            "step_added|mirel|sort|it belongs here|none|mirel");
  // The step it added may then be put after another.
  AmendPlanReq order = Sort(p);
  order.Edge = PutEdgeReq{.Step = "s", .After = {"a"}};
  auto ordered = Amend(order);
  ASSERT_TRUE(ordered) << ordered.error().text();
  ASSERT_TRUE(ordered->Order);
  EXPECT_EQ(ordered->Order->Added, std::vector<std::string>{"a"});
  EXPECT_EQ(Data("amended", "what"), "edge_added");
}

TEST_F(PlanAmendTest, AStepsEditReachesOnlyAnOpenTaskItFiledAndOnlyWithNewWords) {
  Plan("P-1", "in_motion", now);
  PlanStep before;
  before.Plan = "P-1";
  before.Key = "a";
  before.Kind = "task";
  before.Title = "Before";
  before.Brief = "Brief";
  before.TaskID = "T-1";
  struct Case {
    std::string name, state, filedStep;
    std::function<void(PlanStep&)> edit;
    std::string word, title;
  } cases[] = {
      {"a lane only", "ready", "a", [](PlanStep& s) { s.Lane = "tester"; }, "", "work T-1"},
      {"the task's own words already", "ready", "a", [](PlanStep& s) { s.Title = "  work T-1 \n"; }, "",
       "work T-1"},
      {"an ended task", "completed", "a", [](PlanStep& s) { s.Title = "New"; }, "", "work T-1"},
      {"filed from another step", "ready", "b", [](PlanStep& s) { s.Title = "New"; }, "task_keeps_words",
       "work T-1"},
      {"new words", "ready", "a", [](PlanStep& s) { s.Title = "New"; }, "task_amended", "New"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run("DELETE FROM events");
    Run("DELETE FROM tasks");
    Task("T-1", c.state);
    Event("T-1", "task_created", "{\"from_plan\":\"P-1\",\"plan_step\":\"" + c.filedStep + "\"}", now);
    PlanStep after = before;
    c.edit(after);
    auto got = amendFiledTaskTx(Context::Background(), db(), "words", "ses_r", PlanStepPlan(), before, after, "",
                                "cli", now);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Word, c.word);
    EXPECT_EQ(got->Task, c.word.empty() ? "" : "T-1");
    EXPECT_EQ(Text("SELECT title FROM tasks WHERE id = 'T-1'"), c.title);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'amended'"), c.word == "task_amended" ? 1 : 0);
  }
}

// ---- settling steps whose tasks were folded ----

class PlanSettleTest : public PlanAmendTest {
 public:
  void Fold(const std::string& task, const std::string& into) {
    Run("UPDATE tasks SET state = 'folded', folded_into = '" + into + "' WHERE id = '" + task + "'");
    Event(task, "folded", "{\"into\":\"" + into + "\"}", now);
  }
  AmendPlanReq Settle(const std::string& plan, const std::string& key, const std::string& outcome) {
    AmendPlanReq r = Owner(plan, "settle it");
    r.Settle = SettleReq{key, outcome};
    return r;
  }
  std::string Afters(const std::string& plan, const std::string& key) {
    return Text("SELECT COALESCE(group_concat(after_key, ','), '') FROM (SELECT after_key FROM plan_edges WHERE "
                "plan_id = '" + plan + "' AND step_key = '" + key + "' ORDER BY after_key)");
  }
  // kind:what:step:after per event after the id, in order.
  std::string EventsAfter(int64_t id) {
    return Text("SELECT group_concat(x, ' ; ') FROM (SELECT kind || ':' || COALESCE(json_extract(data, '$.what'), "
                "'') || ':' || json_extract(data, '$.step') || ':' || COALESCE(json_extract(data, '$.after'), '') "
                "AS x FROM plan_events WHERE id > " + std::to_string(id) + " AND kind IN ('amended', "
                "'step_removed') ORDER BY id)");
  }
};

TEST_F(PlanSettleTest, FreeingAFoldedStepHandsItsPlaceInTheOrderOn) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "b", "task", "builder");
  Put(p, "x", "task", "builder");
  Put(p, "c", "task", "builder");
  Put(p, "d", "milestone");
  Put(p, "g", "gate", "", "Go on?");
  After(p, "x", {"a", "b"});
  After(p, "c", {"a", "x"});
  After(p, "d", {"x"});
  After(p, "g", {"x"});
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a"), x = TaskOf(p, "x");
  Fold(x, survivor);
  Task("T-20", "blocked");
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-20', '" + p + "/x', 'step')");

  struct Case {
    std::string name;
    AmendPlanReq req;
    std::string want;
  } cases[] = {
      {"an outcome that is neither", Settle(p, "x", " Drop "),
       "settle is follow or free — \" Drop \" is neither. Nothing changed."},
      {"a step whose task was not folded", Settle(p, "a", "free"),
       p + "/a does not wait on Mirel — settle is only for a step whose task was folded into another. Nothing "
           "changed."},
      {"a step of another kind", Settle(p, "d", "free"),
       p + "/d does not wait on Mirel — settle is only for a step whose task was folded into another. Nothing "
           "changed."},
      {"a step that is not there", Settle(p, "zz", "free"), p + " has no step \"zz\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> before = Written();
    auto got = Amend(c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(testdata::RefusalSentence(got.error()), c.want);
    EXPECT_EQ(Written(), before);
  }

  const int64_t newest = Count("SELECT MAX(id) FROM plan_events");
  auto got = Amend(Settle(p, " x ", " Free "));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Afters(p, "c"), "a,b");
  EXPECT_EQ(Afters(p, "d"), "a,b");
  EXPECT_EQ(EventsAfter(newest),
            "amended:edge_added:c:[\"b\"] ; amended:edge_added:d:[\"a\",\"b\"] ; "
            "amended:edge_added:g:[\"a\",\"b\"] ; step_removed::x:");
  EXPECT_EQ(Data("step_removed", "settled") + "|" + Data("step_removed", "folded_into") + "|" +
                Data("step_removed", "freed") + "|" + Data("step_removed", "instruction"),
            "free|" + survivor + "|[\"T-20\"]|settle it");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'x' AND removed_at IS NOT NULL"), 1);
  EXPECT_EQ(StateOf("T-20"), "ready");
  EXPECT_EQ(Afters(p, "g"), "a,b");
  (void)a;
}

TEST_F(PlanSettleTest, FreeingAStepWithNothingBeforeItOnlyRemovesIt) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  const std::string p = Draft();
  Put(p, "x", "task", "builder");
  Put(p, "g", "gate", "", "Go on?");
  After(p, "g", {"x"});
  Approve(p);
  Start(p);
  Fold(TaskOf(p, "x"), survivor);
  const int64_t newest = Count("SELECT MAX(id) FROM plan_events");
  auto got = Amend(Settle(p, "x", "free"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(EventsAfter(newest), "step_removed::x:");
  EXPECT_EQ(Afters(p, "g"), "");
  EXPECT_EQ(Data("step_removed", "now_ready"), "[\"" + p + "/g\"]");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE step_key = 'g' AND answer IS NULL"), 1);
}

TEST_F(PlanSettleTest, FollowingASurvivorThatCompletedFreesTheStep) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  CompleteAs(survivor, "ses_s");
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "x", "task", "builder");
  Put(p, "c", "task", "builder");
  After(p, "x", {"a"});
  After(p, "c", {"x"});
  Approve(p);
  Start(p);
  Fold(TaskOf(p, "x"), survivor);
  auto got = Amend(Settle(p, "x", "follow"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Afters(p, "c"), "a");
  EXPECT_EQ(Data("step_removed", "settled") + "|" + Data("step_removed", "folded_into"), "follow|" + survivor);
}

TEST_F(PlanSettleTest, FollowingASurvivorStepOfThePlanMovesTheStepsAfterIt) {
  const std::string p = Draft();
  Put(p, "s", "task", "builder");
  Put(p, "q", "task", "builder");
  Put(p, "x", "task", "builder");
  Put(p, "c", "task", "builder");
  Put(p, "e", "task", "builder");
  After(p, "x", {"q"});
  After(p, "c", {"x"});
  After(p, "e", {"s", "x"});
  Approve(p);
  Start(p);
  const std::string s = TaskOf(p, "s");
  // Another plan's step on the survivor does not win over this plan's own.
  const std::string other = Draft();
  Put(other, "k", "task", "", "", s);
  Fold(TaskOf(p, "x"), s);
  auto got = Amend(Settle(p, "x", "follow"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(Afters(p, "c"), "q,s");
  EXPECT_EQ(Afters(p, "e"), "s");
  EXPECT_EQ(Data("step_removed", "survivor_step") + "|" + Data("step_removed", "moved") + "|" +
                Data("step_removed", "settled"),
            "s|[\"c\"]|follow");
}

TEST_F(PlanSettleTest, FollowingASurvivorOfAnotherPlanIsRefused) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  const std::string other = Draft();
  Put(other, "k", "task", "", "", survivor);
  const std::string p = Draft();
  Put(p, "x", "task", "builder");
  Approve(p);
  Start(p);
  Fold(TaskOf(p, "x"), survivor);
  const std::vector<int64_t> before = Written();
  auto got = Amend(Settle(p, "x", "follow"));
  ASSERT_FALSE(got);
  EXPECT_EQ(testdata::RefusalSentence(got.error()), p + "/x cannot follow " + survivor + ": " + survivor +
                                         " is a step of another plan (" + other +
                                         "/k). Free the step instead, or ask your owner. Nothing changed.");
  EXPECT_EQ(Written(), before);
}

TEST_F(PlanSettleTest, FollowingASurvivorOutsideEveryPlanPointsTheStepAtIt) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "x", "task", "builder");
  After(p, "x", {"a"});
  Approve(p);
  Start(p);
  const std::string a = TaskOf(p, "a"), x = TaskOf(p, "x");
  ClaimAs(survivor, "ses_s");
  Fold(x, survivor);
  const std::vector<int64_t> before = Written();
  auto held = Amend(Settle(p, "x", "follow"));
  ASSERT_FALSE(held);
  EXPECT_EQ(testdata::RefusalSentence(held.error()), p + "/x cannot follow " + survivor + ": " + survivor +
                                          " is already in hand while " + p + "/x still waits on " + p +
                                          "/a — it would be held back mid-work. Free the step instead, or ask "
                                          "your owner. Nothing changed.");
  EXPECT_EQ(Written(), before);

  CompleteAs(a, "ses_a");
  auto got = Amend(Settle(p, "x", "follow"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(TaskOf(p, "x"), survivor);
  EXPECT_EQ(Data("amended", "what") + "|" + Data("amended", "task") + "|" + Data("amended", "old_task") + "|" +
                Data("amended", "settled"),
            "step_edited|" + survivor + "|" + x + "|follow");
  auto [sv, found] = got->Step("x");
  ASSERT_TRUE(found);
  EXPECT_EQ(sv.Step.TaskID, survivor);
  ASSERT_TRUE(sv.Task);
  EXPECT_EQ(sv.Task->ID, survivor);
  EXPECT_EQ(sv.FoldedInto, "");
  EXPECT_FALSE(sv.Ended);
  lease.reset();
  auto done = store->Complete(Context::Background(), CompleteReq{survivor, "ses_s", {}, "done", {}});
  ASSERT_TRUE(done) << done.error().text();
  lease.reset();
  auto after = store->Capabilities().plans->GetPlan(Context::Background(), p);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_TRUE(after->Step("x").first.Ended);
}

TEST_F(PlanSettleTest, FollowingASurvivorThatWaitsOnWhatComesAfterIsRefused) {
  const std::string p = Draft();
  Put(p, "x", "task", "builder");
  Put(p, "c", "task", "builder");
  After(p, "c", {"x"});
  Approve(p);
  Start(p);
  const std::string c = TaskOf(p, "c");
  const std::string survivor = FileFor("survivor", kPlanRepo, {c});
  Fold(TaskOf(p, "x"), survivor);
  auto got = Amend(Settle(p, "x", "follow"));
  ASSERT_FALSE(got);
  EXPECT_EQ(testdata::RefusalSentence(got.error()), p + "/x cannot follow " + survivor + ": " + survivor + " already waits on " +
                                         p + "/c, which comes after " + p +
                                         "/x — following would make a circle. Free the step instead, or ask your "
                                         "owner. Nothing changed.");
}

TEST_F(PlanSettleTest, TheProjectManagerSettlesOnlyAStepThatWaitsOnMirel) {
  const std::string survivor = FileFor("survivor", kPlanRepo);
  const std::string p = Draft();
  Put(p, "a", "task", "builder");
  Put(p, "x", "task", "builder");
  Approve(p);
  Start(p);
  Fold(TaskOf(p, "x"), survivor);
  AmendPlanReq r = Sort(p);
  r.Settle = SettleReq{"a", "free"};
  auto refused = Amend(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testdata::RefusalSentence(refused.error()), p + "/a does not wait on Mirel — settle is only for a step whose task was "
                                             "folded into another. Nothing changed.");
  r.Settle = SettleReq{"x", "free"};
  auto got = Amend(r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->Sorted);
  EXPECT_EQ(Data("step_removed", "sorted_by") + "|" + Data("step_removed", "via") + "|" +
                Data("step_removed", "settled"),
            "mirel|sort|free");
}

}  // namespace
}  // namespace kesh::work
