/*
 * Checks that a sweep ends an open launch step once a session is seen to have started after that
 * step became ready. The tests put plans in motion through the fixture, let the started hook
 * answer what the sweep asks about a lane, a repository and a time, and then read plan_steps,
 * plan_events and journal back with SQL. The fixture's clock and hook are shared state, so a test
 * sets them before it sweeps. Opening a store sweeps too, which the fork test must allow for and
 * the last two tests rely on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "store/db.h"
#include "testing/process.h"
#include "work/plans/plans.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/store.h"
#include "work/testdata/motion_fixture.h"

namespace kesh::work {
namespace {

using testdata::kPlanRepo;

class PlanSweepTest : public testdata::PlanMotionFixture {
 public:
  // A plan in motion whose launch step l (lane builder) comes before task t.
  std::string LaunchPlan() {
    const std::string p = Draft();
    Put(p, "l", "launch", "builder");
    Put(p, "t", "task", "builder");
    // This edge keeps t's task blocked, so a test can tell that the launch ended by the task
    // turning ready.
    After(p, "t", {"l"});
    Approve(p);
    Start(p);
    return p;
  }
  // Drops the fixture's lease before calling the store. The result can carry ended steps and an
  // error at once, so a caller checks both.
  SweptLaunches Sweep() {
    lease.reset();
    return store->Capabilities().plans->PlanSweep(Context::Background(), now);
  }
  // Joins the columns as session|helper|time. NULL has its own mark in each, so an untouched step
  // reads -|NULL|- and a helper stored as an empty string would show as nothing between the bars.
  std::string Observed(const std::string& plan, const std::string& key) {
    return Text(
        "SELECT COALESCE(observed_session, '-') || '|' || COALESCE(observed_helper, 'NULL') || '|' || "
        "COALESCE(observed_at, '-') FROM plan_steps WHERE plan_id = '" + plan + "' AND key = '" + key + "'");
  }
  // Matches by plan and not by step, so it suits a plan with one observed event. A field missing
  // from the JSON reads <absent>, which sets it apart from an empty string.
  std::string EventData(const std::string& plan, const std::string& field) {
    return Text("SELECT COALESCE(json_extract(data, '$." + field + "'), '<absent>') FROM plan_events WHERE plan_id = '" +
                plan + "' AND kind = 'observed'");
  }
};

TEST_F(PlanSweepTest, NoOpenLaunchCostsOneQueryAndNoCall) {
  const std::string p = Draft();
  Put(p, "t", "task", "builder");
  Approve(p);
  Start(p);
  const int64_t journal = Count("SELECT COUNT(*) FROM journal");
  int statements = 0;
  db().SetTrace([&](std::string_view sql) {
    // Transaction statements are left out, so the count covers just the queries the sweep itself
    // needs.
    if (sql.rfind("BEGIN", 0) != 0 && sql.rfind("ROLLBACK", 0) != 0 && sql.rfind("COMMIT", 0) != 0) ++statements;
  });
  SweptLaunches got = Sweep();
  // The trace refers to a local counter, so it is taken off before the test ends.
  db().SetTrace(nullptr);
  ASSERT_FALSE(got.Err) << got.Err->text();
  EXPECT_TRUE(got.Ended.empty());
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(startedCalls, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal"), journal);
}

// The boundary is exclusive: a start at the very moment of readiness is ignored, and one
// nanosecond later it ends the launch.
TEST_F(PlanSweepTest, AStartCountsOnlyStrictlyAfterTheStepBecameReady) {
  const std::string p = LaunchPlan();
  const Time since = ReadySince(p, "l");
  const std::string t = TaskOf(p, "t");
  ASSERT_EQ(StateOf(t), "blocked");
  now += kMinute;
  // The hook reads this by reference, so changing it below alters the next answer without setting
  // a new hook.
  Time at = since;
  std::vector<std::string> asked;
  started = [&](std::string_view lane, std::string_view repo, Time s) -> std::optional<LaunchSeen> {
    asked.push_back(std::string(lane) + "|" + std::string(repo) + "|" + stamp(s));
    return LaunchSeen{"ses_b", "", at};
  };
  SweptLaunches got = Sweep();
  ASSERT_FALSE(got.Err) << got.Err->text();
  EXPECT_TRUE(got.Ended.empty());
  EXPECT_EQ(Observed(p, "l"), "-|NULL|-");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_sweep'"), 0);

  at = since + kNanosecond;
  got = Sweep();
  ASSERT_FALSE(got.Err) << got.Err->text();
  EXPECT_EQ(got.Ended, (std::vector<std::string>{p + "/l"}));
  // Both sweeps ask with the time the step became ready, not with the time of the sweep, and they
  // pass the repository's key rather than its raw name.
  EXPECT_EQ(asked, (std::vector<std::string>(2, "builder|" + RepositoryKey(kPlanRepo) + "|" + stamp(since))));
  // The hook gave an empty helper, which is stored as NULL and left out of the event's data.
  EXPECT_EQ(Observed(p, "l"), "ses_b|NULL|" + stamp(at));
  EXPECT_EQ(EventData(p, "started_at") + "|" + EventData(p, "lane") + "|" + EventData(p, "session") + "|" +
                EventData(p, "step") + "|" + EventData(p, "helper"),
            stamp(at) + "|builder|ses_b|l|<absent>");
  EXPECT_EQ(Text("SELECT actor FROM plan_events WHERE kind = 'observed'"), "the daemon's scan");
  EXPECT_EQ(StateOf(t), "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_sweep'"), 1);

  // An ended launch is never asked about again.
  got = Sweep();
  EXPECT_TRUE(got.Ended.empty());
  EXPECT_EQ(asked.size(), 2u);
}

// Both steps have the same lane, repository and ready time, so one answer serves them both, yet
// each still gets its own event.
TEST_F(PlanSweepTest, LaunchesAskingOneQuestionShareOneCallAndOneHelperStart) {
  const std::string p = Draft();
  Put(p, "l1", "launch", "builder");
  Put(p, "l2", "launch", "builder");
  Approve(p);
  Start(p);
  const Time since = ReadySince(p, "l1");
  // Sharing one call depends on equal ready times, so this is asserted before the sweep.
  ASSERT_EQ(ReadySince(p, "l2"), since);
  started = [&](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
    return LaunchSeen{"ses_h", "run-7", since + kSecond};
  };
  SweptLaunches got = Sweep();
  ASSERT_FALSE(got.Err) << got.Err->text();
  EXPECT_EQ(got.Ended, (std::vector<std::string>{p + "/l1", p + "/l2"}));
  EXPECT_EQ(startedCalls, 1);
  EXPECT_EQ(Observed(p, "l1"), "ses_h|run-7|" + stamp(since + kSecond));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'observed' AND json_extract(data, '$.helper') = "
                  "'run-7'"),
            2);
}

TEST_F(PlanSweepTest, AStepReroutedWhileAskedIsLeftUnrecorded) {
  const std::string p = LaunchPlan();
  const Time since = ReadySince(p, "l");
  started = [&](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
    // The lane changes after the sweep has chosen the step and before it records. The answer was
    // about builder, so it must not be written to a step that now belongs to tester.
    Run("UPDATE plan_steps SET lane = 'tester' WHERE plan_id = '" + p + "' AND key = 'l'");
    lease.reset();
    return LaunchSeen{"ses_b", "", since + kSecond};
  };
  SweptLaunches got = Sweep();
  ASSERT_FALSE(got.Err) << got.Err->text();
  EXPECT_TRUE(got.Ended.empty());
  EXPECT_EQ(Observed(p, "l"), "-|NULL|-");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'observed'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM journal WHERE kind = 'work.plan_sweep'"), 0);
}

// Each child opens a store of its own, since an SQLite connection must not be used across a fork.
TEST_F(PlanSweepTest, TwoProcessesSweepingOneStartRecordItOnce) {
  const std::string p = LaunchPlan();
  const Time since = ReadySince(p, "l");
  lease.reset();
  std::vector<int> codes = kesh::testing::RunForked(2, [&](int) {
    bool armed = false;  // Open's own sweep sees nothing
    Options o;
    o.Now = [&] { return since + kMinute; };
    o.SessionStartedSince = [&](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
      if (!armed) return std::nullopt;
      return LaunchSeen{"ses_b", "", since + kSecond};
    };
    auto s = SQLite::Open(dir.Sub("work.db"), std::move(o));
    if (!s) return 3;
    armed = true;
    SweptLaunches got = (*s)->Capabilities().plans->PlanSweep(Context::Background(), since + kMinute);
    if (got.Err) return 4;
    // Exit codes: 0 recorded the start, 1 found nothing to record, 2 ended something unexpected, 3
    // could not open the store, 4 the sweep failed.
    return got.Ended == std::vector<std::string>{p + "/l"} ? 0 : got.Ended.empty() ? 1 : 2;
  });
  // Either child may win, so the codes are sorted before comparing: one 0 and one 1.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'observed'"), 1);
  EXPECT_EQ(StateOf(TaskOf(p, "t")), "ready");
}

TEST_F(PlanSweepTest, TwoThreadsSweepingOneStoreRecordTheStartOnce) {
  const std::string p = LaunchPlan();
  const Time since = ReadySince(p, "l");
  started = [since](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
    return LaunchSeen{"ses_b", "", since + kSecond};
  };
  lease.reset();
  SweptLaunches got[2];
  {
    // The inner scope joins both threads as the vector is destroyed, so the results are read only
    // after both sweeps are done. Each thread writes its own element and takes a copy of the time.
    std::vector<std::jthread> sweeps;
    for (SweptLaunches& g : got)
      sweeps.emplace_back([this, &g, t = now] { g = store->Capabilities().plans->PlanSweep(Context::Background(), t); });
  }
  for (const SweptLaunches& g : got) ASSERT_FALSE(g.Err) << g.Err->text();
  EXPECT_EQ(got[0].Ended.size() + got[1].Ended.size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM plan_events WHERE kind = 'observed'"), 1);
}

TEST_F(PlanSweepTest, OpenEndsALaunchThatStartedWhileNoStoreWasOpen) {
  const std::string p = LaunchPlan();
  const Time since = ReadySince(p, "l");
  started = [&](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
    return LaunchSeen{"ses_b", "", since + kSecond};
  };
  // The hook is set before this call because the sweep runs during opening. An empty log
  // afterwards shows that it raised no warning.
  Reopen();
  EXPECT_EQ(Observed(p, "l"), "ses_b|NULL|" + stamp(since + kSecond));
  EXPECT_EQ(StateOf(TaskOf(p, "t")), "ready");
  EXPECT_TRUE(logged.empty());
}

// Recording is not all or nothing across plans: the first plan's launch stays ended although the
// second one fails.
TEST_F(PlanSweepTest, AFailedRecordingKeepsWhatEndedBeforeAndOnlyWarnsAtOpen) {
  const std::string first = LaunchPlan();
  const std::string second = LaunchPlan();
  // The trigger is stored in the database file, so it still refuses the update after the store is
  // reopened.
  Run("CREATE TRIGGER refuse_observing BEFORE UPDATE OF observed_at ON plan_steps WHEN NEW.plan_id = '" + second +
      "' BEGIN SELECT RAISE(ABORT, 'no observing here'); END");
  const Time since = ReadySince(second, "l");
  started = [&](std::string_view, std::string_view, Time) -> std::optional<LaunchSeen> {
    return LaunchSeen{"ses_b", "", since + kSecond};
  };
  SweptLaunches got = Sweep();
  EXPECT_EQ(got.Ended, (std::vector<std::string>{first + "/l"}));
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err->text().find("work: recording " + second + "/l's session: "), std::string::npos)
      << got.Err->text();
  EXPECT_NE(got.Err->text().find("no observing here"), std::string::npos);
  EXPECT_EQ(Observed(second, "l"), "-|NULL|-");

  Reopen();
  // The first launch has already ended, so the sweep at open meets just the second one. Its
  // failure becomes one log line and does not stop the store from opening.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("kesh: the plan sweep at open could not run: work: recording " + second + "/l's session: ",
                            0),
            0u)
      << logged[0];
  EXPECT_EQ(logged[0].back(), '\n');
}

}  // namespace
}  // namespace kesh::work
