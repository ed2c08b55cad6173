// The strip job's passes over a real work.db: plans reach their milestones
// through the plan store's own arming, the job runs on a fake clock with a
// fake Codex check and record reader, and every line it logs is kept.
#include "strips/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/path.h"
#include "supervise/errors.h"
#include "strips/draw.h"
#include "strips/job.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "work/core/stamp.h"
#include "work/plans/plan_arm.h"
#include "work/testdata/plan_fixture.h"

namespace kesh::strips {
namespace {

using kesh::testing::WriteFile;

// The runner these tests give the job starts nothing, as while the daemon
// shuts down: every attempt that reaches the draw is given back.
const std::string kStartsNothing = "nothing was started: the test's runner starts nothing";
const std::string kGiveBack = "not started, tried again next pass: " + kStartsNothing;

class StripWalk : public work::testdata::PlanFixture {
 public:
  kesh::testing::FakeClock clock{work::testdata::PlanStart() + kHour};
  std::vector<std::string> lines;
  std::optional<codexrec::Record> codex = codexrec::Record{.State = codexrec::StateSignedIn};
  std::unique_ptr<Job> job;
  int runs = 0;

  void SetUp() override {
    PlanFixture::SetUp();
    job = NewJob();
  }

  std::unique_ptr<Job> NewJob() {
    auto j = std::make_unique<Job>();
    const work::StoreCapabilities caps = store->Capabilities();
    j->Store = {caps.strips, caps.plans};
    j->StateDir = dir.path();
    j->Now = [this] { return clock.Now(); };
    j->Logf = [this](std::string_view l) { lines.emplace_back(l); };
    j->CheckCodex = [this](const Context&) { return codex; };
    j->Record = [](const Context&, const std::string& plan) -> Result<std::string> { return "the record of " + plan; };
    j->Run = [this](const Context&, const runtimes::CodexRun&) {
      ++runs;
      return runtimes::CodexCall{
          .Err = Fail(WrapAll(Code::kUnavailable, kStartsNothing, {Error(supervise::kErrNotStarted)}))};
    };
    return j;
  }

  std::pair<std::string, bool> Pass() {
    lease.reset();
    return job->Pass(Context::Background());
  }
  State File() {
    Result<ReadAnswer> r = ReadState(dir.path());
    EXPECT_TRUE(r && r->exists);
    return r ? r->state : State{};
  }
  int64_t Newest() { return Count("SELECT COALESCE(MAX(id), 0) FROM plan_events"); }
  // The first pass: the file made at the newest event.
  void Start() {
    EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"", false}));
    ASSERT_TRUE(job->Loaded());
  }
  // A plan in motion that reaches its milestone "m1" now: the event's id.
  int64_t Reached(const std::string& plan, const std::string& key = "m1", int64_t position = 1) {
    if (Count("SELECT COUNT(*) FROM plans WHERE id = '" + plan + "'") == 0) Plan(plan, "in_motion", now);
    Step(plan, key, "milestone", position);
    Reach(plan);
    return Count("SELECT MAX(id) FROM plan_events WHERE kind = 'reached'");
  }
  void Reach(const std::string& plan) {
    auto moved = work::armReady(store->core(), db(), plan, "ses_m", now);
    ASSERT_TRUE(moved) << moved.error().text();
  }
  void Queue(const std::vector<work::CatchUp>& entries) {
    lease.reset();
    auto a = store->Capabilities().strips->AddCatchUps(Context::Background(), entries);
    ASSERT_TRUE(a) << a.error().text();
  }
  std::vector<work::CatchUp> Queued() {
    lease.reset();
    auto q = store->Capabilities().strips->CatchUps(Context::Background());
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : std::vector<work::CatchUp>{};
  }
  void Settings(bool on, int cap) {
    lease.reset();
    auto s = store->Capabilities().strips->SetStripSettings(Context::Background(), work::StripSettingsSet{on, cap});
    ASSERT_TRUE(s) << s.error().text();
  }
  int Logged(const std::string& part) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  std::string Lines() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

TEST_F(StripWalk, TheFirstPassStartsAtTheNewestEventAndARemovedFileStartsAfresh) {
  Plan("P-1", "in_motion", now);
  for (int i = 0; i < 7; ++i) PlanEvent("P-1", "reached", R"({"step":"m)" + std::to_string(i) + "\"}");
  EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(kesh::testing::ReadFile(StatePath(dir.path())),
            "{\n  \"cursor\": 7,\n  \"rows\": null,\n  \"attempts\": null,\n  \"fails_in_row\": 0\n}\n");
  // Nothing before the start is drawn.
  EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(File().cursor, 7);
  EXPECT_TRUE(lines.empty()) << Lines();

  // A new job (a restart) over a removed file starts from the newest event.
  for (int i = 0; i < 3; ++i) PlanEvent("P-1", "asked", R"({"step":"g"})");
  ASSERT_TRUE(std::filesystem::remove(StatePath(dir.path())));
  job = NewJob();
  EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(File().cursor, 10);
}

TEST_F(StripWalk, AStateFileThatDoesNotReadIsReportedOnceAndNothingIsDrawn) {
  Reached("P-1");
  WriteFile(StatePath(dir.path()), "{\"cursor\": ");
  const std::string line = "strips: the state file cannot be read — strips: " + StatePath(dir.path()) + " does not read";
  auto [first, changed] = Pass();
  EXPECT_EQ(first.rfind(line, 0), 0u) << first;
  EXPECT_TRUE(changed);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Pass(), (std::pair<std::string, bool>{first, false}));
  EXPECT_EQ(lines, std::vector<std::string>{first});
  EXPECT_FALSE(job->Loaded());
  EXPECT_EQ(kesh::testing::ReadFile(StatePath(dir.path())), "{\"cursor\": ");
}

// Each gate keeps its miss for a reached milestone and moves the cursor past it.
TEST_F(StripWalk, EachGateKeepsItsMiss) {
  struct Case {
    std::string name;
    std::function<void(StripWalk&, const std::string& plan)> set;
    std::string kind;
    int64_t n;
    std::string detail;  // the start of it
    std::string last;    // the last draw line after the plan and step
  };
  const std::vector<Case> cases = {
      {"switch off", [](StripWalk& t, const std::string&) { t.Settings(false, 6); }, "switch_off", 0, "",
       "not drawn — the switch is off"},
      {"the cap kept",
       [](StripWalk& t, const std::string& plan) {
         for (int k = 1; k <= 6; ++k) WriteFile(PlanFolder(t.dir.path(), plan) + "/m" + std::to_string(k) + ".jpg", "x");
       },
       "cap", 6, "", "not drawn — the cap of 6 strips is reached"},
      {"ten attempts in a day",
       [](StripWalk& t, const std::string&) {
         for (int i = 0; i < 10; ++i) t.job->St().attempts.push_back(t.clock.Now() - 24 * kHour + i * kMinute);
       },
       "daily_cap", 10, "", "not drawn — the daily cap of 10 is spent"},
      {"held after the third failure",
       [](StripWalk& t, const std::string&) {
         t.job->St().fails_in_row = 3;
         t.job->St().hold_until = t.clock.Now() + 30 * kSecond;
       },
       "held", 3, "until ", "not drawn — held after 3 failed draws in a row, until "},
      {"Codex not signed in",
       [](StripWalk& t, const std::string&) {
         t.codex = codexrec::Record{.State = codexrec::StateSignedOut, .Login = "Not logged in"};
       },
       "codex_not_signed_in", 0, "Codex: found, not signed in — codex login status says: Not logged in",
       "not drawn — Codex: found, not signed in"},
      {"Codex never checked", [](StripWalk& t, const std::string&) { t.job->CheckCodex = nullptr; }, "codex_unknown",
       0, "Codex: not checked", "not drawn — Codex: not checked"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = "P-" + std::to_string(++i);
    // A fresh job over a clean file, caught up.
    lease.reset();
    ASSERT_TRUE(writeState(dir.path(), State{.cursor = Newest()}));
    job = NewJob();
    Settings(true, 6);
    codex = codexrec::Record{.State = codexrec::StateSignedIn};
    Pass();
    lines.clear();
    const int64_t id = Reached(plan);
    c.set(*this, plan);
    Pass();
    const State st = File();
    EXPECT_EQ(st.cursor, id);
    const std::optional<Miss> m = MissOf(st, plan, "m1");
    ASSERT_TRUE(m) << Lines();
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->n, c.n);
    EXPECT_EQ(m->detail.rfind(c.detail, 0), 0u) << m->detail;
    EXPECT_EQ(m->at, clock.Now());
    EXPECT_EQ(st.last_draw.rfind("last draw: " + plan + "/m1 " + c.last, 0), 0u) << st.last_draw;
    EXPECT_EQ(lines, std::vector<std::string>{"strips: " + st.last_draw});
  }
}

TEST_F(StripWalk, TheHoldNamesItsLocalEnd) {
  Start();
  Reached("P-1");
  const Time until = clock.Now() + 90 * kSecond;
  job->St().fails_in_row = 4;
  job->St().hold_until = until;
  Pass();
  ASSERT_EQ(File().missed.size(), 1u);
  EXPECT_EQ(File().missed[0].detail, "until " + FormatLayout(until, "15:04:05", LocalOffset(until)));
  EXPECT_EQ(File().missed[0].detail.size(), std::string("until 00:00:00").size());
}

TEST_F(StripWalk, AStoppedPlanAndAMilestoneAfterAFailedStepAreSkipped) {
  Start();
  Reached("P-1");
  Run("UPDATE plans SET state = 'stopped' WHERE id = 'P-1'");
  EXPECT_EQ(Pass(), (std::pair<std::string, bool>{"last draw: P-1/m1 not drawn — the plan is stopped", true}));

  // Its task had failed before the step was removed, freeing the milestone.
  Task("T-1", "failed");
  Plan("P-2", "in_motion", now);
  Step("P-2", "build", "task", 1, "task_id = 'T-1', removed_at = '" + work::stamp(now) + "'");
  Step("P-2", "m1", "milestone", 2);
  Edge("P-2", "m1", "build");
  PlanEvent("P-2", "step_removed", R"({"step":"build","now_ready":["P-2/m1"]})");
  Reach("P-2");
  const int64_t id = Count("SELECT MAX(id) FROM plan_events WHERE kind = 'reached'");
  EXPECT_EQ(Pass().first, "last draw: P-2/m1 not drawn — the last step before the milestone failed");
  EXPECT_EQ(File().cursor, id);
  EXPECT_TRUE(File().missed.empty());
  EXPECT_EQ(Logged(kGiveBack), 0);
}

TEST_F(StripWalk, AReadThatFailsIsTriedOnTheNextPassesThenKeptUnreadable) {
  // The plan's gate question has no readable time: its view does not derive.
  auto unreadable = [this](const std::string& plan) {
    Plan(plan, "in_motion", now);
    Step(plan, "g", "gate", 2);
    Question(plan, "g");
    const int64_t id = Reached(plan, "m1", 1);
    Run("UPDATE human_requests SET asked_at = 'garbage' WHERE step_plan = '" + plan + "'");
    return id;
  };
  Start();
  const int64_t first = unreadable("P-1");
  for (int i = 0; i < 2; ++i) {
    Pass();
    EXPECT_EQ(Logged("strips: P-1/m1: the plan could not be read: "), i + 1) << Lines();
  }
  EXPECT_LT(File().cursor, first);
  Run("UPDATE human_requests SET asked_at = '" + work::stamp(now) + "' WHERE step_plan = 'P-1'");
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: " + kGiveBack), 1) << Lines();
  EXPECT_TRUE(File().missed.empty());

  // Three failures in a row: kept unreadable, and the cursor moves past it.
  const int64_t second = unreadable("P-2");
  lines.clear();
  // P-1 is still to be drawn before it: settle it first.
  Settings(false, 6);
  for (int i = 0; i < 3; ++i) Pass();
  const State st = File();
  EXPECT_EQ(st.cursor, second);
  const std::optional<Miss> m = MissOf(st, "P-2", "m1");
  ASSERT_TRUE(m) << Lines();
  EXPECT_EQ(m->kind, "unreadable");
  EXPECT_EQ(m->detail.rfind("the plan could not be read: ", 0), 0u) << m->detail;
  EXPECT_EQ(Logged("; tried again next pass"), 2) << Lines();
}

TEST_F(StripWalk, AFullPageIsHandledInOnePassAndTheQueueWaits) {
  Start();
  Settings(false, 6);
  int64_t last = 0;
  for (int i = 1; i <= 16; ++i) last = Reached("P-" + std::to_string(i));
  Plan("P-90", "in_motion", now);
  Queue({{"P-90", "m1", false}});
  Pass();
  State st = File();
  EXPECT_EQ(st.cursor, last);
  EXPECT_EQ(st.missed.size(), 16u);
  EXPECT_EQ(Logged("P-90"), 0) << Lines();
  // The next pass looks at the queue.
  Pass();
  EXPECT_EQ(Logged("strips: last draw: P-90/m1 not drawn — the plan has no such milestone (catch-up)"), 1) << Lines();
}

TEST_F(StripWalk, ACatchUpWaitsWhileItsCauseMayPassAndIsLoggedOnce) {
  Start();
  Reached("P-1");
  Settings(false, 6);
  Pass();  // the milestone itself is kept as switched off
  Queue({{"P-1", "m1", false}});
  lines.clear();
  for (int i = 0; i < 3; ++i) Pass();
  EXPECT_EQ(lines, std::vector<std::string>{"strips: P-1/m1: waits on the catch-up list — the switch is off"});
  EXPECT_EQ(Queued(), (std::vector<work::CatchUp>{{"P-1", "m1", false}}));

  // Another cause is said once more.
  Settings(true, 6);
  codex = codexrec::Record{.State = codexrec::StateMissing};
  for (int i = 0; i < 2; ++i) Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: waits on the catch-up list — Codex: not found"), 1) << Lines();
  EXPECT_EQ(lines.size(), 2u) << Lines();
  EXPECT_EQ(Queued().size(), 1u);
}

TEST_F(StripWalk, ABackfillLeavesItsShareAndSkipsAFullPlanWithoutAMiss) {
  Start();
  Reached("P-1");
  Reached("P-2");
  Settings(false, 6);
  Pass();  // both kept as switched off
  Settings(true, 6);
  for (int i = 0; i < 8; ++i) job->St().attempts.push_back(clock.Now() - kHour);
  Queue({{"P-1", "m1", true}});
  lines.clear();
  for (int i = 0; i < 2; ++i) Pass();
  EXPECT_EQ(lines, std::vector<std::string>{"strips: P-1/m1: waits on the catch-up list — the daily cap of 10 is spent"});
  EXPECT_EQ(Queued(), (std::vector<work::CatchUp>{{"P-1", "m1", true}}));

  // A plan at its cap: the backfill is skipped, keeps no miss, leaves the queue.
  job->St().attempts.clear();
  for (int k = 1; k <= 6; ++k) WriteFile(PlanFolder(dir.path(), "P-1") + "/m" + std::to_string(k) + ".jpg", "x");
  Pass();
  EXPECT_EQ(File().last_draw, "last draw: P-1/m1 not drawn — the cap of 6 strips is reached (backfill)");
  EXPECT_EQ(MissOf(File(), "P-1", "m1")->kind, "switch_off");
  EXPECT_TRUE(Queued().empty());
}

TEST_F(StripWalk, ADrawThatCannotStartIsGivenBack) {
  Start();
  const int64_t before = File().cursor;
  Reached("P-1");
  Pass();
  State st = File();
  EXPECT_EQ(st.cursor, before);
  EXPECT_TRUE(st.attempts.empty());
  EXPECT_TRUE(st.missed.empty());
  EXPECT_EQ(Logged("strips: P-1/m1: " + kGiveBack), 1) << Lines();
  EXPECT_EQ(runs, 1);
  // Tried again on the next pass, at no cost.
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: " + kGiveBack), 2);
  EXPECT_TRUE(File().attempts.empty());
  EXPECT_EQ(File().fails_in_row, 0);

  // Without a runner, the same.
  job->Run = nullptr;
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: not started, tried again next pass: nothing was started: no Codex runner"), 1);

  // A record reader that cannot start its program: nothing is even attempted.
  job->Record = nullptr;
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: the record was not read, tried again next pass: no kesh plan show call was "
                   "started"),
            1)
      << Lines();
}

TEST_F(StripWalk, AGivenBackCatchUpReturnsToTheFrontForTheMilestoneReachedSince) {
  Start();
  Settings(false, 6);
  Reached("P-1", "m1", 1);
  Pass();  // kept as switched off
  now += kHour;
  Reached("P-1", "m2", 2);
  Pass();
  Settings(true, 6);
  Plan("P-2", "in_motion", now);
  Queue({{"P-1", "m1", false}, {"P-2", "x", false}});
  lines.clear();
  const int64_t cursor = File().cursor;
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: the plan has reached m2 since; drawing that (catch-up)"), 1) << Lines();
  EXPECT_EQ(Logged("strips: P-1/m2: " + kGiveBack + " (catch-up)"), 1) << Lines();
  // Back at the front, for the milestone it was drawn for; the next one not looked at.
  EXPECT_EQ(Queued(), (std::vector<work::CatchUp>{{"P-1", "m2", false}, {"P-2", "x", false}}));
  EXPECT_EQ(Logged("P-2"), 0);
  EXPECT_EQ(File().cursor, cursor);
  EXPECT_TRUE(File().attempts.empty());
}

TEST_F(StripWalk, CatchUpsThatNeedNoDrawLeaveTheQueue) {
  Start();
  Reached("P-1");
  Reached("P-2");
  Settings(false, 6);
  Pass();
  Settings(true, 6);
  job->St().rows.push_back(Row{.plan = "P-1", .step = "m1", .k = 1});
  Queue({{"P-1", "m1", true}, {"P-2", "m1", false}, {"P-9", "m1", false}});
  WriteFile(PlanFolder(dir.path(), "P-2") + "/m1.jpg", "x");
  lines.clear();
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: not drawn — the milestone already has a strip (backfill)"), 1) << Lines();
  EXPECT_EQ(Logged("strips: P-2/m1: not drawn — the plan already has a strip (catch-up)"), 1) << Lines();
  // An unknown plan is a refusal: skipped at once, not retried.
  EXPECT_EQ(File().last_draw, "last draw: P-9/m1 not drawn — the plan could not be read: there is no plan P-9. (catch-up)");
  EXPECT_TRUE(Queued().empty());
}

TEST_F(StripWalk, AnAttemptThatCannotBeWrittenIsNotDrawnAndIsTriedAgain) {
  Start();
  const int64_t before = File().cursor;
  Reached("P-1");
  // The state file's name taken by a folder: every write of it fails.
  const std::string file = StatePath(dir.path());
  ASSERT_TRUE(std::filesystem::remove(file));
  ASSERT_TRUE(MkdirAll(file + "/x", 0700));
  Pass();
  EXPECT_EQ(Logged(kGiveBack), 0) << Lines();
  EXPECT_EQ(Logged("strips: P-1/m1: not started, tried again next pass: nothing was started: the attempt could not be "
                   "written"),
            1)
      << Lines();
  EXPECT_GE(Logged("strips: writing " + file + ": "), 1);
  EXPECT_TRUE(job->St().attempts.empty());
  EXPECT_EQ(job->St().cursor, before);

  std::filesystem::remove_all(file);
  Pass();
  EXPECT_EQ(Logged("strips: P-1/m1: " + kGiveBack), 1) << Lines();
  EXPECT_EQ(File().cursor, before);
  EXPECT_TRUE(File().attempts.empty());
}

TEST_F(StripWalk, FailedDrawsHoldLongerEachTimeAndARestartKeepsTheHold) {
  Start();
  Walker w(*job, Context::Background());
  const strips::Event ev = strips::Event::Reached(work::ReachedEvent{.ID = 5, .Plan = "P-1", .Step = "m1"});
  const Duration want[] = {Duration::zero(), Duration::zero(), 30 * kSecond, kMinute,      2 * kMinute,
                           4 * kMinute,      8 * kMinute,      10 * kMinute, 10 * kMinute, 10 * kMinute};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i + 1);
    w.fail(ev, "no picture came back", "");
    const State st = File();
    EXPECT_EQ(st.fails_in_row, i + 1);
    EXPECT_EQ(st.last_draw, "last draw failed: no picture came back");
    if (want[i] == Duration::zero()) {
      EXPECT_TRUE(IsZero(st.hold_until));
    } else {
      EXPECT_EQ(st.hold_until - clock.Now(), want[i]);
    }
    clock.Advance(kSecond);
  }
  EXPECT_EQ(MissOf(File(), "P-1", "m1")->kind, "failed");
  EXPECT_EQ(HoldFor(1'000'000, 3, 30 * kSecond, 10 * kMinute), 10 * kMinute);

  // After a restart the count and the hold stand.
  lines.clear();
  job = NewJob();
  Reached("P-2");
  Pass();
  const std::optional<Miss> m = MissOf(File(), "P-2", "m1");
  ASSERT_TRUE(m) << Lines();
  EXPECT_EQ(m->kind, "held");
  EXPECT_EQ(m->n, 10);
}

}  // namespace
}  // namespace kesh::strips
