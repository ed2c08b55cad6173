#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "work/plans.h"
#include "work/rows.h"
#include "work/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

std::string sentenceOf(const Error& e) {
  const Refusal* r = AsRefusal(e);
  return r ? r->sentence : "not a refusal: " + e.text();
}

using Roster = std::optional<std::vector<std::string>>;

class PlanPutTest : public testdata::PlanFixture {
 public:
  // A draft made by the real verb; its id.
  std::string Draft() {
    lease.reset();
    auto p = store->CreatePlan(Context::Background(),
                               CreatePlanReq{.Title = "Ship the shop", .Repository = kPlanRepo, .Session = "ses_m"});
    EXPECT_TRUE(p) << p.error().text();
    return p ? p->ID : "";
  }
  // Every table a drafting verb may write, counted.
  std::vector<int64_t> Written() {
    std::vector<int64_t> out;
    for (const char* t : {"plan_steps", "plan_edges", "plan_events", "journal", "human_requests", "events",
                          "task_blocks"})
      out.push_back(Count(std::string("SELECT COUNT(*) FROM ") + t));
    out.push_back(Count("SELECT COUNT(*) FROM plan_steps WHERE updated_at <> created_at"));
    return out;
  }
  std::vector<std::string> Kinds(const std::string& plan) {
    auto k = queryAll<std::string>(
        db(), [](const store::Stmt& st) -> Result<std::string> { return st.Text(0); },
        "SELECT kind FROM plan_events WHERE plan_id = ? AND kind <> 'created' ORDER BY id", plan);
    EXPECT_TRUE(k);
    return k ? *k : std::vector<std::string>{};
  }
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
    return store->RouteStep(Context::Background(), std::move(req));
  }
  // The refusal's sentence, checking that it wrote nothing.
  template <class F>
  std::string Refused(F&& call) {
    const std::vector<int64_t> before = Written();
    lease.reset();
    Result<PlanStep> r = call();
    EXPECT_FALSE(r);
    EXPECT_EQ(Written(), before);
    return r ? "accepted" : sentenceOf(r.error());
  }
  const Roster kDeclared = std::vector<std::string>{" Builder ", "tester"};
};

TEST_F(PlanPutTest, RouteRefusalsWriteNothing) {
  const std::string p = Draft();
  Step(p, "t", "task", 1);
  for (const char* kind : {"gate", "check", "milestone", "handoff"}) Step(p, kind, kind, 2);
  Plan("P-7", "stopped");
  Step("P-7", "t", "task", 1);
  Plan("P-8", "in_motion", PlanStart());
  Step("P-8", "t", "task", 1);
  Step(p, "gone", "task", 3, "removed_at = '" + stamp(PlanStart()) + "'");
  struct Case {
    RouteStepReq req;
    std::string want;
  };
  const std::string noRoster =
      "the door did not say who is declared, so a lane cannot be checked — nothing was written.";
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
  for (const char* kind : {"gate", "check", "milestone", "handoff"}) {
    cases.push_back({{.Plan = p, .Step = kind, .Lane = "builder", .Roster = kDeclared},
                     "only a task or a launch step is for an agent — " + p + "/" + kind + " is a " + kind +
                         " step."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Refused([&] { return store->RouteStep(Context::Background(), c.req); }), c.want);
  }
}

TEST_F(PlanPutTest, RoutingSetsTheLaneOnceAndTheSameLaneWritesNothing) {
  const std::string p = Draft();
  Step(p, "launch", "launch", 1, "lane = 'tester'");
  now = now + kHour;
  auto r = Route({.Plan = p, .Step = "launch", .Lane = " BUILDER ", .Reason = " they know it ", .Session = "ses_m",
                  .Roster = kDeclared});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Lane, "builder");
  EXPECT_TRUE(r->Front.empty());
  EXPECT_FALSE(r->Reasked);
  EXPECT_EQ(LaneOf(p, "launch"), "builder");
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed"}));
  EXPECT_EQ(LastData(p), "{\"from\":\"tester\",\"reason\":\"they know it\",\"step\":\"launch\",\"to\":\"builder\"}");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_route'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_steps WHERE updated_at = '" + stamp(now) + "'"), 1);

  const std::vector<int64_t> before = Written();
  lease.reset();
  auto again = Route({.Plan = p, .Step = "launch", .Lane = " Builder", .Roster = kDeclared});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Lane, "builder");
  EXPECT_EQ(Written(), before);
}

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
  EXPECT_EQ(Refused([&] { return store->RouteStep(Context::Background(), {.Plan = p, .Step = "t", .Lane = "builder",
                                                                          .Roster = kDeclared}); }),
            p + "/t is filed as T-1 — change who it is for with `work reroute T-1`.");
  EXPECT_EQ(LaneOf(p, "t"), "builder");
}

TEST_F(PlanPutTest, RoutingATaskStepReportsBothFrontsTheNewLaneFirst) {
  const std::string p = Draft();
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

TEST_F(PlanPutTest, RoutingAfterApprovalAsksTheGateAgainAndNotBefore) {
  const std::string p = Draft();
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "t", "launch", 1);
  lease.reset();
  auto plain = Route({.Plan = p, .Step = "t", .Lane = "tester", .Session = "ses_m", .Roster = kDeclared});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->Reasked);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed"}));

  Question(p, "set-in-motion", "app", "[\"approve\"]", "yes");
  lease.reset();
  auto r = Route({.Plan = p, .Step = "t", .Lane = "builder", .Session = "ses_m", .Roster = kDeclared});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Reasked);
  EXPECT_FALSE(r->Reasked->AnsweredAt);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"routed", "routed", "asked", "gate_reopened"}));
  EXPECT_NE(LastData(p).find("\"edit\":\"routed t to builder\""), std::string::npos) << LastData(p);
}

TEST_F(PlanPutTest, EdgeRefusalsWriteNothing) {
  const std::string p = Draft();
  for (const char* k : {"a", "b", "c"}) Step(p, k, "task", k[0] - 'a' + 1);
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "gone", "task", 4, "removed_at = '" + stamp(PlanStart()) + "'");
  Edge(p, "a", "b");
  Edge(p, "b", "c");
  Plan("P-7", "stopped");
  Step("P-7", "a", "task", 1);
  struct Case {
    PutEdgeReq req;
    std::string want;
  };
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
    EXPECT_EQ(Refused([&] { return store->PutEdge(Context::Background(), c.req); }), c.want);
  }
}

TEST_F(PlanPutTest, EdgeListsAreComparedAsSetsAndAnEmptyOneClears) {
  const std::string p = Draft();
  for (const char* k : {"a", "b", "c", "d"}) Step(p, k, "task", k[0] - 'a' + 1);
  Edge(p, "d", "a");
  Edge(p, "d", "b");
  const std::vector<int64_t> before = Written();
  lease.reset();
  auto same = store->PutEdge(Context::Background(), {.Plan = p, .Step = "d", .After = {" b", "a", "b ", ""}});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(Changed(same->Order));
  EXPECT_EQ(Written(), before);

  lease.reset();
  auto moved = store->PutEdge(Context::Background(),
                              {.Plan = p, .Step = "d", .After = {"c", "a"}, .Session = "ses_m", .Agent = "Mirel"});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->After, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(moved->Order);
  EXPECT_EQ(moved->Order->Added, (std::vector<std::string>{"c"}));
  EXPECT_EQ(moved->Order->Removed, (std::vector<std::string>{"b"}));
  EXPECT_EQ(orderEditText("d", *moved->Order), "order of d changed: after c; no longer after b");
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "edge_removed"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_after'"), 1);

  lease.reset();
  auto cleared = store->PutEdge(Context::Background(), {.Plan = p, .Step = "d", .After = {}});
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_TRUE(cleared->After.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_edges"), 0);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "edge_removed", "edge_removed"}));
  EXPECT_EQ(LastData(p), "{\"removed\":[\"a\",\"c\"],\"step\":\"d\"}");
}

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
  Run("INSERT INTO task_blocks (task_id, blocked_by, blocked_by_kind) VALUES ('T-3', '" + p + "/open', 'step')");

  lease.reset();
  auto ended = store->PutEdge(Context::Background(), {.Plan = p, .Step = "claimed", .After = {"done"}});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_blocks WHERE task_id = 'T-1'"), 0);
  EXPECT_EQ(Refused([&] {
              return store->PutEdge(Context::Background(), {.Plan = p, .Step = "claimed", .After = {"done", "open"}});
            }),
            "T-1 is already in hand — point a step at a task only before it is claimed, or put the step after it (" +
                p + "/claimed waits on " + p + "/open).");

  lease.reset();
  auto freed = store->PutEdge(Context::Background(), {.Plan = p, .Step = "held", .After = {}, .Session = "ses_m"});
  ASSERT_TRUE(freed) << freed.error().text();
  ASSERT_TRUE(freed->Order);
  EXPECT_EQ(freed->Order->Freed, (std::vector<std::string>{"T-3"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'T-3' AND state = 'ready'"), 1);
  EXPECT_EQ(LastData(p), "{\"freed\":[\"T-3\"],\"removed\":[\"open\"],\"step\":\"held\"}");
  auto note = unblockNote(db(), "T-3");
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "order removed from the draft " + p + "/held by ses_m — nothing else holds it.");
}

TEST_F(PlanPutTest, AnOrderEditAfterApprovalAsksTheGateAgain) {
  const std::string p = Draft();
  Step(p, "set-in-motion", "gate", 0);
  Step(p, "a", "task", 1);
  Step(p, "b", "task", 2);
  Question(p, "set-in-motion", "app", "[\"approve\"]", "yes");
  lease.reset();
  auto r = store->PutEdge(Context::Background(), {.Plan = p, .Step = "b", .After = {"a"}, .Session = "ses_m"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->Reasked);
  EXPECT_EQ(Kinds(p), (std::vector<std::string>{"edge_added", "asked", "gate_reopened"}));
  EXPECT_NE(LastData(p).find("\"edit\":\"order of b changed: after a\""), std::string::npos) << LastData(p);
}

}  // namespace
}  // namespace kesh::work
