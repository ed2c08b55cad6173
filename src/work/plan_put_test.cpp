/*
 * Runs the verbs that route, order and put plan steps against a real SQLite store. A test usually
 * drafts a plan through CreatePlan, adds rows directly with the fixture's helpers, calls a verb,
 * and then checks the returned step, the stored rows and the plan's events. Refusals go through
 * one helper that compares table counts from before and after the call, so a refusal that leaves a
 * row behind fails. The fixture's lease is reset between reading through db() and calling a verb
 * on the store, an order that new tests need to follow too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/core/guidance.h"
#include "work/plans/plans.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"
#include "testing/process.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;
using testdata::PlanStart;

using Roster = std::optional<std::vector<std::string>>;

// Holds the helpers the tests share: one drafts a plan, several read back what a verb stored, and
// one runs a call that should be refused.
class PlanPutTest : public testdata::PlanFixture {
 public:
  // A draft made by the real verb; its id.
  std::string Draft() {
    lease.reset();
    auto p = store->Capabilities().plans->CreatePlan(Context::Background(),
                               CreatePlanReq{.Title = "Ship the shop", .Repository = kPlanRepo, .Session = "ses_m"});
    EXPECT_TRUE(p) << p.error().text();
    // A failed draft is recorded as a test failure and yields an empty id, so the error text is
    // reported instead of an empty result being dereferenced.
    return p ? p->ID : "";
  }
  // Every table a drafting verb may write, counted.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"plan_steps", "plan_edges", "plan_events", "journal", "human_requests", "events",
                          "task_blocks"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    // Row counts alone miss an UPDATE, so the last number counts steps whose two times differ. It
    // shows a change only if the clock has moved since the step was made, and a second change to a
    // row already counted here goes unseen.
    out.push_back(Count("SELECT COUNT(*) FROM plan_steps WHERE updated_at <> created_at"));
    return out;
  }
  // Lists event kinds in the order they were appended. The created event is left out so that
  // expectations name only the edits under test.
  std::vector<std::string> Kinds(const std::string& plan) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
        "SELECT kind FROM plan_events WHERE plan_id = ? AND kind <> 'created' ORDER BY id", plan);
    EXPECT_TRUE(k);
    return k ? *k : std::vector<std::string>{};
  }
  // Takes the newest event of whatever kind. After an edit that reopens the gate, this is the
  // gate_reopened event and not the edit's own.
  std::string LastData(const std::string& plan) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
        "SELECT data FROM plan_events WHERE plan_id = ? ORDER BY id DESC LIMIT 1", plan);
    return k && !k->empty() ? k->front() : "";
  }
  std::string LaneOf(const std::string& plan, const std::string& key) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
        "SELECT lane FROM plan_steps WHERE plan_id = ? AND key = ?", plan, key);
    return k && !k->empty() ? k->front() : "<none>";
  }
  Result<PlanStep> Route(RouteStepReq req) {
    lease.reset();
    return store->Capabilities().plans->RouteStep(Context::Background(), std::move(req));
  }
  // The refusal's sentence, checking that it wrote nothing.
  template <class F>
  std::string Refused(F&& call) {
    // The first count is taken before the lease is let go, the second after the call. If the call
    // is accepted, the helper returns the word accepted, so the comparison with the wanted
    // sentence fails as well.
    const std::vector<int64_t> before = Written();
    lease.reset();
    Result<PlanStep> r = call();
    EXPECT_FALSE(r);
    EXPECT_EQ(Written(), before);
    return r ? "accepted" : testdata::RefusalSentence(r.error());
  }
  // The padded, capitalised name checks that lanes are matched without regard to case or outer
  // spaces. The refusal for ghost prints it as Builder: trimmed, but with its capital kept.
  const Roster kDeclared = std::vector<std::string>{" Builder ", "tester"};
};

// Covers the refusals of RouteStep and, through requests that are wrong in more than one way, the
// order in which they are given.
TEST_F(PlanPutTest, RouteRefusalsWriteNothing) {
  const std::string p = Draft();
  Step(p, "t", "task", 1);
  for (const char* kind : {"gate", "check", "milestone", "handoff"}) Step(p, kind, kind, 2);
  Plan("P-7", "stopped");
  Step("P-7", "t", "task", 1);
  Plan("P-8", "in_motion", PlanStart());
  Step("P-8", "t", "task", 1);
  // A removed step keeps its row with removed_at set, yet must be answered exactly like a key that
  // was never used.
  Step(p, "gone", "task", 3, "removed_at = '" + stamp(PlanStart()) + "'");
  struct Case {
    RouteStepReq req;
    std::string want;
  };
  // Wanted both for the unknown plan P-99 and for a real draft, which shows that the roster is
  // checked before the plan is looked up.
  const std::string noRoster =
      "the door did not say who is declared, so a lane cannot be checked — nothing was written.";
  // Leaving Roster out gives an absent optional, while an empty vector is a roster that declares
  // nobody, and the two get different sentences. The name mirel has its own refusal even under an
  // empty roster, so it is tested ahead of membership.
  std::vector<Case> cases = {
      {{.Plan = "P-99", .Step = "t", .Lane = "builder"}, noRoster},
      {{.Plan = p, .Step = "t", .Lane = "builder"}, noRoster},
      {{.Plan = "P-99", .Step = "t", .Lane = "builder", .Roster = kDeclared}, "there is no plan P-99."},
      {{.Plan = "P-7", .Step = "t", .Lane = "builder", .Roster = kDeclared},
       "P-7 is stopped — nothing more changes on it."},
      {{.Plan = "P-8", .Step = "t", .Lane = "builder", .Roster = kDeclared},
       "P-8 is in motion — change it with amend, which records your owner's words verbatim."},
      {{.Plan = p, .Step = "nope", .Lane = "builder", .Roster = kDeclared}, p + " has no step \"nope\"."},
      {{.Plan = p, .Step = "gone", .Lane = "builder", .Roster = kDeclared}, p + " has no step \"gone\"."},
      {{.Plan = p, .Step = " t ", .Lane = "  ", .Roster = kDeclared}, "say which agent " + p + "/t is for."},
      {{.Plan = p, .Step = "t", .Lane = "ghost", .Roster = kDeclared},
       "no agent named \"ghost\" is declared in shop — the declared agents are Builder, tester."},
      {{.Plan = p, .Step = "t", .Lane = "builder", .Roster = std::vector<std::string>{}},
       "no agent named \"builder\" is declared in shop — it declares none at all."},
      {{.Plan = p, .Step = "t", .Lane = "Mirel", .Roster = std::vector<std::string>{}},
       "mirel drafts plans; it takes no task step."},
  };
  // The kind serves as the step's key too, so the wanted sentence can be built from one word.
  for (const char* kind : {"gate", "check", "milestone", "handoff"}) {
    cases.push_back({{.Plan = p, .Step = kind, .Lane = "builder", .Roster = kDeclared},
                     "only a task or a launch step is for an agent — " + p + "/" + kind + " is a " + kind +
                         " step."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Refused([&] { return store->Capabilities().plans->RouteStep(Context::Background(), c.req); }), c.want);
  }
}

// A first routing must leave one event, one journal row and one updated step; repeating it in
// another spelling must leave nothing.
TEST_F(PlanPutTest, RoutingSetsTheLaneOnceAndTheSameLaneWritesNothing) {
  const std::string p = Draft();
  Step(p, "launch", "launch", 1, "lane = 'tester'");
  // Moving the clock sets the new updated_at apart from the time the step was made. The count
  // below then finds the one row the routing touched.
  now = now + kHour;
  auto r = Route({.Plan = p, .Step = "launch", .Lane = " BUILDER ", .Reason = " they know it ", .Session = "ses_m",
                  .Roster = kDeclared});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Lane, "builder");
  // The step is a launch and not a task, so RouteStep takes no earlier view and there is no front
  // to compare.
  EXPECT_TRUE(r->Front.empty());
  // This draft has no start gate, so there is no approval to ask for again.
  EXPECT_FALSE(r->Reasked);
  EXPECT_EQ(LaneOf(p, "launch"), "builder");
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed"}));
  // The keys come out in alphabetical order, not in the order routeTx lists them. The reason has
  // lost its outer spaces and the lane its capitals.
  EXPECT_EQ(LastData(p), "{\"from\":\"tester\",\"reason\":\"they know it\",\"step\":\"launch\",\"to\":\"builder\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_route'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE updated_at = '" + stamp(now) + "'"), 1);

  // The counts include the journal, so the repeated routing may not leave an entry there either.
  const std::vector<int64_t> before = Written();
  lease.reset();
  auto again = Route({.Plan = p, .Step = "launch", .Lane = " Builder", .Roster = kDeclared});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Lane, "builder");
  EXPECT_EQ(Written(), before);
}

// The step's column says builder while its task says tester, padded and capitalised. Routing must
// follow the task, so tester is accepted and builder is refused although it matches the column.
// This fails if routeTx compares with the column before it looks at the filed task.
TEST_F(PlanPutTest, AFiledStepTakesOnlyItsFiledLane) {
  const std::string p = Draft();
  Task("T-1", "ready", kPlanRepo, " Tester ");
  Step(p, "t", "task", 1, "lane = 'builder', task_id = 'T-1'");
  const std::vector<int64_t> before = Written();
  for (const char* lane : {"tester", " TESTER"}) {
    SCOPED_TRACE(lane);
    lease.reset();
    auto r = Route({.Plan = p, .Step = "t", .Lane = lane, .Roster = kDeclared});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Lane, "tester");
    EXPECT_EQ(Written(), before);
  }
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->RouteStep(Context::Background(), {.Plan = p, .Step = "t", .Lane = "builder",
                                                                          .Roster = kDeclared}); }),
            p + "/t is filed as T-1 — change who it is for with `work reroute T-1`.");
  // None of the three calls brings the column into line with the task.
  EXPECT_EQ(LaneOf(p, "t"), "builder");
}

// Moving one of four builder steps changes two fronts, and the lane that gains the step is
// reported first. Builder goes from four steps to three and is crowded both before and after,
// while tester holds just one and is not.
TEST_F(PlanPutTest, RoutingATaskStepReportsBothFrontsTheNewLaneFirst) {
  const std::string p = Draft();
  // The letters give the positions: a becomes 1 and d becomes 4.
  for (const char* k : {"a", "b", "c", "d"}) Step(p, k, "task", k[0] - 'a' + 1, "lane = 'builder'");
  lease.reset();
  auto r = Route({.Plan = p, .Step = "a", .Lane = "tester", .Roster = kDeclared});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Front.size(), 2u);
  EXPECT_EQ(r->Front[0].Lane, "tester");
  EXPECT_EQ(r->Front[1].Lane, "builder");
  EXPECT_TRUE(r->Front[1].WasCrowded);
  EXPECT_TRUE(r->Front[1].Crowded);
  EXPECT_FALSE(r->Front[0].Crowded);
}

// The same edit is made before and after the gate is answered, and only the second one may ask
// again.
TEST_F(PlanPutTest, RoutingAfterApprovalAsksTheGateAgainAndNotBefore) {
  const std::string p = Draft();
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "t", "launch", 1);
  lease.reset();
  // The gate exists but has no answer yet, so there is no approval to reopen and routed stands
  // alone in the history.
  auto plain = Route({.Plan = p, .Step = "t", .Lane = "tester", .Session = "ses_m", .Roster = kDeclared});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->Reasked);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed"}));

  // Stores an answered approval for the gate, which the next edit puts in doubt.
  Question(p, "set-in-motion", "app", "[\"approve\"]", "yes");
  lease.reset();
  auto r = Route({.Plan = p, .Step = "t", .Lane = "builder", .Session = "ses_m", .Roster = kDeclared});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Reasked);
  // The new question is open, so the earlier yes does not carry over to the changed plan.
  EXPECT_FALSE(r->Reasked->AnsweredAt);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed", "routed", "asked", "gate_reopened"}));
  // The reopened gate records which edit caused it, in the words RouteStep passes to reask.
  EXPECT_NE(LastData(p).find("\"edit\":\"routed t to builder\""), std::string::npos) << LastData(p);
}

// Covers the refusals of PutEdge, including the shortest circle, a step after itself, and one that
// runs through a third step.
TEST_F(PlanPutTest, EdgeRefusalsWriteNothing) {
  const std::string p = Draft();
  for (const char* k : {"a", "b", "c"}) Step(p, k, "task", k[0] - 'a' + 1);
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "gone", "task", 4, "removed_at = '" + stamp(PlanStart()) + "'");
  // An edge reads as the first key coming after the second, so a waits on b and b on c. Putting c
  // after a would close the circle.
  Edge(p, "a", "b");
  Edge(p, "b", "c");
  Plan("P-7", "stopped");
  Step("P-7", "a", "task", 1);
  struct Case {
    PutEdgeReq req;
    std::string want;
  };
  // Some rows fix the order of checks. The stopped plan is refused although the empty list would
  // change nothing. The list with b and the gate is refused for the gate, although c after b would
  // be a circle as well, because the keys are checked before circles.
  const std::vector<Case> cases = {
      {{.Plan = "P-7", .Step = "a", .After = {}}, "P-7 is stopped — nothing more changes on it."},
      {{.Plan = p, .Step = "set-in-motion", .After = {"a"}}, p + " has no step \"set-in-motion\"."},
      {{.Plan = p, .Step = "c", .After = {"b", "set-in-motion"}}, p + " has no step \"set-in-motion\"."},
      {{.Plan = p, .Step = "c", .After = {"nope"}}, p + " has no step \"nope\"."},
      {{.Plan = p, .Step = "c", .After = {"gone"}}, p + " has no step \"gone\"."},
      {{.Plan = p, .Step = "gone", .After = {}}, p + " has no step \"gone\"."},
      {{.Plan = p, .Step = "c", .After = {" "}},
       "say which steps " + p + "/c comes after — `after` is its whole list, and [] clears it."},
      {{.Plan = p, .Step = "c", .After = {"c"}},
       p + "/c cannot come after " + p + "/c — that would make a circle, and a circle of steps never starts."},
      {{.Plan = p, .Step = "c", .After = {"a"}},
       p + "/c cannot come after " + p + "/a — that would make a circle, and a circle of steps never starts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutEdge(Context::Background(), c.req); }), c.want);
  }
}

// The same step gets an equal list, a changed list and an empty one, in that order, and the counts
// build up from call to call.
TEST_F(PlanPutTest, EdgeListsAreComparedAsSetsAndAnEmptyOneClears) {
  const std::string p = Draft();
  for (const char* k : {"a", "b", "c", "d"}) Step(p, k, "task", k[0] - 'a' + 1);
  Edge(p, "d", "a");
  Edge(p, "d", "b");
  const std::vector<int64_t> before = Written();
  lease.reset();
  // After trimming and dropping the blank and the repeat, this is b and a, the same set as the
  // stored a and b. Nothing may be written, although the order and the spelling differ.
  auto same = store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "d", .After = {" b", "a", "b ", ""}});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(Changed(same->Order));
  EXPECT_EQ(Written(), before);

  lease.reset();
  // From a and b to c and a: c is added, b is removed and a is left alone. The returned list comes
  // back as a, c and not in the order it was sent.
  auto moved = store->Capabilities().plans->PutEdge(Context::Background(),
                              {.Plan = p, .Step = "d", .After = {"c", "a"}, .Session = "ses_m", .Agent = "Mirel"});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->After, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(moved->Order);
  EXPECT_EQ(moved->Order->Added, (std::vector<std::string>{"c"}));
  EXPECT_EQ(moved->Order->Removed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(orderEditText("d", *moved->Order), "order of d changed: after c; no longer after b");
  // One call that both adds and removes appends two events, the addition first, but only one
  // journal row. The earlier call with the equal list added none.
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "edge_removed"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_after'"), 1);

  lease.reset();
  auto cleared = store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "d", .After = {}});
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_TRUE(cleared->After.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_edges"), 0);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "edge_removed", "edge_removed"}));
  // No step here has a task, so nothing could be freed and the event has no freed entry.
  EXPECT_EQ(LastData(p), "{\"removed\":[\"a\",\"c\"],\"step\":\"d\"}");
}

// Changing the order of filed steps must keep their tasks' waits in step. The plan has one task
// that has ended, one in hand and one blocked, next to an open step that has no task.
TEST_F(PlanPutTest, OrderOverFiledTasksHoldsTheirWaits) {
  const std::string p = Draft();
  Task("T-1", "active");
  Task("T-2", "completed");
  Task("T-3", "blocked");
  Step(p, "done", "task", 1, "task_id = 'T-2'");
  Step(p, "open", "task", 2);
  Step(p, "claimed", "task", 3, "task_id = 'T-1'");
  Step(p, "held", "task", 4, "task_id = 'T-3'");
  Edge(p, "held", "open");
  // A wait names the step with its plan's prefix and the kind step. T-3 is thus held by the open
  // step alone, to match the edge above.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-3', '" + p + "/open', 'step')");

  lease.reset();
  // T-1 is active, yet it may come after done because T-2 has completed and leaves nothing to wait
  // on. The edge is stored without a row in task_blocks.
  auto ended = store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "claimed", .After = {"done"}});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-1'"), 0);
  // Here the open step would make a claimed task wait, which is refused. Only open is named, since
  // done is in the stored list already and is no longer an addition.
  EXPECT_EQ(Refused([&] {
              return store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "claimed", .After = {"done", "open"}});
            }),
            "T-1 is already in hand — point a step at a task only before it is claimed, or put the step after it (" +
                p + "/claimed waits on " + p + "/open).");

  lease.reset();
  // Clearing the list takes away the last thing holding T-3, so it becomes ready and is named in
  // Freed and in the event.
  auto freed = store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "held", .After = {}, .Session = "ses_m"});
  ASSERT_TRUE(freed) << freed.error().text();
  ASSERT_TRUE(freed->Order);
  EXPECT_EQ(freed->Order->Freed, (std::vector<std::string>{"T-3"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND state = 'ready'"), 1);
  EXPECT_EQ(LastData(p), "{\"freed\":[\"T-3\"],\"removed\":[\"open\"],\"step\":\"held\"}");
  auto note = unblockNote(db(), "T-3");
  ASSERT_TRUE(note);
  // The request names no agent, so the note falls back to the session, and it says the draft
  // because the plan is not in motion.
  EXPECT_EQ(*note, "order removed from the draft " + p + "/held by ses_m — nothing else holds it.");
}

// Shows that a change of order puts an approval in doubt just as a change of lane does.
TEST_F(PlanPutTest, AnOrderEditAfterApprovalAsksTheGateAgain) {
  const std::string p = Draft();
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "a", "task", 1);
  Step(p, "b", "task", 2);
  Question(p, "set-in-motion", "app", "[\"approve\"]", "yes");
  lease.reset();
  auto r = store->Capabilities().plans->PutEdge(Context::Background(), {.Plan = p, .Step = "b", .After = {"a"}, .Session = "ses_m"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Reasked);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "asked", "gate_reopened"}));
  // Nothing was removed, so the text ends after the added step and has no second part.
  EXPECT_NE(LastData(p).find("\"edit\":\"order of b changed: after a\""), std::string::npos) << LastData(p);
}

// Builds a request with the fields that most step tests set. On a step that already exists, an
// empty kind or title keeps the stored one, which the edits further down rely on.
PutStepReq Put(const std::string& plan, const std::string& key, const std::string& kind, const std::string& title,
               const std::string& brief = "") {
  return {.Plan = plan, .Key = key, .Kind = kind, .Title = title, .Brief = brief, .Session = "ses_m"};
}

// Puts many requests to one draft, some to be refused and some to be accepted. The accepted ones
// stay in the plan while later rows run, so a new row needs a key of its own.
TEST_F(PlanPutTest, StepRefusalsAndAcceptancesOnARealStore) {
  const std::string p = Draft();
  Plan("P-8", "in_motion", PlanStart());
  Task("T-1", "ready");
  const std::string guidance = std::string(kSummaryGuidance);
  struct Case {
    PutStepReq req;
    std::string want;  // "" for accepted
  };
  // Takes the request by value and returns the changed copy, so a field that Put does not cover
  // can be set within the table.
  auto with = [](PutStepReq r, auto&& f) {
    f(r);
    return r;
  };
  // The first row has a bad key as well, but is answered for the plan's state, which is checked
  // first. A task step needs a summary, as row n shows, but ptr is accepted without one because it
  // points at T-1. Kind and size ignore case and are stored as task and XL.
  const std::vector<Case> cases = {
      {Put("P-8", "Not A Key", "task", "Build it", "Builds it."),
       "P-8 is in motion — change it with amend, which records your owner's words verbatim."},
      {Put(p, "Build", "task", "Build it", "Builds it."),
       "a step key is 1 to 40 lowercase letters, digits and hyphens — \"Build\" is not one."},
      {Put(p, "set-in-motion", "gate", "Start"),
       "the key set-in-motion is the plan's own gate, asked by ask-to-start — choose another key."},
      {Put(p, "n", "note", "A note"),
       "a step is one of task, gate, handoff, launch, check, milestone — \"note\" is none of those."},
      {Put(p, "n", "task", " "), p + "/n needs a title — one line saying what the step is."},
      {Put(p, "n", "task", "Build it"),
       "a work item needs a summary — one or two sentences written for your owner, and this one carries none. Longer "
       "text, file paths and task numbers go in details.\n\n" +
           guidance},
      {Put(p, "cap", "Task", "Build the shop", "Builds the shop for the owner."), ""},
      {with(Put(p, "ptr", "task", "Build the cart"), [](PutStepReq& r) { r.Task = "T-1"; }), ""},
      {with(Put(p, "g", "gate", "Look"), [](PutStepReq& r) { r.Expected = " a design "; }), ""},
      {with(Put(p, "g2", "gate", "Look"), [](PutStepReq& r) { r.Details = "more"; }),
       "only a task step has details — " + p + "/g2 is a gate step."},
      {with(Put(p, "big", "task", "Big one", "A big one."), [](PutStepReq& r) { r.Size = " xl "; }), ""},
      {with(Put(p, "huge", "task", "Huge one", "A huge one."), [](PutStepReq& r) { r.Size = "XXL"; }),
       "a step's size is S, M, L or XL — S under an hour, M a few hours, L about a day, XL several days; \"XXL\" is "
       "none of those."},
      {with(Put(p, "m", "task", "Mine", "Mine it."),
            [](PutStepReq& r) {
              // The roster does not list mirel, yet the answer is that it drafts plans, not that
              // it is undeclared.
              r.Lane = "mirel";
              r.Roster = std::vector<std::string>{"builder"};
            }),
       "mirel drafts plans; it takes no task step."},
      {Put(p, "ck", "check", "Merged"),
       p + "/ck is a check, and a check names the pull request and the state that end it."},
      {with(Put(p, "gq", "launch", "Go"), [](PutStepReq& r) { r.Question = "Why?"; }),
       "only a gate asks a question — " + p + "/gq is a launch step."},
      {with(Put(p, "sep", "task", "Split", "Splits it."), [](PutStepReq& r) { r.SeparateFrom = {" T-1 "}; }),
       "create: with separate_from — one sentence on how this work differs. It is required: the reason is kept "
       "beside the two tasks, so nobody later folds them into one."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.Key + ": " + c.want);
    // An accepted put is expected to write, so it does not go through Refused, which would fail on
    // the changed counts.
    if (c.want.empty()) {
      lease.reset();
      auto r = store->Capabilities().plans->PutStep(Context::Background(), c.req);
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), c.req); }), c.want);
  }
  // Acceptance alone would not show what was stored, so these check the cleaned-up values: the
  // lowercase kind, the trimmed expectation and the capital size.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'cap' AND kind = 'task'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'ptr' AND task_id = 'T-1'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'g' AND expected = 'a design'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE key = 'big' AND size = 'XL'"), 1);
}

// Follows one step through repeated puts, then checks what stays fixed: positions are not reused,
// removed keys stay taken, and a kind does not change.
TEST_F(PlanPutTest, ReputsWriteOnlyWhatChanged) {
  const std::string p = Draft();
  lease.reset();
  ASSERT_TRUE(store->Capabilities().plans->PutStep(Context::Background(), Put(p, "a", "task", "Build it", "Builds it.")));
  const std::vector<int64_t> once = Written();
  lease.reset();
  // Key, title and brief differ from the first put only in outer spaces and the kind is left
  // empty, so this counts as no change and writes nothing.
  auto again = store->Capabilities().plans->PutStep(Context::Background(), Put(p, " a ", "", " Build it", "Builds it. "));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(Written(), once);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"step_added"}));
  EXPECT_EQ(LastData(p), "{\"kind\":\"task\",\"step\":\"a\",\"title\":\"Build it\"}");

  Task("T-4", "ready");
  PutStepReq sep = Put(p, "a", "", "");
  // The blank entry is dropped, so the event lists T-4 alone.
  sep.SeparateFrom = {" ", "T-4"};
  sep.SeparateReason = " it is the back end ";
  // The clock moves so that a touched row would show. The separation is recorded in the
  // step_edited event, while the later count of zero proves that the step row kept its time.
  now = now + kHour;
  lease.reset();
  ASSERT_TRUE(store->Capabilities().plans->PutStep(Context::Background(), sep));
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"step_added", "step_edited"}));
  EXPECT_EQ(LastData(p),
            "{\"kind\":\"task\",\"separate_from\":[\"T-4\"],\"separate_reason\":\"it is the back end\","
            "\"step\":\"a\",\"title\":\"Build it\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE updated_at <> created_at"), 0);

  // A removed step still holds its position. With 5 as the highest, the next step gets 6 instead
  // of sharing a place with the old row.
  Step(p, "old", "task", 5, "removed_at = '" + stamp(PlanStart()) + "'");
  lease.reset();
  auto next = store->Capabilities().plans->PutStep(Context::Background(), Put(p, "b", "milestone", "Halfway"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->Position, 6);
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), Put(p, "old", "", "Again")); }),
            p + "/old was removed — add a step under another key.");
  // An empty title would keep the stored one, so the change of kind is the only thing left to
  // refuse.
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), Put(p, "b", "gate", "")); }),
            p + "/b is a milestone step, and a step's kind does not change — remove it and add a gate step under a "
                "new key.");
}

// Covers pointing steps at existing tasks. A task belongs to one step of a plan, and what happens
// to a step with an open predecessor depends on how far its task has come: in hand, completed or
// ready.
TEST_F(PlanPutTest, TaskPointersKeepOneStepPerTaskAndWait) {
  const std::string p = Draft();
  Task("T-1", "ready");
  Task("T-2", "active");
  Task("T-3", "completed");
  Task("T-5", "ready");
  Step(p, "first", "task", 1, "brief = 'x'");
  Step(p, "owner", "task", 2, "task_id = 'T-1'");
  Step(p, "late", "task", 3);
  Edge(p, "late", "first");
  PutStepReq dup = Put(p, "other", "task", "Other");
  dup.Task = "T-1";
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), dup); }),
            "T-1 is already the task of " + p + "/owner — one task is one step of a plan.");
  // The step late comes after first, which is still open. T-2 is already active and cannot be made
  // to wait, so the pointer is refused.
  PutStepReq hand = Put(p, "late", "", "");
  hand.Task = "T-2";
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), hand); }),
            "T-2 is already in hand — point a step at a task only before it is claimed, or put the step after it (" +
                p + "/late waits on " + p + "/first).");

  // The same request with a completed task is accepted, because T-3 no longer has anything to wait
  // for.
  PutStepReq done = hand;
  done.Task = "T-3";
  lease.reset();
  auto ended = store->Capabilities().plans->PutStep(Context::Background(), done);
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->TaskID, "T-3");
  // In this draft, pointing at a finished task neither marks the step as reached nor releases
  // other work. The amending test further down shows a plan in motion where a waiting task is
  // released.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'unblocked'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE reached_at IS NOT NULL"), 0);

  Step(p, "wait", "task", 4);
  Edge(p, "wait", "first");
  // T-5 is ready but not claimed, so it can still be held back: it turns blocked, gets a
  // waits_added event, and the plan event lists the step it waits on.
  PutStepReq waits = Put(p, "wait", "", "");
  waits.Task = "T-5";
  lease.reset();
  auto w = store->Capabilities().plans->PutStep(Context::Background(), waits);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-5' AND state = 'blocked'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events WHERE kind = 'waits_added' AND task_id = 'T-5'"), 1);
  EXPECT_EQ(LastData(p), "{\"kind\":\"task\",\"step\":\"wait\",\"task\":\"T-5\",\"title\":\"Step wait\","
                         "\"waits_on\":[\"" + p + "/first\"]}");
}

// Covers lanes on the put path: a filed step keeps its stored lane, and moving or renaming an
// unfiled step reports the fronts it touches.
TEST_F(PlanPutTest, AFiledStepKeepsItsLaneAndFrontsFollowTheMove) {
  const std::string p = Draft();
  Task("T-1", "ready", kPlanRepo, "tester");
  Step(p, "t", "task", 1, "lane = 'builder', task_id = 'T-1'");
  // PutStep takes either the task's lane or the one in the step's column as no change. RouteStep
  // is stricter and refuses builder in the same situation.
  for (const char* lane : {"tester", "builder"}) {
    SCOPED_TRACE(lane);
    PutStepReq r = Put(p, "t", "", "");
    r.Lane = lane;
    r.Roster = kDeclared;
    lease.reset();
    auto got = store->Capabilities().plans->PutStep(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(LaneOf(p, "t"), "builder");
  }
  PutStepReq other = Put(p, "t", "", "");
  other.Lane = "ghost";
  // Declaring ghost here rules out a refusal for an unknown agent, so the sentence must come from
  // the step being filed.
  other.Roster = std::vector<std::string>{"ghost", "builder"};
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), other); }),
            p + "/t is filed as T-1 — change who it is for with `work reroute T-1`.");

  // Positions start at 2 because t already holds 1.
  for (const char* k : {"a", "b", "c"}) Step(p, k, "task", k[0] - 'a' + 2, "lane = 'builder'");
  PutStepReq move = Put(p, "a", "", "");
  move.Lane = "tester";
  move.Roster = kDeclared;
  lease.reset();
  auto moved = store->Capabilities().plans->PutStep(Context::Background(), move);
  ASSERT_TRUE(moved) << moved.error().text();
  ASSERT_EQ(moved->Front.size(), 2u);
  EXPECT_EQ(moved->Front[0].Lane, "tester");
  EXPECT_EQ(moved->Front[1].Lane, "builder");
  // A new title leaves the lane alone, so only the step's own lane is reported, where the move
  // above reported two.
  PutStepReq keep = Put(p, "b", "", "Renamed");
  lease.reset();
  auto kept = store->Capabilities().plans->PutStep(Context::Background(), keep);
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->Front.size(), 1u);
  EXPECT_EQ(kept->Front[0].Lane, "builder");
}

// The first milestone is added before the gate is answered and asks nothing. The second comes
// after the approval and reopens the gate, with the event kind and the step's key as the recorded
// edit.
TEST_F(PlanPutTest, AStepAddedAfterApprovalAsksTheGateAgain) {
  const std::string p = Draft();
  Step(p, "set-in-motion", "gate", 0);
  lease.reset();
  ASSERT_TRUE(store->Capabilities().plans->PutStep(Context::Background(), Put(p, "a", "milestone", "Halfway")));
  Question(p, "set-in-motion", "app", "[\"approve\"]", "yes");
  lease.reset();
  auto r = store->Capabilities().plans->PutStep(Context::Background(), Put(p, "design-out", "milestone", "Designed"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Reasked);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"step_added", "step_added", "asked", "gate_reopened"}));
  EXPECT_NE(LastData(p).find("\"edit\":\"step_added design-out\""), std::string::npos) << LastData(p);
}

// A check needs a pull request when it is made but not when it is edited later, and no other kind
// may carry one, as the gate at the end shows.
TEST_F(PlanPutTest, ACheckNamesItsPullRequestAndKeepsItOnEdits) {
  const std::string p = Draft();
  PutStepReq c = Put(p, "ck", "check", "Merged");
  c.Check = {.URL = " https://github.com/acme/shop/pull/7 "};
  lease.reset();
  auto r = store->Capabilities().plans->PutStep(Context::Background(), c);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Check.URL, "https://github.com/acme/shop/pull/7");
  // The request gave no state, so the check falls back to merged.
  EXPECT_EQ(r->Check.State, "merged");
  lease.reset();
  // This edit has an empty Check, which means keep the stored one and not clear it.
  auto edit = store->Capabilities().plans->PutStep(Context::Background(), Put(p, "ck", "", "Merged at last"));
  ASSERT_TRUE(edit) << edit.error().text();
  EXPECT_EQ(edit->Check.URL, "https://github.com/acme/shop/pull/7");
  PutStepReq onGate = Put(p, "g", "gate", "Look");
  onGate.Check = c.Check;
  EXPECT_EQ(Refused([&] { return store->Capabilities().plans->PutStep(Context::Background(), onGate); }),
            "only a check watches a pull request — " + p + "/g is a gate step.");
}

// Calls putStepTx directly with amending set to true, because PutStep refuses a plan in motion.
// The first half ends a step by giving it a completed task, the second rewords a gate that was
// sent back.
TEST_F(PlanPutTest, AmendingEndsACompletedTaskStepAndReasksARevisedGate) {
  Plan("P-8", "in_motion", PlanStart());
  Task("T-3", "completed");
  Task("T-9", "blocked");
  Step("P-8", "x", "task", 1, "brief = 'x'");
  Step("P-8", "y", "task", 2, "task_id = 'T-9'");
  Edge("P-8", "y", "x");
  // T-9, the task of y, waits on x. The wait must be lifted once x has ended.
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-9', 'P-8/x', 'step')");
  PutStepReq point = Put("P-8", "x", "", "");
  point.Task = "T-3";
  auto r = putStepTx(Context::Background(), store->core(), db(), point, std::nullopt, true, now);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Kind, "step_edited");
  // With T-3 completed, x counts as done at once, so T-9 has nothing left to wait for and becomes
  // ready.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-9' AND state = 'ready'"), 1);

  Step("P-8", "g", "gate", 3, "question = 'Ready?'");
  // The gate was answered with revise, so new wording calls for a new question. The later checks
  // want a higher request id and exactly one unanswered question for g, which rules out reusing
  // the old one or asking twice.
  const int64_t revised = Question("P-8", "g", "app", "[\"revise\"]", "not yet");
  PutStepReq words = Put("P-8", "g", "", "");
  words.Question = "Ready now?";
  auto g = putStepTx(Context::Background(), store->core(), db(), words, std::nullopt, true, now);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_GT(g->Step.RequestID, revised);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM human_requests WHERE answered_at IS NULL AND step_key = 'g'"), 1);
}

// Two processes add twenty steps to one draft at the same time, to show that the choice of a
// position and the insert cannot interleave.
TEST_F(PlanPutTest, TwoProcessesAddingStepsToOneDraft) {
  const std::string p = Draft();
  lease.reset();
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    // The child opens its own store, since a SQLite connection must not be carried across a fork.
    // Exit code 3 means the open failed and 1 that a put failed, which tells the two apart in the
    // result.
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) return 3;
    for (int n = 0; n < 20; ++n) {
      // The process number is part of the key, as in s0-0 and s1-19, so the two never compete for
      // a key and only positions can clash.
      const std::string key = "s" + std::to_string(i) + "-" + std::to_string(n);
      if (!(*s)->Capabilities().plans->PutStep(Context::Background(), Put(p, key, "milestone", "Step " + key))) return 1;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps"), 40);
  // If both processes read the same highest position before writing, two steps would share one and
  // this count would fall below 40.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT position) FROM plan_steps"), 40);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'step_added'"), 40);
}

}  // namespace
}  // namespace kesh::work
