/*
 * Checks how sessions, run rows and task attempts are joined into the maps that the working-run
 * lookups read. Most tests build a small leaseRuns, often through the fixture's Index, and compare
 * it with literal answers. The random test has no literals: it gives leaseRunsOver and leaseRunsOf
 * the same index, sessions and clock and takes the second as the truth for the first. Claims are
 * read only after claimRead has been filled, and a leaseSessions only after Seal. Ids and times
 * are chosen to touch each other, since the rules worth pinning lie at ties, exact ends and
 * duplicate ids.
 */
#include "topics/work/lease_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "topics/work/internal/lease_fixture.h"

namespace kesh::topics::work {
namespace {

using namespace testing;

// Leaves final and why at their defaults, so that runLine counts the parts.
wire::RunPlan plan(int64_t done, int64_t total) {
  wire::RunPlan p;
  p.done = done;
  p.total = total;
  return p;
}

// One fixture covers the three joins. A session needs no root row to be found (s4 has none), a run
// needs no working session to be listed under its branch (s0 is ended), and children hang from
// their parent session's id.
TEST(LeaseRunsOf, IndexesSessionsBranchesAndChildren) {
  std::vector<wire::Session> sessions = {
      Ses("s4", "working"),  Ses("s2", "stalled"),      Ses("s3", "waiting"),
      Ses("s3d", "waiting"), Ses("s0", "idle", At(30)), Ses("s1", "idle"),
  };
  // The trailing space of the branch and the padding of the step are there to be trimmed: the
  // lookups below ask for "feat/x" and "building it".
  wire::Run s2 = Root("s2", "ann", "feat/x ");
  s2.step = "  building it ";
  s2.plan = plan(1, 3);
  s2.eta = wire::RunETA{.state = "standing", .at = At(90), .line = "by 1pm"};
  std::vector<wire::Run> rows = {
      s2,
      Root("s3", "bob", "MAIN"),
      Root("s3d", "bob", " develop "),
      Root("s0", "cat", "feat/y", At(30)),
      Root("s1", "dan", "feat/z"),
      Child("c-live", "s4", "builder", At(5)),
      Child("c-ended", "s4", "builder", At(1), At(20)),
      Child("c-done-no-end", "s4", "builder", At(2), Time{}, false),
      Child("c-idle", "s4", "builder", At(3), Time{}, false),
  };
  // Rows 5, 6 and 7 are c-live, c-ended and c-done-no-end. A state of "done" does not replace an
  // end time: that child is left out of the list below, as c-idle is.
  rows[5].step = "child step";
  rows[6].plan = plan(2, 2);
  rows[7].state = "done";
  leaseRuns lr = Index(rows, sessions);

  struct SessionCase {
    std::string id;
    bool present;
    bool needsLook;
    std::string runID;
  };
  // A stalled session still counts as working but asks for the owner's look; an idle one is
  // dropped even without an end (s1). The empty run id of s4 shows a working run made without a
  // row.
  for (const auto& c : std::vector<SessionCase>{{"s4", true, false, ""},
                                                {"s2", true, true, "s2"},
                                                {"s3", true, false, "s3"},
                                                {"s0", false, false, ""},
                                                {"s1", false, false, ""}}) {
    SCOPED_TRACE(c.id);
    const std::optional<kesh::work::WorkingRun> w = lr.sessionRun(c.id);
    ASSERT_EQ(w.has_value(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(w->Session, c.id);
    EXPECT_EQ(w->NeedsLook, c.needsLook);
    EXPECT_EQ(w->ID, c.runID);
  }
  const kesh::work::WorkingRun w2 = lr.sessionRun("s2").value();
  EXPECT_EQ(w2.Line, "building it");
  EXPECT_EQ(w2.PartsDone, 1);
  EXPECT_EQ(w2.PartsTotal, 3);
  EXPECT_EQ(w2.Agent, "ann");
  ASSERT_TRUE(w2.ETA);
  EXPECT_EQ(w2.ETA->at, At(90));
  EXPECT_EQ(w2.ETA->line, "by 1pm");
  EXPECT_TRUE(lr.sessionRun("s4").value().Agent.empty());
  // The working run is made from the row each time it is asked for: the
  // row's copy a copy of the index shares answers alike.
  const leaseRuns copy = lr;
  EXPECT_EQ(copy.sessionRun("s2").value().Line, "building it");

  struct BranchCase {
    std::string branch;
    std::vector<std::string> runs;
  };
  // sessionRun finds nothing for s0, yet feat/y lists it: an ended run stays known by its branch,
  // and its end time goes with it.
  for (const auto& c : std::vector<BranchCase>{{"feat/x", {"s2"}}, {"feat/y", {"s0"}}}) {
    SCOPED_TRACE(c.branch);
    auto it = lr.byBranch->find(c.branch);
    ASSERT_NE(it, lr.byBranch->end());
    std::vector<std::string> ids;
    for (const auto& w : it->second) ids.push_back(w.ID);
    EXPECT_EQ(ids, c.runs);
  }
  EXPECT_EQ(lr.byBranch->size(), 2u);  // no MAIN, develop or unended feat/z
  EXPECT_EQ(lr.byBranch->at("feat/y")[0].EndedAt, At(30));

  ASSERT_TRUE(lr.children->contains("s4"));
  std::vector<std::string> kids;
  for (const auto& w : lr.children->at("s4")) kids.push_back(w.ID);
  // c-live started at 5 and c-ended at 1, so this list is not in start order.
  EXPECT_EQ(kids, (std::vector<std::string>{"c-live", "c-ended"}));
  const auto& live = lr.children->at("s4")[0];
  EXPECT_EQ(live.Session, "s4");
  EXPECT_EQ(live.Line, "child step");
  EXPECT_FALSE(live.EndedAt);
  const auto& ended = lr.children->at("s4")[1];
  EXPECT_EQ(ended.EndedAt, At(20));
  EXPECT_EQ(ended.PartsDone, 2);
  // leaseRunsOf only creates these two maps; entries come from later steps of a build.
  EXPECT_TRUE(lr.byTask->empty());
  EXPECT_TRUE(lr.helperHeld->empty());
}

// A null sessions topic makes leaseRunsOf drop even the index it was handed, so the lookups below
// meet null members and have to answer "nothing" without reading through them.
TEST(LeaseRunsOf, WithoutSessionsEveryLookupFindsNothing) {
  leaseRuns lr = leaseRunsOf(RunIndex::Of(std::vector<wire::Run>{Root("s", "a")}), nullptr,
                             engine::ownerClock{});
  EXPECT_FALSE(lr.bySession);
  EXPECT_FALSE(lr.runs);
  // A null from claimsOf alone cannot tell "no claims" from "claims not read"; unread() being true
  // here makes the difference.
  EXPECT_TRUE(lr.unread());
  EXPECT_EQ(lr.claimsOf("s"), nullptr);
  EXPECT_TRUE(IsZero(lr.nextClaim("s", At(0))));
  EXPECT_EQ(lr.sessionAgent("s"), "");
  EXPECT_FALSE(rowWorking("T-1", "ready", "s", {Try("T-1", 1, "s", "a", At(0))}, lr));
  EXPECT_FALSE(lr.keptProgress("T-1", {Try("T-1", 1, "s", "a", At(0), At(5))}));
  EXPECT_TRUE(lr.helperHolds().byRun.empty());
}

// The write goes through the copy and the check through the first value, so copies that cloned
// their maps would fail.
TEST(LeaseRunsOf, CopiesShareTheirMaps) {
  leaseRuns lr = Index({}, {Ses("s", "working")});
  leaseRuns copy = lr;
  (*copy.byTask)["T-1"] = kesh::work::WorkingRun{.Session = "s"};
  EXPECT_TRUE(lr.byTask->contains("T-1"));
}

// Compares by value, as every call of sessionRun makes a new working run. An ETA counts as equal
// when both sides have one or neither has; its contents are not compared.
bool sameWorking(const kesh::work::WorkingRun& a, const kesh::work::WorkingRun& b) {
  return std::tie(a.Session, a.ID, a.Agent, a.Line, a.PartsDone, a.PartsTotal, a.NeedsLook, a.Started, a.EndedAt,
                  a.Part) == std::tie(b.Session, b.ID, b.Agent, b.Line, b.PartsDone, b.PartsTotal, b.NeedsLook,
                                      b.Started, b.EndedAt, b.Part) &&
         a.ETA.has_value() == b.ETA.has_value();
}

// Equal sizes plus every fresh entry found in got prove that the two hold the same keys, so one
// direction of lookup is enough. A failed ASSERT leaves only this function, or only the lambda it
// stands in, so the caller has to ask HasFatalFailure.
void expectSameMaps(const leaseRuns& got, const leaseRuns& fresh) {
  ASSERT_TRUE(got.bySession && fresh.bySession && got.byBranch && fresh.byBranch);
  ASSERT_EQ(got.bySession->size(), fresh.bySession->size());
  fresh.bySession->ForEach([&](std::string_view id, const leaseSession&) {
    const std::optional<kesh::work::WorkingRun> w = got.sessionRun(id);
    ASSERT_TRUE(w) << id;
    EXPECT_TRUE(sameWorking(*w, fresh.sessionRun(id).value())) << id;
  });
  ASSERT_EQ(got.byBranch->size(), fresh.byBranch->size());
  for (const auto& [branch, list] : *fresh.byBranch) {
    auto it = got.byBranch->find(branch);
    ASSERT_NE(it, got.byBranch->end()) << branch;
    ASSERT_EQ(it->second.size(), list.size()) << branch;
    for (size_t i = 0; i < list.size(); i++) EXPECT_TRUE(sameWorking(it->second[i], list[i])) << branch;
  }
  // Compared by address: both must hold the very index they were given, not an equal one.
  EXPECT_EQ(got.runs, fresh.runs);
  ASSERT_TRUE(got.children && got.byTask && got.helperHeld && got.claims);
  EXPECT_EQ(got.children->size(), fresh.children->size());
  // Filled per build by the work topic: never shared with the last one.
  EXPECT_TRUE(got.byTask->empty() && got.helperHeld->empty() && !got.claims->bySession);
}

// Lease runs over what the last build read against fresh ones, over random
// moves of the sessions, the run rows, the setting and the clock across the
// offline marks. Every sessions topic and index is a new record, freed
// first so that its address may come back; now and then an equal copy.
TEST(LeaseRunsOver, KeptMapsEqualFreshOnesOverRandomMoves) {
  // The seed is fixed, the generator's output is set by the standard, and a plain modulus replaces
  // a distribution, whose results may differ between libraries. A failing step number therefore
  // stands for the same moves on every run.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> states = {"working", "idle", "waiting", "stalled", "ended", "capped"};
  wire::Sessions ses;
  std::vector<wire::Run> rows;
  for (int i = 0; i < 10; i++) {
    const std::string id = "s" + std::to_string(i);
    wire::Session s = Ses(id, states[size_t(pick(6))]);
    if (i % 2 == 0) s.status.evidence.pid_alive = std::nullopt;
    if (i % 4 == 0) s.status.evidence.rare.Edit().signal = "permission_prompt";
    // The last events are spread from At(0) to At(27), so the sessions do not all fall silent at
    // one instant and a clock move can change some of them and not others.
    s.status.evidence.last_event_at = At(i * 3);
    ses.sessions.push_back(s);
    rows.push_back(Root(id, "agent" + std::to_string(i % 3), i % 3 == 0 ? "feat/" + id : "",
                        i % 5 == 0 ? At(20) : Time{}));
  }
  rows.push_back(Child("c1", "s1", "builder", At(4)));
  // A copy of ses, not a view of it. The moves below edit ses and rows, and an edit reaches the
  // code under test only when the record or the index is made anew further down.
  auto shared = std::make_shared<const wire::Sessions>(ses);
  std::shared_ptr<const RunIndex> index = RunIndex::Of(rows);
  Duration off = std::chrono::minutes(10);
  Time now = At(30);
  LeaseRunsKept kept;
  // Owning the last map keeps its address taken, so an equal pointer on the next step proves
  // sharing and cannot be a new map in the same place.
  std::shared_ptr<leaseRuns::SessionsBy> last;
  int reused = 0;
  for (int step = 0; step < 3000; step++) {
    SCOPED_TRACE(step);
    wire::Session& s = ses.sessions[size_t(pick(10))];
    wire::Run& r = rows[size_t(pick(10))];
    // Move 11 changes nothing and move 10 only republishes equal sessions; the others change the
    // clock, the setting, a session or a row.
    const int move = pick(12);
    switch (move) {
      case 0: now += std::chrono::seconds(pick(300)); break;
      case 1: now -= std::chrono::seconds(pick(600)); break;
      // The zero clock is a case of its own, which LeaseRunsKept records in zero_now. From zero
      // this move goes back to between At(30) and At(89); otherwise it jumps a whole offline span
      // or, one time in four, to zero.
      case 2: now = IsZero(now) ? At(30 + pick(60)) : (pick(4) == 0 ? Time{} : now + off); break;
      // One draw in three sets a zero span, the others 5 to 14 minutes.
      case 3: off = pick(3) == 0 ? Duration{0} : std::chrono::minutes(5 + pick(10)); break;
      case 4: s.status.state = states[size_t(pick(6))]; break;
      // The event is up to 1,199 s old, while a span that is not zero lies between 300 and 840 s,
      // so the age can fall on either side of it.
      case 5: s.status.evidence.last_event_at = now - std::chrono::seconds(pick(1200)); break;
      case 6: s.status.evidence.pid_alive = pick(2) == 0 ? std::optional<bool>{} : std::optional<bool>{true}; break;
      // An ended session is always reopened and an open one ended one time in three, which keeps
      // enough sessions open to compare.
      case 7: s.ended_at = IsZero(s.ended_at) && pick(3) == 0 ? now : Time{}; break;
      // All runs moved here share feat/q, so the branch lists grow past one entry and their order
      // is compared too.
      case 8: r.observed = pick(2) == 0 ? std::nullopt : std::optional<wire::Observed>{wire::Observed{.branch = "feat/q"}}; break;
      case 9: r.ended_at = IsZero(r.ended_at) ? now : Time{}; break;
      case 10: break;  // an equal copy of the sessions
      default: break;
    }
    if ((move >= 4 && move <= 7) || move == 10) {
      // kept has only a weak hold on the topic, so this reset destroys it. Should the next record
      // land at the same address, a check by raw pointer alone would take changed sessions for the
      // old ones and share stale maps.
      shared.reset();
      // Apart from its count block, which a weak pointer keeps: the freed
      // record's address may then come back.
      shared = std::shared_ptr<const wire::Sessions>(new wire::Sessions(ses));
    }
    if (move == 8 || move == 9) {
      // The session maps in last and kept can point into the rows freed here. The loop compares
      // last by address and does not read through it.
      index.reset();
      index = RunIndex::Of(rows);
    }
    const engine::ownerClock clock{now, off};
    leaseRuns got = leaseRunsOver(index, shared, clock, kept);
    if (got.bySession == last) reused++;
    last = got.bySession;
    // Made from the same three inputs in the same step, so a difference can only come from what
    // was kept.
    const leaseRuns fresh = leaseRunsOf(index, shared.get(), clock);
    expectSameMaps(got, fresh);
    // Without this the loop would go on after a fatal mismatch and bury the first bad step under
    // later ones.
    if (HasFatalFailure()) return;
  }
  // The sharing was tried, not only the fresh path.
  EXPECT_GT(reused, 200);
}

TEST(LeaseRunsOver, WithoutSessionsItIsTheEmptyValue) {
  LeaseRunsKept kept;
  auto shared = std::make_shared<const wire::Sessions>();
  std::shared_ptr<const RunIndex> index = RunIndex::Of(std::vector<wire::Run>{Root("s1", "ann")});
  const engine::ownerClock clock{At(60)};
  // This call fills kept, so the next one shows that a null sessions topic is not answered from
  // maps kept earlier.
  ASSERT_TRUE(leaseRunsOver(index, shared, clock, kept).bySession);
  const leaseRuns none = leaseRunsOver(index, nullptr, clock, kept);
  EXPECT_FALSE(none.bySession);
  EXPECT_FALSE(none.runs);
}

// The name is trimmed and its case ignored before it is compared, and it has to match as a whole:
// "main2" remains a branch.
TEST(BranchName, DefaultNamesCountAsNone) {
  for (const auto& [in, want] :
       std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                        {"MAIN", ""},
                                                        {" develop ", ""},
                                                        {"Head", ""},
                                                        {"trunk", ""},
                                                        {"master", ""},
                                                        {"feat/x ", "feat/x"},
                                                        {"main2", "main2"}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(branchName(in), want);
  }
}

TEST(RunLine, PartsOnlyForALiveReadableUnfinishedPlan) {
  wire::Run r = Root("s", "a");
  r.step = " step ";
  r.plan = plan(1, 4);
  EXPECT_EQ(runLine(r).partsTotal, 4);
  // Each copy below spoils one condition only, so a count of 1 of 4 that survived would point at
  // the check that let it through.
  EXPECT_EQ(runLine(r).line, "step");
  wire::Run fin = r;
  fin.plan.Edit().final = true;
  wire::Run why = r;
  why.plan.Edit().why = "no plan declared";
  wire::Run ended = r;
  ended.live = false;
  for (const auto* c : {&fin, &why, &ended}) {
    EXPECT_EQ(runLine(*c).partsDone, 0);
    EXPECT_EQ(runLine(*c).partsTotal, 0);
  }
}

TEST(BranchCommits, TheLaterReadObservationWinsPerBranch) {
  auto on = [](std::string id, std::string branch, int readMin) {
    wire::Run r = Root(std::move(id), "a", std::move(branch));
    r.observed.Edit().read_at = At(readMin);
    return r;
  };
  std::map<std::string, std::vector<observed::CommitParts>, std::less<>> states = {
      {"a", {{.SHA = "a1"}}},
      {"b", {{.SHA = "b1"}}},
      {"c", {{.SHA = "c1"}}},
      {"d", {{.SHA = "d1"}}},
      {"m", {{.SHA = "m1"}}}};
  // Hands out pointers into states, which therefore has to outlive the calls; an unknown id gives
  // null, which is how the run "none" drops out.
  RunPlanState state = [&](std::string_view id) -> const std::vector<observed::CommitParts>* {
    auto it = states.find(id);
    return it == states.end() ? nullptr : &it->second;
  };
  // x: b read later replaces a; y: d read at the same time as c leaves c;
  // none: no plan state; main is not indexed.
  std::vector<wire::Run> tree = {on("a", "x", 1), on("b", " x", 2),   on("c", "y", 3),
                                 on("d", "y", 3), on("none", "z", 9), on("m", "main", 9)};
  auto got = branchCommitsLocked(tree, state);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("x")[0].SHA, "b1");
  EXPECT_EQ(got->at("y")[0].SHA, "c1");
  // An empty std::function throws when called, so it has to be tested for first; the answer is
  // then null and not an empty map.
  EXPECT_FALSE(branchCommitsLocked(tree, nullptr));
}

TEST(Claims, BuiltFromRowsAndReplacedByTheStore) {
  kesh::work::TaskRow t1{.ID = "T-1"};
  // The first attempt has no task id, yet A's claim of it reads T-1: the row's own id stands in.
  // The last two lack a session and a start, and so make no claim.
  t1.Attempts = {Try("", 1, "A", "a", At(10), At(20)), Try("T-1", 2, "B", "b", At(5), Time{}),
                 Try("T-1", 3, "", "c", At(1)), Try("T-1", 4, "C", "c", Time{})};
  kesh::work::TaskRow t2{.ID = "T-2"};
  t2.Attempts = {Try("T-2", 1, "B", "b", At(5)), Try("T-2", 2, "A", "a", At(0), At(8))};
  std::vector<const kesh::work::TaskRow*> rows = {&t1, &t2};
  const StoreClaims store = {{"A", {{.Task = "T-9", .Start = At(3)}}}};

  struct Case {
    std::string name;
    bool unread;
    std::vector<std::string> aTasks;
  };
  // By rows A claimed T-1 from 10 and T-2 from 0, which start order turns into T-2, T-1. The
  // store's list replaces that as a whole, leaving T-9 alone, but is ignored when the read is
  // flagged as unread.
  for (const auto& c :
       std::vector<Case>{{"store replaces A only", false, {"T-9"}},
                         {"unread keeps every row-built list", true, {"T-2", "T-1"}}}) {
    SCOPED_TRACE(c.name);
    claimRead cr;
    cr.fill(rows, store, c.unread);
    ASSERT_TRUE(cr.bySession);
    std::vector<std::string> a;
    for (const auto& cl : cr.bySession->at("A")) a.push_back(cl.Task);
    EXPECT_EQ(a, c.aTasks);
    // B keeps its row-built claims, in start order with rows' order on ties;
    // the zero end is open; no claim without a session or a start.
    const auto& b = cr.bySession->at("B");
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].Task, "T-1");
    EXPECT_EQ(b[1].Task, "T-2");
    EXPECT_FALSE(b[0].End);
    EXPECT_FALSE(cr.bySession->contains("C"));
    EXPECT_FALSE(cr.bySession->contains(""));
    leaseRuns lr = Index({}, {});
    *lr.claims = cr;
    EXPECT_EQ(lr.unread(), c.unread);
  }
}

TEST(Claims, HeldNextAndClaimedAt) {
  const kesh::work::SessionClaim ended{.Task = "T-1", .Start = At(0), .End = At(10)};
  const kesh::work::SessionClaim starts{.Task = "T-1", .Start = At(10)};
  const kesh::work::SessionClaim zeroEnd{.Task = "T-1", .Start = At(0), .End = Time{}};
  struct Case {
    std::string name;
    kesh::work::SessionClaim c;
    Time lo, hi;
    bool want;
  };
  // A claim includes its start and excludes its end. At instant 10 the claim that ran from 0 to 10
  // is over and the one that starts at 10 holds, so back-to-back claims do not both cover the
  // moment between them.
  for (const auto& c : std::vector<Case>{
           {"instant: ended exactly at it", ended, At(10), At(10), false},
           {"instant: started exactly at it", starts, At(10), At(10), true},
           {"instant: inside", ended, At(5), At(5), true},
           {"span: ended exactly at lo", ended, At(10), At(20), false},
           {"span: started exactly at hi", starts, At(0), At(10), false},
           {"span: overlaps", ended, At(9), At(20), true},
           {"zero end is open", zeroEnd, At(50), At(50), true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimHeld(c.c, c.lo, c.hi), c.want);
  }

  leaseRuns lr = Index({}, {},
                       {Try("T-1", 1, "s", "a", At(0), At(10)),
                        Try("T-2", 1, "s", "a", At(10), At(20)), Try("T-1", 2, "s", "a", At(30))});
  // The claim that starts exactly at 10 does not count as next, so the answer skips to 30; asked
  // from 9, it is 10.
  EXPECT_EQ(lr.nextClaim("s", At(10)), At(30));
  EXPECT_EQ(lr.nextClaim("s", At(9)), At(10));
  EXPECT_TRUE(IsZero(lr.nextClaim("s", At(30))));
  // T-1 was claimed at 0 and again at 30; the later start counts.
  EXPECT_EQ(lr.claimedAt("s", "T-1"), At(30));
  EXPECT_TRUE(IsZero(lr.claimedAt("s", "T-3")));
  EXPECT_TRUE(lr.heldOther("s", "T-1", At(15)));
  EXPECT_FALSE(lr.heldOther("s", "T-1", At(20)));
  EXPECT_TRUE(lr.heldOtherDuring("s", "T-1", At(0), At(11)));
  // Both claims of T-1 only touch the span from 10 to 30: the first ends at 10 and the second
  // starts at 30.
  EXPECT_FALSE(lr.heldOtherDuring("s", "T-2", At(10), At(30)));
}

TEST(Claims, HelperTasksBlockersAndPlans) {
  auto step = [](std::string id, std::string key, std::string task,
                 std::vector<std::string> after) {
    kesh::work::StepView v;
    v.ID = std::move(id);
    v.Step.Key = std::move(key);
    v.Step.TaskID = std::move(task);
    v.Step.After = std::move(after);
    return v;
  };
  kesh::work::WorkTopic t;
  kesh::work::PlanView p;
  p.Plan.ID = "P-1";
  // The steps after which T-2 comes are named by key: "a" leads to T-1, and "nokey" belongs to no
  // step and is dropped. Step st-c has no task, so it adds nothing to the maps.
  p.Steps = {step("st-a", "a", "T-1", {}), step("st-b", "b", "T-2", {"a", "a", "nokey"}),
             step("st-c", "c", "", {"a"})};
  kesh::work::StepView removed = step("st-r", "r", "T-5", {});
  removed.Step.RemovedAt = At(0);
  p.Steps.push_back(removed);
  t.Plans = {p};
  kesh::work::AgentWork ag;
  kesh::work::TaskRow row{.ID = "T-3"};
  // Open blockers mix step ids with task ids: st-a becomes its task T-1, while T-7 is taken as it
  // stands.
  row.OpenBlockers = {"st-a", "T-7", "T-7"};
  ag.Tasks = {row};
  t.Agents = {ag};

  claimRead none;
  // Without HelperTasks the helper and blocker maps stay unset, not empty, while the plan map is
  // filled all the same. T-5 is missing from it because its step was removed.
  none.fillHelpers(t);
  EXPECT_FALSE(none.blockers);
  EXPECT_FALSE(none.helperTask);
  ASSERT_TRUE(none.taskPlan);
  EXPECT_EQ(*none.taskPlan,
            (std::map<std::string, std::string, std::less<>>{{"T-1", "P-1"}, {"T-2", "P-1"}}));

  t.HelperTasks = std::map<std::string, std::string>{{"codex-child:th1", "T-1"}, {"th2", "T-2"}};
  claimRead cr;
  cr.fillHelpers(t);
  ASSERT_TRUE(cr.helperTask);
  EXPECT_EQ(*cr.helperTask,
            (std::map<std::string, std::string, std::less<>>{{"th1", "T-1"}, {"th2", "T-2"}}));
  ASSERT_TRUE(cr.blockers);
  // Repeats are kept in a list made from a step's After, but dropped in one made from a row's open
  // blockers.
  EXPECT_EQ(cr.blockers->at("T-2"), (std::vector<std::string>{"T-1", "T-1"}));
  EXPECT_EQ(cr.blockers->at("T-3"), (std::vector<std::string>{"T-1", "T-7"}));
}

// The index finds every row by its id in any order of the rows, the first
// of two rows of one id, and nothing for an id no row has.
TEST(RunIndex, FindsEachRowByIdAndTheFirstOfEqualIds) {
  // The rows are out of order and hold s1 twice, so sorting them by id must keep equal ids in row
  // order for "ann" to win over "dup".
  std::vector<wire::Run> rows = {Root("s3", "bob"), Root("s1", "ann"), Root("s10", "cy"), Root("s1", "dup"),
                                 Root("", "none"), Root("s2", "dee")};
  std::shared_ptr<const RunIndex> index = RunIndex::Of(rows);
  struct Case {
    const char* id;
    const char* agent;  // empty: not found
  } cases[] = {{"s1", "ann"}, {"s2", "dee"}, {"s3", "bob"}, {"s10", "cy"}, {"", "none"},
               {"s", ""},     {"s0", ""},    {"s4", ""},    {"s1 ", ""}};
  // The misses aim at the gaps of the sorted ids: "s0" falls before s1, "s1 " between s1 and s10,
  // and "s4" past the end. The id is matched exactly, without trimming, and the empty id finds its
  // row like another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const wire::Run* r = index->find(c.id);
    if (*c.agent == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->agent, c.agent);
    }
  }
  EXPECT_EQ(RunIndex::Of(std::vector<wire::Run>{})->find("s1"), nullptr);
}

TEST(LeaseSessions, FindsEachIdAndTheLastPutOfEqualIds) {
  // Rows whose address shows which Put was kept.
  std::vector<wire::Run> runs(6);
  // Runs 0 to 4 are put in; number 5 only marks, in the cases below, an entry that holds a null
  // run.
  leaseSessions m;
  m.Put("s3", {.run = &runs[0]});
  m.Put("s1", {.run = &runs[1]});
  m.Put("s10", {.run = &runs[2], .needsLook = true});
  m.Put("s1", {.run = &runs[3], .needsLook = true});
  m.Put("", {.run = &runs[4]});
  m.Put("s2", {.run = nullptr});
  m.Seal();
  // Six Puts leave five entries, as the two of s1 become one; the later, with run 3 and needsLook,
  // is kept.
  EXPECT_EQ(m.size(), 5u);
  struct Case {
    const char* id;
    int run;  // -1: not found; 5: found with no run
    bool needsLook;
  } cases[] = {{"s1", 3, true}, {"s3", 0, false}, {"s10", 2, true}, {"", 4, false}, {"s2", 5, false},
               {"s", -1, false}, {"s0", -1, false}, {"s4", -1, false}, {"s1 ", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Two kinds of null have to be told apart: no entry for the id, and an entry whose run is
    // null, as for s2.
    const leaseSession* held = m.Find(c.id);
    if (c.run < 0) {
      EXPECT_EQ(held, nullptr);
      EXPECT_FALSE(m.contains(c.id));
      continue;
    }
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->run, c.run == 5 ? nullptr : &runs[static_cast<size_t>(c.run)]);
    EXPECT_EQ(held->needsLook, c.needsLook);
  }
  std::vector<std::string> order;
  m.ForEach([&](std::string_view id, const leaseSession&) { order.emplace_back(id); });
  // Ids are ordered as text and not by number, so s10 comes before s2.
  EXPECT_EQ(order, (std::vector<std::string>{"", "s1", "s10", "s2", "s3"}));
  leaseSessions none;
  none.Seal();
  EXPECT_EQ(none.Find("s1"), nullptr);
}

}  // namespace
}  // namespace kesh::topics::work
