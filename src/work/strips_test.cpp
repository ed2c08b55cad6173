/*
 * Checks the comic-strip side of the store: its two settings and its catch-up queue, which live as
 * text in the meta table, and the milestones that plans have reached. Settings and queue are
 * tested both through the strips capability and by reading or spoiling the meta rows directly. For
 * milestones a test sets the fixture's time, plants plans, steps and events, and arms the plan so
 * that milestones get reached at that time. The journal's last number is compared before and after
 * a call to tell a real write from a call that changed nothing.
 */
#include "work/plans/strips.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/plans/plan_arm.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::work {
namespace {

Time StripAt(int hour) { return testdata::PlanStart() + hour * kHour; }

class StripsTest : public testdata::PlanFixture {
 public:
  // Writes past the checks of SetStripSettings and AddCatchUps, which is how the tests get values
  // into the table that those would not store.
  void Meta(const std::string& key, const std::string& value) {
    auto r = db().Run(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        value);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::string MetaOf(const std::string& key) {
    auto st = db().Prepare("SELECT value FROM meta WHERE key = ?");
    EXPECT_TRUE(st);
    st->Bind(1, key);
    auto row = st->Step();
    // The marker keeps a missing row apart from a row holding an empty value. Parameters are bound
    // from 1, while columns are read from 0.
    return row && *row ? st->Text(0) : "<none>";
  }
  // Tests use only the difference between two readings: no change means nothing was journalled. A
  // failed read gives -1 and also fails the test.
  int64_t Journal() {
    lease.reset();
    auto seq = store->core().LastJournalSeq(Context::Background());
    EXPECT_TRUE(seq) << seq.error().text();
    return seq ? *seq : -1;
  }
  ::kesh::work::StripSettings Settings() {
    lease.reset();
    auto s = store->Capabilities().strips->StripSettings(Context::Background());
    EXPECT_TRUE(s);
    return s ? *s : ::kesh::work::StripSettings{};
  }
  std::vector<CatchUp> Queue() {
    lease.reset();
    auto q = store->Capabilities().strips->CatchUps(Context::Background());
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<CatchUp>{};
  }
  // Returns what the call says it added, not the whole queue; Queue gives that.
  std::vector<CatchUp> Add(const std::vector<CatchUp>& entries) {
    lease.reset();
    auto a = store->Capabilities().strips->AddCatchUps(Context::Background(), entries);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : std::vector<CatchUp>{};
  }
  // Milestones are reached at the fixture's current `now`, so a test sets `now` before calling
  // this and before FreedByRemoval.
  void Reach(const std::string& plan) {
    auto moved = armReady(store->core(), db(), plan, "ses_m", now);
    ASSERT_TRUE(moved) << moved.error().text();
  }
  // A plan in motion whose task step "build" (task `task`) was removed,
  // freeing the milestone "m1" after it, which is then reached.
  void FreedByRemoval(const std::string& plan, const std::string& task, const std::string& removal) {
    Plan(plan, "in_motion", StripAt(0));
    Step(plan, "build", "task", 1, "task_id = '" + task + "', removed_at = '" + stamp(StripAt(0)) + "'");
    Step(plan, "m1", "milestone", 2);
    Edge(plan, "m1", "build");
    PlanEvent(plan, "step_removed", removal);
    // Arming comes last, because the milestone can be reached only once its steps, the edge and
    // the removal are in place.
    Reach(plan);
  }
};

// Both are plain entries, but for different plans, so neither takes the other's place in the
// queue.
const CatchUp kCatchA{"P-1", "a", false};
const CatchUp kCatchB{"P-2", "b", false};

TEST_F(StripsTest, SettingsReadAsTheDefaultUnlessTheyReadWell) {
  // Each setting falls back on its own. With "0" and "six" the switch is read as off while the cap
  // becomes 6; with "off" and "0" neither reads, so both take their defaults. Spaces are trimmed,
  // so " 12 " gives 12, and 51 is one over the top of the range.
  struct Case {
    std::string on, cap;
    bool wantOn;
    int wantCap;
  } cases[] = {
      {"off", "0", true, 6},       {"yes", "51", true, 6},  {"0", "six", false, 6},
      {"F", " 12 ", false, 12},    {" false ", "50", false, 50}, {"True", "1", true, 1},
      {"", "", true, 6},
  };
  // No row has been written yet, so this is the default for missing settings.
  EXPECT_EQ(Settings(), (::kesh::work::StripSettings{true, 6}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on + "|" + c.cap);
    Meta("strips_on", c.on);
    Meta("strips_cap", c.cap);
    EXPECT_EQ(Settings(), (::kesh::work::StripSettings{c.wantOn, c.wantCap}));
  }
}

TEST_F(StripsTest, ChangingTheSettingsRefusesABadCapBeforeAnyWrite) {
  // Not the default of 6, so a kept cap can be told from one that fell back.
  Meta("strips_cap", "9");
  // The nearest values outside 1 to 50 on either side.
  for (int cap : {0, 51}) {
    SCOPED_TRACE(cap);
    const int64_t before = Journal();
    StripSettingsSet set;
    // A valid change to the switch travels with the bad cap, to show that the request is refused
    // as a whole: strips_on does not even get a row.
    set.On = false;
    set.Cap = cap;
    auto r = store->Capabilities().strips->SetStripSettings(Context::Background(), set);
    ASSERT_FALSE(r);
    ASSERT_NE(AsRefusal(r.error()), nullptr);
    EXPECT_EQ(r.error().text(), "The cap of comic strips per plan is a number from 1 to 50; " +
                                    std::to_string(cap) + " is not. Nothing was changed.");
    EXPECT_EQ(Journal(), before);
    EXPECT_EQ(MetaOf("strips_on"), "<none>");
    EXPECT_EQ(MetaOf("strips_cap"), "9");
  }

  // The switch alone keeps the stored cap, and both come back.
  const int64_t before = Journal();
  auto off = store->Capabilities().strips->SetStripSettings(Context::Background(), StripSettingsSet{false, std::nullopt});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(*off, (::kesh::work::StripSettings{false, 9}));
  EXPECT_EQ(MetaOf("strips_on"), "false");
  EXPECT_EQ(Journal(), before + 1);

  lease.reset();
  // Now the cap alone is given and the switch stays off. 50 is the highest cap allowed.
  auto cap = store->Capabilities().strips->SetStripSettings(Context::Background(), StripSettingsSet{std::nullopt, 50});
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ(*cap, (::kesh::work::StripSettings{false, 50}));
  EXPECT_EQ(MetaOf("strips_cap"), "50");
  EXPECT_EQ(Settings(), (::kesh::work::StripSettings{false, 50}));
}

TEST_F(StripsTest, AddingReplacesAPlansPlainEntryInPlaceAndSkipsWhatIsQueued) {
  EXPECT_EQ(Add({kCatchA, kCatchB}), (std::vector<CatchUp>{kCatchA, kCatchB}));
  // The backfill flag is written only when it is set, so plain entries carry just plan and step.
  EXPECT_EQ(MetaOf("strips_catch_up"), R"([{"plan":"P-1","step":"a"},{"plan":"P-2","step":"b"}])");

  const CatchUp later{"P-1", "c", false};
  EXPECT_EQ(Add({later}), (std::vector<CatchUp>{later}));
  // The new step stands where P-1's old one stood, ahead of P-2, so a plan keeps its turn when a
  // later milestone is queued.
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{later, kCatchB}));

  // The very same entry again: nothing added, nothing written.
  const int64_t before = Journal();
  EXPECT_TRUE(Add({later}).empty());
  EXPECT_EQ(Journal(), before);

  // A backfill entry for the same milestone is an entry of its own.
  const CatchUp back{"P-1", "c", true};
  EXPECT_EQ(Add({back}), (std::vector<CatchUp>{back}));
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{later, kCatchB, back}));
  EXPECT_EQ(MetaOf("strips_catch_up"),
            R"([{"plan":"P-1","step":"c"},{"plan":"P-2","step":"b"},{"plan":"P-1","step":"c","backfill":true}])");
}

TEST_F(StripsTest, OneRequestAddsEachEntryOnce) {
  const CatchUp p3{"P-3", "x", false};
  const CatchUp p3later{"P-3", "y", false};
  const CatchUp p4{"P-4", "z", false};
  // Within one request the first plain entry of a plan wins: "x" stays and "y" is dropped. In a
  // separate call "y" would have replaced "x", as the test above shows.
  EXPECT_EQ(Add({p4, p4, p3, p3later}), (std::vector<CatchUp>{p4, p3}));
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{p4, p3}));
  const CatchUp b1{"P-5", "one", true};
  const CatchUp b2{"P-5", "two", true};
  // Backfill entries are told apart by step as well, so two for one plan both stay and only the
  // exact repeat is dropped.
  EXPECT_EQ(Add({b1, b2, b1}), (std::vector<CatchUp>{b1, b2}));
}

TEST_F(StripsTest, TakingAndPuttingBack) {
  ASSERT_EQ(Add({kCatchA, kCatchB}).size(), 2u);
  int64_t before = Journal();
  // Taking an entry that is not queued and putting back one that still is both succeed, and
  // neither writes anything.
  ASSERT_TRUE(store->Capabilities().strips->TakeCatchUp(Context::Background(), CatchUp{"P-9", "a", false}));
  ASSERT_TRUE(store->Capabilities().strips->PutBackCatchUp(Context::Background(), kCatchB));
  EXPECT_EQ(Journal(), before);
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{kCatchA, kCatchB}));

  ASSERT_TRUE(store->Capabilities().strips->TakeCatchUp(Context::Background(), kCatchB));
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{kCatchA}));
  ASSERT_TRUE(store->Capabilities().strips->PutBackCatchUp(Context::Background(), kCatchB));
  // A returned entry goes to the front of the queue, not to its old place behind P-1.
  EXPECT_EQ(Queue(), (std::vector<CatchUp>{kCatchB, kCatchA}));
  // One journal entry for the take and one for the return.
  EXPECT_EQ(Journal(), before + 2);

  ASSERT_TRUE(store->Capabilities().strips->TakeCatchUp(Context::Background(), kCatchB));
  ASSERT_TRUE(store->Capabilities().strips->TakeCatchUp(Context::Background(), kCatchA));
  EXPECT_TRUE(Queue().empty());
  // Taking the last entry leaves an empty list in the row and does not delete the row.
  EXPECT_EQ(MetaOf("strips_catch_up"), "[]");
}

TEST_F(StripsTest, AQueueThatIsNotAListReadsAsEmptyAndTheNextAddReplacesIt) {
  // Three ways to fail: text that is not JSON, an object where a list belongs, and a list whose
  // plan is a number.
  for (const char* bad : {"{", R"({"plan":"P-1"})", R"([{"plan":7}])"}) {
    SCOPED_TRACE(bad);
    Meta("strips_catch_up", bad);
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(Add({kCatchA}), (std::vector<CatchUp>{kCatchA}));
    EXPECT_EQ(MetaOf("strips_catch_up"), R"([{"plan":"P-1","step":"a"}])");
  }
}

TEST_F(StripsTest, TwoProcessesAddingAtOnceBothLand) {
  lease.reset();
  const std::string path = dir.Sub("work.db");
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int i) {
    // Each child opens the file itself, since an SQLite connection must not be carried across a
    // fork. The exit codes tell a failed open, 3, from a failed add, 2.
    auto s = SQLite::Open(path);
    if (!s) return 3;
    for (int k = 0; k < 10; ++k) {
      // The plans are P-1 to P-10 in one child and P-101 to P-110 in the other. With no plan in
      // common, no entry may replace another.
      CatchUp c{"P-" + std::to_string(1 + i * 100 + k), "m", false};
      auto a = (*s)->Capabilities().strips->AddCatchUps(Context::Background(), {c});
      if (!a || a->size() != 1) return 2;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  // An add reads the list, changes it and writes it back. If two of them overlapped, one child's
  // entry would be lost and the count would fall below 20.
  EXPECT_EQ(Queue().size(), 20u);
}

TEST_F(StripsTest, LatestReachedDrawsWhatAFailingRemovalFreedAndNotWhatAFailedTaskFreed) {
  // Both tasks are failed by the time the plans are read, so the state alone cannot tell the two
  // removals apart. The "failed" flag in the removal event does: P-2 has it and is drawn, P-1
  // lacks it and is reported as failed.
  Task("T-1", "failed");
  Task("T-2", "failed");
  // T-1 had failed before its step was removed.
  now = StripAt(1);
  FreedByRemoval("P-1", "T-1", R"({"step":"build","now_ready":["P-1/m1"]})");
  // The removal failed T-2 itself.
  now = StripAt(2);
  FreedByRemoval("P-2", "T-2", R"({"step":"build","now_ready":["P-2/m1"],"failed":true})");
  // The removed step's task is gone.
  now = StripAt(3);
  FreedByRemoval("P-3", "T-404", R"({"step":"build","now_ready":["P-3/m1"]})");
  // Two milestones reached at once: the first in the view's order is the latest.
  now = StripAt(4);
  Plan("P-10", "in_motion", StripAt(0));
  Step("P-10", "early", "milestone", 1);
  Step("P-10", "late", "milestone", 2);
  // One arming reaches both milestones at hour 4, which makes the tie.
  Reach("P-10");
  // Not in motion, or with no milestone reached.
  Plan("P-4", "draft");
  Step("P-4", "m", "milestone", 1);
  Plan("P-5", "in_motion", StripAt(0));
  Step("P-5", "t", "task", 1);
  // A view that does not read: its gate's question has no readable time.
  Plan("P-6", "in_motion", StripAt(0));
  Step("P-6", "g", "gate", 1);
  Question("P-6", "g");
  // The question is planted with a good time and spoiled afterwards. One unreadable plan must be
  // listed by itself and not fail the whole read.
  Run("UPDATE human_requests SET asked_at = 'garbage' WHERE step_plan = 'P-6'");

  lease.reset();
  auto got = store->Capabilities().strips->LatestReached(Context::Background());
  ASSERT_TRUE(got) << got.error().text();
  // P-10 comes after P-3, as it does by time reached and by plan number; plain text order would
  // put it first.
  EXPECT_EQ(got->CatchUps, (std::vector<CatchUp>{{"P-2", "m1", false}, {"P-3", "m1", false}, {"P-10", "early", false}}));
  EXPECT_EQ(got->Failed, (std::vector<std::string>{"P-1"}));
  EXPECT_EQ(got->Unreadable, (std::vector<std::string>{"P-6"}));

  // An empty plan id asks about every plan. Here each reached milestone is listed, not just the
  // latest, and the entries are marked as backfill.
  auto all = store->Capabilities().strips->ReachedMilestones(Context::Background(), "");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->CatchUps, (std::vector<CatchUp>{{"P-2", "m1", true},
                                                 {"P-3", "m1", true},
                                                 {"P-10", "early", true},
                                                 {"P-10", "late", true}}));
  // Failed ones are named by plan and step here, because one plan can have several; LatestReached
  // names only the plan.
  EXPECT_EQ(all->Failed, (std::vector<std::string>{"P-1/m1"}));
  EXPECT_EQ(all->Unreadable, (std::vector<std::string>{"P-6"}));

  auto one = store->Capabilities().strips->ReachedMilestones(Context::Background(), "P-10");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->CatchUps.size(), 2u);

  auto view = store->Capabilities().plans->GetPlan(Context::Background(), "P-1");
  ASSERT_TRUE(view) << view.error().text();
  auto failed = store->Capabilities().strips->MilestoneAfterFailedStep(Context::Background(), "m1", *view);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_TRUE(*failed);
  // This function does not weigh failure: it still returns P-1's milestone, and leaving such a
  // plan out is a separate question, put just above.
  auto latest = LatestReachedMilestone(*view);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Step.Key, "m1");
}

TEST_F(StripsTest, ReachedMilestonesOfADraftOrStoppedPlanIsEmpty) {
  Plan("P-1", "draft");
  // The milestone has both a reached time and a reached event, so only the state of the plan can
  // explain the empty result.
  Step("P-1", "m", "milestone", 1, "reached_at = '" + stamp(StripAt(1)) + "'");
  PlanEvent("P-1", "reached", R"({"step":"m"})");
  Plan("P-2", "stopped", StripAt(0), StripAt(2));
  Step("P-2", "m", "milestone", 1, "reached_at = '" + stamp(StripAt(1)) + "'");
  PlanEvent("P-2", "reached", R"({"step":"m"})");
  lease.reset();
  for (const char* id : {"P-1", "P-2"}) {
    SCOPED_TRACE(id);
    auto r = store->Capabilities().strips->ReachedMilestones(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->CatchUps.empty());
    EXPECT_TRUE(r->Failed.empty());
    EXPECT_TRUE(r->Unreadable.empty());
  }
  // An unknown plan is an error, unlike a known plan with nothing to report.
  auto missing = store->Capabilities().strips->ReachedMilestones(Context::Background(), "P-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "there is no plan P-9.");
}

TEST_F(StripsTest, ReachedSinceReadsForwardFromTheWatermark) {
  Plan("P-1", "in_motion", StripAt(0));
  PlanEvent("P-1", "asked", R"({"step":"g"})");
  // The "asked" event takes id 1, so these take 2 to 121, for steps m0 to m119; the broken one
  // below takes 122.
  for (int i = 0; i < 120; ++i) PlanEvent("P-1", "reached", R"({"step":"m)" + std::to_string(i) + "\"}", StripAt(1));
  PlanEvent("P-1", "reached", "not json", StripAt(2));
  Run("UPDATE plan_events SET at = 'garbage' WHERE id = (SELECT MAX(id) FROM plan_events)");
  lease.reset();

  auto newest = store->Capabilities().strips->NewestPlanEventID(Context::Background());
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_EQ(*newest, 122);
  // A limit of 0 gives a page of 100. The page starts at id 2, since event 1 is of another kind.
  auto page = store->Capabilities().strips->ReachedSince(Context::Background(), 0, 0);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 100u);
  EXPECT_EQ((*page)[0], (ReachedEvent{2, "P-1", "m0", StripAt(1), false}));
  // The watermark itself is excluded: after 120 come 121 and 122 only.
  auto two = store->Capabilities().strips->ReachedSince(Context::Background(), 120, 16);
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Step, "m119");
  // An event whose payload and time do not read is still returned, with an empty step and a zero
  // time, so a reader can move its watermark past it.
  EXPECT_EQ((*two)[1], (ReachedEvent{122, "P-1", "", Time{}, false}));
  auto after = store->Capabilities().strips->ReachedSince(Context::Background(), *newest, 10);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(StripsTest, MissingTablesReadAsEmptyAndAsTheDefaults) {
  // With the plan tables and meta gone, every read below must succeed with its empty or default
  // value and not pass on the database's complaint.
  Run("DROP TABLE plan_events");
  Run("DROP TABLE plan_edges");
  Run("DROP TABLE plan_steps");
  Run("DROP TABLE plans");
  Run("DROP TABLE meta");
  lease.reset();
  const Context& ctx = Context::Background();
  auto newest = store->Capabilities().strips->NewestPlanEventID(ctx);
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_EQ(*newest, 0);
  auto since = store->Capabilities().strips->ReachedSince(ctx, 0, 10);
  ASSERT_TRUE(since) << since.error().text();
  EXPECT_TRUE(since->empty());
  auto latest = store->Capabilities().strips->LatestReached(ctx);
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_TRUE(latest->CatchUps.empty() && latest->Failed.empty() && latest->Unreadable.empty());
  auto all = store->Capabilities().strips->ReachedMilestones(ctx, "");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_TRUE(all->CatchUps.empty());
  EXPECT_EQ(Settings(), (::kesh::work::StripSettings{true, 6}));
  EXPECT_TRUE(Queue().empty());
}

TEST(StripsPieces, SameEntriesAndTheLatestMilestone) {
  // Plain entries are the same when the plan matches, whatever the step. Backfill entries must
  // match in step too, and a plain entry never equals a backfill one.
  EXPECT_TRUE(same({"P-1", "a", false}, {"P-1", "b", false}));
  EXPECT_FALSE(same({"P-1", "a", true}, {"P-1", "b", true}));
  EXPECT_TRUE(same({"P-1", "a", true}, {"P-1", "a", true}));
  EXPECT_FALSE(same({"P-1", "a", true}, {"P-1", "a", false}));
  EXPECT_FALSE(same({"P-1", "a", false}, {"P-2", "a", false}));

  auto milestone = [](const std::string& key, bool ended, std::optional<Time> at, bool removed = false) {
    StepView v;
    v.Step.Key = key;
    v.Step.Kind = "milestone";
    if (removed) v.Step.RemovedAt = StripAt(0);
    v.Ended = ended;
    v.EndedAt = at;
    return v;
  };
  PlanView view;
  EXPECT_FALSE(LatestReachedMilestone(view));
  // The ones at hour 9 must not win: "open" has not ended and "gone" was removed. "one" and "tie"
  // share hour 2 and the earlier in the list wins; "none" ended without a time and loses to any
  // that has one.
  view.Steps = {milestone("none", true, std::nullopt), milestone("one", true, StripAt(2)),
                milestone("tie", true, StripAt(2)), milestone("open", false, StripAt(9)),
                milestone("gone", true, StripAt(9), true), milestone("older", true, StripAt(1))};
  // Ended at hour 9 as well, later than the winner, but it is a task and so is passed over.
  StepView task;
  task.Step.Kind = "task";
  task.Ended = true;
  task.EndedAt = StripAt(9);
  view.Steps.push_back(task);
  auto latest = LatestReachedMilestone(view);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Step.Key, "one");
  // When no milestone has a time, the first ended one is taken.
  view.Steps = {milestone("none", true, std::nullopt), milestone("blank", true, std::nullopt)};
  EXPECT_EQ(LatestReachedMilestone(view)->Step.Key, "none");
}

}  // namespace
}  // namespace kesh::work
