/*
 * Exercises the choice of a task's working run on small indexes that the fixture builds from runs,
 * sessions and attempts. Most tests then overwrite parts of the index, such as the helper ties,
 * blockers or registry, before asking, because those are not passed to the fixture. The table
 * tests run the whole choice or one hand-off with a single condition varied; the others pin down
 * single steps: tie outcomes, id order, a session's agent and the tasks a helper holds. Times are
 * offsets from a common start, so only their order and distance count.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "topics/work/internal/lease_fixture.h"
#include "topics/work/lease_runs.h"

namespace kesh::topics::work {
namespace {

using namespace testing;
using TaskMap = std::map<std::string, std::string, std::less<>>;
using Blockers = std::map<std::string, std::vector<std::string>, std::less<>>;

// A builder child of session "s". Its transcript session makes threadOf return "th-" plus the id,
// so a tie for helper c1 has to be keyed "th-c1".
wire::Run helper(std::string id, Time started, Time ended = Time{}) {
  wire::Run r = Child(id, "s", "builder", started, ended);
  r.lineage.Edit().transcript_session = "claude-child:th-" + id;
  return r;
}

// Meets every condition forHandoff puts on an attempt, so a test can spoil one field and know that
// this field caused the refusal.
kesh::work::Attempt handedOff(std::string session, std::string agent, std::string branch, Time start,
                        Time end) {
  kesh::work::Attempt a = Try("T-1", 1, std::move(session), std::move(agent), start, end);
  a.Outcome = "handed_off";
  a.CheckpointPath = "docs/checkpoint.md";
  a.CheckpointBranch = std::move(branch);
  return a;
}

TEST(RowWorking, ChoosesTheLeaseRunTheHelperOrTheHandoff) {
  struct Case {
    std::string name;
    std::vector<wire::Run> rows;
    std::vector<wire::Session> sessions;
    std::string state, lease;
    std::vector<kesh::work::Attempt> attempts;
    std::optional<TaskMap> helperTask;
    std::optional<Blockers> blockers;
    std::optional<std::string> wantID;  // none: no working run; "": a bare run
    std::string wantAgent;
  };
  const wire::Session working = Ses("s", "working");
  // Session "s" is run by "lead" in the helper cases, so a claim by "builder" reads as a helper's.
  // It opens at 10, the moment that the helpers' starts and ends are measured against.
  const kesh::work::Attempt builderClaim = Try("T-1", 1, "s", "builder", At(10));
  // The helper cases go by pairs. Ties to T-1 itself pick c2 out of two; a tie map that names
  // neither leaves two equal candidates and a bare run. Through blockers T-1, T-2, T-3 the helper
  // tied to T-3 is found, until a third, untied helper makes that uncertain. The last three move
  // one helper around the opening at 10: ended at 5 is too early, ended at 15 counts, started at
  // 11 is too late.
  std::vector<Case> cases = {
      {"own agent in another case uses bySession",
       {Root("s", "Ann")},
       {working},
       "active",
       "s",
       {Try("T-1", 1, "s", "ann", At(10))},
       {},
       {},
       "s",
       "Ann"},
      {"ready without a bySession entry falls to the hand-off",
       {Root("s1", "lead"),
        [] {
          // On the checkpoint's branch and started at 20, after the attempt began at 0, so this
          // run qualifies as the pickup once the idle lease session yields no run.
          auto r = Root("p", "other", "feat/h");
          r.started_at = At(20);
          return r;
        }()},
       {Ses("s1", "idle"), Ses("p", "working")},
       "ready",
       "s1",
       {handedOff("s1", "lead", "feat/h", At(0), At(10))},
       {},
       {},
       "p",
       "other"},
      {"active without a bySession entry shows nothing",
       {Root("s1", "lead"),
        [] {
          // The same pickup is available as in the case before; only the state differs, which
          // shows that an active task never reaches the hand-off.
          auto r = Root("p", "other", "feat/h");
          r.started_at = At(20);
          return r;
        }()},
       {Ses("s1", "idle"), Ses("p", "working")},
       "active",
       "s1",
       {handedOff("s1", "lead", "feat/h", At(0), At(10))},
       {},
       {},
       std::nullopt,
       ""},
      {"of two live helpers the tied one wins",
       {Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2))},
       {working},
       "active",
       "s",
       {builderClaim},
       TaskMap{{"th-c2", "T-1"}},
       {},
       "c2",
       "builder"},
      {"two untied helpers give a bare run",
       {Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2))},
       {working},
       "active",
       "s",
       {builderClaim},
       TaskMap{{"th-zz", "T-9"}},
       {},
       "",
       "builder"},
      {"a blocker chain reaches the one tied helper",
       {Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2))},
       {working},
       "active",
       "s",
       {builderClaim},
       TaskMap{{"th-c1", "T-3"}, {"th-c2", "T-8"}},
       Blockers{{"T-1", {"T-2"}}, {"T-2", {"T-3", "T-1"}}},
       "c1",
       "builder"},
      {"an untied live helper beside the chain's gives a bare run",
       {Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2)), helper("c3", At(3))},
       {working},
       "active",
       "s",
       {builderClaim},
       TaskMap{{"th-c1", "T-3"}, {"th-c2", "T-8"}},
       Blockers{{"T-1", {"T-2"}}, {"T-2", {"T-3"}}},
       "",
       "builder"},
      {"a helper that ended before the claim opened is ignored",
       {Root("s", "lead"), helper("old", At(1), At(5))},
       {working},
       "active",
       "s",
       {builderClaim},
       {},
       {},
       "",
       "builder"},
      {"a helper that ended after the claim opened is shown",
       {Root("s", "lead"), helper("late", At(1), At(15))},
       {working},
       "active",
       "s",
       {builderClaim},
       {},
       {},
       "late",
       "builder"},
      {"a helper started after the claim opened is skipped",
       {Root("s", "lead"), helper("c1", At(11))},
       {working},
       "active",
       "s",
       {builderClaim},
       {},
       {},
       "",
       "builder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leaseRuns lr = Index(c.rows, c.sessions, c.attempts);
    // Set after the index is built. A case without ties leaves this empty, which makes helperFor
    // undecided and leaves the choice to the number of candidates.
    lr.claims->helperTask = c.helperTask;
    lr.claims->blockers = c.blockers;
    std::optional<kesh::work::WorkingRun> got = rowWorking("T-1", c.state, c.lease, c.attempts, lr);
    ASSERT_EQ(got.has_value(), c.wantID.has_value());
    if (!got) continue;
    EXPECT_EQ(got->ID, *c.wantID);
    EXPECT_EQ(got->Agent, c.wantAgent);
    // An empty ID alone would not tell a bare run from a half-filled one, so the session and the
    // zero start are checked too.
    if (c.wantID->empty()) {
      EXPECT_EQ(got->Session, "s");
      EXPECT_TRUE(IsZero(got->Started));
    }
  }
}

TEST(HelperFor, OutcomesOfTheTies) {
  leaseRuns lr =
      Index({Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2))}, {Ses("s", "working")});
  const leaseRuns::RunList live = lr.children->at("s");
  EXPECT_EQ(lr.helperFor("T-1", live).second, helperUndecided);  // no helper tasks
  // Both helpers are tied to the task itself, so the tie cannot separate them.
  lr.claims->helperTask = TaskMap{{"th-c1", "T-1"}, {"th-c2", "T-1"}};
  EXPECT_EQ(lr.helperFor("T-1", live).second, helperAmbiguous);
  // Every helper is tied, but to tasks that T-1 has no blocker path to: untied, not undecided.
  lr.claims->helperTask = TaskMap{{"th-c1", "T-5"}, {"th-c2", "T-6"}};
  EXPECT_EQ(lr.helperFor("T-1", live).second, helperUntied);
  // The same ties now lie on T-1's blockers, and two matches are again one too many.
  lr.claims->blockers = Blockers{{"T-1", {"T-5", "T-6"}}};
  EXPECT_EQ(lr.helperFor("T-1", live).second, helperAmbiguous);
  // With no live helper the ties are not consulted at all, though they are still set from above.
  EXPECT_EQ(lr.helperFor("T-1", {}).second, helperUndecided);
}

TEST(ForHandoff, PickupsOfAHandedOffTask) {
  struct Case {
    std::string name;
    std::string branch;
    bool unread;
    Time childStart;
    std::optional<std::string> want;
  };
  // The next claim is an exclusive bound: a child started at 30 belongs to what follows, one
  // started a second earlier is still a pickup.
  const Time beforeNext = At(30) - std::chrono::seconds(1);
  for (const auto& c : std::vector<Case>{
           {"main considers child runs", "main", false, At(5), "c"},
           {"main with claims unread has nothing", "main", true, At(5), std::nullopt},
           {"a feature branch considers its runs even unread", "feat/h", true, At(5), "p"},
           {"a child started at the next claim is no pickup", "main", false, At(30), std::nullopt},
           {"a child started a moment before is", "main", false, beforeNext, "c"},
           {"a child started before the attempt is no pickup", "main", false,
            kT0 - std::chrono::minutes(1), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    wire::Run other = Root("p", "other", "feat/h");
    other.started_at = At(20);
    // T-2 goes into the index only, where it supplies the session's next claim at 30; forHandoff
    // itself is handed T-1's attempt alone.
    const std::vector<kesh::work::Attempt> attempts = {handedOff("s", "lead", c.branch, At(0), At(10)),
                                                 Try("T-2", 1, "s", "lead", At(30))};
    leaseRuns lr = Index({Root("s", "lead"), other, Child("c", "s", "builder", c.childStart)},
                         {Ses("s", "idle"), Ses("p", "working")}, attempts, c.unread);
    std::optional<kesh::work::WorkingRun> got = lr.forHandoff("T-1", {attempts[0]});
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ID, *c.want);
    }
  }
}

TEST(ForHandoff, OnlyAHandedOffAttemptWithACheckpointAndAStart) {
  leaseRuns lr = Index({Root("s", "lead"), Child("c", "s", "builder", At(5))}, {Ses("s", "idle")});
  kesh::work::Attempt ok = handedOff("s", "lead", "main", At(0), At(10));
  // The baseline has to succeed first, or the three refusals below would prove nothing.
  ASSERT_TRUE(lr.forHandoff("T-1", {ok}));
  kesh::work::Attempt finished = ok;
  finished.Outcome = "finished";
  kesh::work::Attempt blank = ok;
  blank.CheckpointPath = "  ";
  kesh::work::Attempt unstarted = ok;
  unstarted.StartedAt = Time{};
  for (const auto* a : {&finished, &blank, &unstarted}) EXPECT_FALSE(lr.forHandoff("T-1", {*a}));
  // The latest attempt decides, not the first in the list.
  kesh::work::Attempt later = Try("T-1", 2, "s", "lead", At(20));
  // Attempt 2 is not handed off, so the checkpoint of attempt 1 no longer counts.
  EXPECT_FALSE(lr.forHandoff("T-1", {ok, later}));
  // A helper's claim looks only at children of that helper's type.
  kesh::work::Attempt byHelper = handedOff("s", "reviewer", "main", At(0), At(10));
  leaseRuns two = Index(
      {Root("s", "lead"), Child("c", "s", "builder", At(5)), Child("r", "s", "reviewer", At(2))},
      {Ses("s", "idle")});
  ASSERT_TRUE(two.forHandoff("T-1", {byHelper}));
  // The builder child started at 5 and the reviewer at 2. Without the type filter the later start
  // would win and give "c".
  EXPECT_EQ(two.forHandoff("T-1", {byHelper})->ID, "r");
}

TEST(CompareTaskIDs, NumbersThenText) {
  std::vector<std::string> ids = {"b", "T-x", "T-10", "a", "T-9"};
  // A negative result serves as "less than", which std::sort needs to be a strict order: equal ids
  // must not come before each other.
  std::sort(ids.begin(), ids.end(),
            [](const auto& x, const auto& y) { return compareTaskIDs(x, y) < 0; });
  // T-x has no number, so it is placed as text among the rest, where a capital sorts before small
  // letters.
  EXPECT_EQ(ids, (std::vector<std::string>{"T-9", "T-10", "T-x", "a", "b"}));
  EXPECT_EQ(compareTaskIDs("T-7", "T-7"), 0);
  EXPECT_EQ(compareTaskIDs("T-07", "T-7"), -1);  // same number: as text
}

TEST(SessionAgent, RegistryFirstThenTheTopLevelRun) {
  auto reg = std::make_shared<registry::State>();
  auto ag = std::make_shared<registry::Agent>();
  ag->ID = "agt_ann@repo";
  ag->Name = " Ann ";
  reg->Agents[ag->ID] = ag;
  // One session for each path: bound to a known agent, bound to an agent with no record, and not
  // bound, which falls through to the run.
  for (auto [id, agent] : std::vector<std::pair<std::string, std::string>>{
           {"s-reg", "agt_ann@repo"}, {"s-gone", "agt_bob@repo"}, {"s-unbound", ""}}) {
    auto s = std::make_shared<registry::Session>();
    s->ID = id;
    s->AgentID = agent;
    reg->Sessions[id] = s;
  }
  leaseRuns lr = Index({Root("s-unbound", " cat "), Child("c", "s-unbound", "dog", At(1))}, {});
  lr.reg = reg;
  EXPECT_EQ(lr.sessionAgent("s-reg"), "Ann");
  EXPECT_EQ(lr.sessionAgent("s-gone"), "bob");
  EXPECT_EQ(lr.sessionAgent("s-unbound"), "cat");
  // A child run has an agent, "dog", but does not speak for a session.
  EXPECT_EQ(lr.sessionAgent("c"), "");
  EXPECT_EQ(lr.sessionAgent("none"), "");
  // Case and outer spaces are ignored, so "ann " is the session's own agent Ann. The two checks
  // after it have one side unknown, which counts as a helper.
  EXPECT_FALSE(lr.claimedByHelper(Try("T-1", 1, "s-reg", "ann ", At(0))));
  EXPECT_TRUE(lr.claimedByHelper(Try("T-1", 1, "none", "ann", At(0))));
  EXPECT_TRUE(lr.claimedByHelper(Try("T-1", 1, "s-reg", "", At(0))));
}

TEST(HelperHolds, TasksByClaimStartThenID) {
  leaseRuns lr =
      Index({Root("s", "lead"), helper("c1", At(1)), helper("c2", At(2))}, {Ses("s", "working")},
            {Try("T-2", 1, "s", "builder", At(5)), Try("T-10", 1, "s", "builder", At(5)),
             Try("T-1", 1, "s", "builder", At(7))});
  *lr.helperHeld = {{"T-1", "c1"}, {"T-2", "c1"}, {"T-10", "c1"}, {"T-3", "c1"}};
  lr.claims->taskPlan = TaskMap{{"T-2", "P-4"}, {"T-7", "P-9"}};
  lr.claims->helperTask = TaskMap{{"th-c2", "T-7"}};
  helperIndex idx = lr.helperHolds();
  // T-2 and T-10 were both claimed at 5 and go by number; T-1 follows at 7, and T-3, with no
  // attempt in the index, comes last. The plan is that of T-2, the first task.
  EXPECT_EQ(idx.of("c1"), (heldTasks{.tasks = {"T-2", "T-10", "T-1", "T-3"}, .plan = "P-4"}));
  // Nothing is recorded as held by c2, so its task comes from the tie of thread th-c2, and the
  // plan from that task.
  EXPECT_EQ(idx.of("c2"), (heldTasks{.tasks = {"T-7"}, .plan = "P-9"}));
  EXPECT_EQ(idx.of("nobody"), heldTasks{});
  EXPECT_EQ(threadOfRun(lr.runs.get(), "codex-child:x"), "x");
}

}  // namespace
}  // namespace kesh::topics::work
