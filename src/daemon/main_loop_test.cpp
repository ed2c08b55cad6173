/*
 * Drives the main loop with a fake clock while the passes themselves run on real threads. A test
 * advances the clock, calls Step, waits in real time for the admission counter to reach zero, and
 * then compares the run counts of the fakes. Holding a fake pass inside its body is how the tests
 * reach the overlapping cases: a tick during a run, a close during a run, a drain that meets its
 * bound. The later tests take in the shutdown, the text helpers and the signal handling, where a
 * pipe replaces the signal descriptor.
 */
#include "daemon/main_loop.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/feature_passes.h"
#include "topics/team/pass.h"
#include "topics/workspaces/workspaces.h"
#include "daemon/publishing.h"
#include "daemon/testing/fakes.h"
#include "testing/fake_clock.h"

namespace kesh::daemon {
namespace {

using fakes::FakeEngine;
using testing::FakeClock;

// Polls for up to 500 × 10 ms, about five seconds of real time, because the fake clock does not
// govern how soon a pass's thread gets to run.
bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The goals pass, the team look, the observations (behind the repos gate),
// the outputs cycle and the receipts prune, over the fake engine.
passes::PassList FakePasses(FakeEngine& e, std::function<bool()> off, LineSink logf) {
  passes::PassList list;
  passes::Pass goals;
  goals.name = "goals";
  goals.period = 30 * kSecond;
  goals.body = [&e](const passes::Run& r) {
    e.GoalsTick(r.ctx, r.now);
    return passes::Outcome{.changed = true};
  };
  list.push_back(goals);
  list.push_back(topics::team::TeamPass([&e](const Context& ctx, Time t) { return e.TeamTick(ctx, t); },
                                        [&e](const std::vector<std::string>& t) { e.MarkTopics(t); },
                                        topics::team::kTeamEvery, 30 * kSecond));
  passes::Pass observe = ObservePass([&e](const Context& ctx, Time t) { return e.ObservePass(ctx, t); },
                                     [&e] { return e.ObserveWanted(); }, 20 * kSecond, logf);
  // The Loop fixture sets no cadence, so this gate does not stretch the pass there; tests about
  // gates build a loop of their own.
  observe.gate = passes::IdleGate{"repos", 2 * kMinute};
  list.push_back(observe);
  OutputsOps outputs;
  outputs.scan = [](Time) { return OutputsScan{}; };
  outputs.fold = [&e] { e.FoldAnnouncedPRs(); };
  outputs.tell = {[&e](Time t) { e.TellPRTransitions(t); }};
  outputs.messaging_off = std::move(off);
  outputs.log_idle = true;  // the fake reads nothing; its cycle's lines are wanted all the same
  list.push_back(OutputsPass(std::move(outputs), 20 * kSecond, logf, nullptr));
  passes::Pass prune;
  prune.name = "prune receipts";
  prune.period = kHour;
  prune.body = [&e](const passes::Run& r) {
    e.PruneReceipts(r.now);
    return passes::Outcome{};
  };
  list.push_back(prune);
  return list;
}

// The loop is declared last and so destroyed first: its destructor waits for running passes, which
// still use the clock, the engine and the log.
struct Loop {
  FakeClock clock;
  FakeEngine engine{clock};
  std::vector<std::string> log;
  std::mutex log_mu;
  std::unique_ptr<MainLoop> loop;

  explicit Loop(std::function<bool()> off = [] { return false; }) {
    LoopDeps d;
    d.clock = &clock;
    d.logf = [this](std::string_view l) {
      // Passes log from their own threads, hence the lock.
      std::lock_guard g(log_mu);
      log.emplace_back(l);
    };
    // The list copies d.logf, so it has to be built before d is moved into the loop.
    passes::PassList list = FakePasses(engine, std::move(off), d.logf);
    EXPECT_TRUE(passes::Validate(list).has_value());
    loop = std::make_unique<MainLoop>(std::move(d), std::move(list));
  }
  void Idle() {
    // A run enters the counter on the thread that launches it, so calling this straight after Step
    // cannot miss one that has yet to begin.
    ASSERT_TRUE(Eventually([&] { return loop->work().InFlight() == 0; }));
  }
};

TEST(MainLoop, APassStillRunningIsSkippedNotQueued) {
  Loop l;
  // Keeps the goals body from returning, so that the ticks at 60 s and 90 s find its running flag
  // set.
  l.engine.goals.Hold();
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  ASSERT_TRUE(l.engine.goals.AwaitEntered(1));
  // Its tick comes again while it runs: nothing starts, nothing is queued.
  l.clock.Advance(30 * kSecond);
  // Step moves the ticker on before it tries to launch, so a refused turn is spent and not kept
  // for later.
  l.loop->Step();
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  EXPECT_EQ(l.engine.goals.runs.load(), 1);
  l.engine.goals.Release();
  l.Idle();
  EXPECT_EQ(l.engine.goals.runs.load(), 1);  // the skipped ticks left nothing behind
  // The clock reaches 120 s, the first goals tick that finds the flag clear.
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  l.Idle();
  EXPECT_EQ(l.engine.goals.runs.load(), 2);
}

TEST(MainLoop, TheCounterDrainsToZeroAndRefusesAfterClose) {
  Loop l;
  l.engine.goals.Hold();
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  ASSERT_TRUE(l.engine.goals.AwaitEntered(1));
  // At least one and not exactly one: other passes were due by 30 s too and may still be running.
  EXPECT_GE(l.loop->work().InFlight(), 1);
  l.loop->work().Close();
  // Drain blocks this thread, so the held pass has to be let go from another. The pause makes it
  // likely that the drain is already waiting by then.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l.engine.goals.Release();
  });
  // Bounds the wait, so a pass that does not end fails the test instead of hanging it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
  EXPECT_EQ(l.loop->work().Drain(ctx), 0);
  release.join();
  // After the close no pass starts, even when a ticker fires.
  const int64_t started = l.loop->Started();
  // An hour makes each ticker in the list due. The starts are refused at the counter, before
  // Started is raised, so the number must stand still.
  l.clock.Advance(kHour);
  l.loop->Step();
  EXPECT_EQ(l.loop->Started(), started);
  EXPECT_FALSE(l.loop->StartPass("goals"));
  EXPECT_EQ(l.engine.goals.runs.load(), 1);
}

TEST(MainLoop, MissedTicksGiveOneTickThenTheSchedule) {
  Loop l;
  l.clock.Advance(5 * kMinute);  // ten goals periods missed
  // Goals was first due at 30 s: nine further periods are behind it, it runs once and its next
  // tick is 330 s. The scan goes from 5 s to 305 s, which is the time Step returns.
  const Time next = l.loop->Step();
  l.Idle();
  EXPECT_EQ(l.engine.goals.runs.load(), 1);
  EXPECT_EQ(next, l.clock.Now() + 5 * kSecond);  // scan and team are next
}

// A pass that follows another behind their gate, declared before it (by an
// earlier feature), does not lead: while the leader is still running, the
// group has not run, and the idle gate lets it try again at the next tick.
TEST(MainLoop, AGatedGroupCountsAsRunWhenItsLeaderStarted) {
  FakeClock clock;
  LoopDeps d;
  d.clock = &clock;
  // The loop has no paths, so each scan is reported as having moved nothing and the cadence turns
  // idle.
  d.cadence = std::make_shared<ScanCadence>(5 * kSecond, kMinute, 30 * kSecond, nullptr, clock.Now());
  std::atomic<bool> hold{true};
  std::atomic<int> leader_runs{0}, follower_runs{0};
  passes::Pass follower;
  follower.name = "follower";
  follower.period = 20 * kSecond;
  follower.gate = passes::IdleGate{"shared", 2 * kMinute};
  follower.follows = true;
  follower.body = [&](const passes::Run&) {
    follower_runs++;
    return passes::Outcome{};
  };
  // The copy keeps the period and the gate, which puts both passes in one slot; the name, the
  // follows mark and the body are what differ.
  passes::Pass leader = follower;
  leader.name = "leader";
  leader.follows = false;
  leader.body = [&](const passes::Run&) {
    leader_runs++;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return passes::Outcome{};
  };
  // With the follower at index 0, HandleSlot has to look past it to find the leader at index 1.
  passes::PassList list = {follower, leader};
  ASSERT_TRUE(passes::Validate(list).has_value());
  auto loop = std::make_unique<MainLoop>(std::move(d), std::move(list));
  auto tick = [&](Duration by, int follower_want) {
    clock.Advance(by);
    loop->Step();
    EXPECT_TRUE(Eventually([&] { return follower_runs.load() == follower_want; }))
        << "follower ran " << follower_runs.load() << " times, want " << follower_want;
  };
  tick(2 * kMinute, 1);     // idle; the leader starts (and keeps running): the group ran
  tick(20 * kSecond, 1);    // the gate holds the group back
  tick(100 * kSecond, 2);   // due again; the leader is still running: not a run
  tick(20 * kSecond, 3);    // so the group tries again at once
  // The launches at the later ticks met the leader's running flag, so its body was entered once in
  // all.
  EXPECT_EQ(leader_runs.load(), 1);
  // Must come before the loop is destroyed, since the destructor waits for the leader to end.
  hold.store(false);
  ASSERT_TRUE(Eventually([&] { return loop->work().InFlight() == 0; }));
}

TEST(MainLoop, ObservePassRestartsWhileWantedAndStopsWhenClosed) {
  Loop l;
  // One start and two wanted restarts make three runs, all on the thread of the one StartPass
  // call.
  l.engine.observe_wanted = 2;
  l.loop->StartPass("observe");
  ASSERT_TRUE(Eventually([&] { return l.engine.observe.runs.load() == 3; }));
  l.Idle();
  EXPECT_EQ(l.engine.observe.runs.load(), 3);

  l.engine.observe_wanted = 5;
  l.engine.observe.Hold();
  l.loop->StartPass("observe");
  // Counts from the start of the test: three runs are done, so the held one is the fourth.
  ASSERT_TRUE(l.engine.observe.AwaitEntered(4));
  // Closed while the fourth run is inside its body, so what gets refused is the restart and not
  // the start.
  l.loop->work().Close();
  l.engine.observe.Release();
  l.Idle();
  EXPECT_EQ(l.engine.observe.runs.load(), 4);  // the restart was refused
}

TEST(MainLoop, TeamChangeMarksTeamAndWorkspacesWhole) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    Loop l;
    // Sets what the fake look reports. A look that changed something must mark both topics, in
    // this order; one that changed nothing must mark none.
    l.engine.team_changed = changed;
    l.loop->StartPass("team look");
    l.Idle();
    EXPECT_EQ(l.engine.team.runs.load(), 1);
    if (changed)
      EXPECT_EQ(l.engine.marked_whole, (std::vector<std::string>{"team", "workspaces"}));
    else
      EXPECT_TRUE(l.engine.marked_whole.empty());
  }
}

TEST(MainLoop, MessagingOffFoldsButTellsNobody) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off);
    Loop l([off] { return off; });
    l.loop->StartPass("outputs");
    l.Idle();
    // The fold is wanted in both cases; messaging being off may suppress the telling alone.
    EXPECT_EQ(l.engine.folds.load(), 1);
    EXPECT_EQ(l.engine.tells.load(), off ? 0 : 1);
    std::lock_guard g(l.log_mu);
    ASSERT_EQ(l.log.size(), 2u);
    // The counts are zero because the scan of this fixture returns an empty OutputsScan.
    EXPECT_EQ(l.log[0], "outputs: 0 sessions / 0 files / 0 B read in 0s");
    EXPECT_EQ(l.log[1],
              "outputs cycle: read 0s · build marks for the worker · telling 0s · total 0s");
  }
}

TEST(MainLoop, SweepTickPrunesReceiptsInsideTheCounter) {
  Loop l;
  l.loop->StartPass("prune receipts");
  ASSERT_TRUE(Eventually([&] { return l.engine.prunes.load() == 1; }));
  l.Idle();
  l.loop->work().Close();
  // The counter refuses on this thread before any thread is made, so the count can be read at
  // once, with no wait.
  l.loop->StartPass("prune receipts");
  EXPECT_EQ(l.engine.prunes.load(), 1);
}

TEST(MainLoop, HourlyTickSweepsChildTranscriptsAndPrunesReceipts) {
  FakeClock clock;
  FakeEngine engine(clock);
  LoopDeps d;
  d.clock = &clock;
  passes::PassList list = HousekeepingPasses(&engine);
  ASSERT_TRUE(passes::Validate(list).has_value());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "sweep children");
  EXPECT_EQ(list[1].name, "prune receipts");
  MainLoop loop(std::move(d), std::move(list));
  auto idle = [&] { return Eventually([&] { return loop.work().InFlight() == 0; }); };
  // One minute short of the first tick, so neither pass may have run.
  clock.Advance(59 * kMinute);
  loop.Step();
  ASSERT_TRUE(idle());
  EXPECT_EQ(engine.sweeps.load(), 0);
  EXPECT_EQ(engine.prunes.load(), 0);
  for (int hour = 1; hour <= 2; ++hour) {
    // The first step lands exactly on 60 minutes: a ticker whose time equals now is due. The
    // second adds a full period and reaches 120 minutes.
    clock.Advance(hour == 1 ? kMinute : kHour);
    loop.Step();
    ASSERT_TRUE(idle());
    EXPECT_EQ(engine.sweeps.load(), hour);
    EXPECT_EQ(engine.prunes.load(), hour);
  }
}

TEST(MainLoop, BackedOffScanTicksRunNeitherScanNorExport) {
  FakeClock clock;
  FakeEngine engine(clock);
  std::atomic<int> exports{0};
  auto cadence = std::make_shared<ScanCadence>(5 * kSecond, kMinute, 30 * kSecond, nullptr,
                                               clock.Now());
  // The scan reaches the engine through these paths; without them a scan tick would leave the
  // engine's count at zero.
  auto paths = std::make_shared<PokePaths>(engine, nullptr, nullptr, clock);
  LoopDeps d;
  d.clock = &clock;
  d.paths = paths;
  d.cadence = cadence;
  d.export_pass = [&](const Context&) { exports.fetch_add(1); };
  MainLoop loop(std::move(d));
  auto tick = [&] {
    clock.Advance(5 * kSecond);
    loop.Step();
    // The export is single-flight, so one still running at the next tick would be skipped and the
    // count would fall short.
    ASSERT_TRUE(Eventually([&] { return loop.work().InFlight() == 0; }));
  };
  for (int i = 0; i < 11; ++i) tick();  // active: every tick scans and exports
  EXPECT_EQ(engine.scans.load(), 11);
  EXPECT_EQ(exports.load(), 11);
  // These ticks run from 60 s to 115 s. Scans 30 s apart fit in twice, which gives 11 + 2 = 13,
  // and the exports must keep the same count.
  for (int i = 0; i < 12; ++i) tick();  // idle for a minute: every 30 s
  EXPECT_EQ(engine.scans.load(), 13);
  EXPECT_EQ(exports.load(), 13);
}

TEST(MainLoop, ShutdownCutsAPassStillRunningAtTheBoundAndNamesIt) {
  Loop l;
  l.engine.goals.Hold();
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  ASSERT_TRUE(l.engine.goals.AwaitEntered(1));
  std::vector<std::string> log;
  ShutdownDeps deps;
  deps.loop = l.loop.get();
  deps.engine = &l.engine;
  // Replaces the real killing of children; a count above zero is what adds the first of the two
  // log lines.
  deps.kill_children = [] { return 2; };
  deps.bound = 150 * kMillisecond;
  deps.logf = [&](std::string_view line) { log.emplace_back(line); };
  bool stopped = false;
  DrainReport r = ShutdownDaemon(deps, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  // The goals pass is the one run left in the counter when the bound is reached, and the report
  // gives that number in brackets.
  EXPECT_EQ(r.cut, (std::vector<std::string>{"timer passes (1)"}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "kesh: stopped 2 running child process group(s)");
  EXPECT_TRUE(log[1].starts_with("kesh: drain cut at ")) << log[1];
  EXPECT_TRUE(log[1].ends_with(" — still running: timer passes (1)")) << log[1];
  // The cut abandons the wait, not the pass: it has to be let go here, or the destructor of the
  // loop would wait for it without end.
  l.engine.goals.Release();
  l.Idle();
}

TEST(MainLoop, ShutdownDrainsToZeroWhenEverythingEnds) {
  Loop l;
  l.clock.Advance(30 * kSecond);
  l.loop->Step();
  std::vector<std::string> log;
  ShutdownDeps deps;
  deps.loop = l.loop.get();
  // Adds the "build" wait to the drain, so that it too is shown to end in time.
  deps.paths = std::make_shared<PokePaths>(l.engine, nullptr, nullptr, l.clock);
  // Zero children leaves out the line about stopped process groups, so the drain's sentence is the
  // single line logged.
  deps.kill_children = [] { return 0; };
  deps.logf = [&](std::string_view line) { log.emplace_back(line); };
  // An empty stop function is allowed and simply skipped.
  DrainReport r = ShutdownDaemon(deps, nullptr);
  EXPECT_TRUE(r.cut.empty());
  EXPECT_EQ(l.loop->work().InFlight(), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("kesh: drained in ")) << log[0];
}

TEST(MainLoop, ShutdownStopsTheTracesBesideTheRestAndNamesAStopThatOutlastsTheBound) {
  std::atomic<int> stops{0};
  ShutdownDeps deps;
  deps.kill_children = [] { return 0; };
  deps.stop_traces = [&stops] { ++stops; };
  // Neither server nor loop is set here, so the traces stand alone among the waits.
  EXPECT_TRUE(ShutdownDaemon(deps, nullptr).cut.empty());
  EXPECT_EQ(stops.load(), 1);

  // Shared, because the stop goes on after the shutdown has given up on it and must still have its
  // signal to wait on.
  auto held = std::make_shared<Signal>();
  deps.stop_traces = [held] { held->WaitFor(5 * kSecond); };
  // Far below the 5 s the stop may take, so the bound is what ends the wait.
  deps.bound = 150 * kMillisecond;
  EXPECT_EQ(ShutdownDaemon(deps, nullptr).cut, (std::vector<std::string>{"traces (1)"}));
  held->Close();
}

// The counter is held by reference, so it has to outlive the loop: the tests declare it first.
passes::Pass Counting(std::string name, Duration period, std::atomic<int>& runs) {
  passes::Pass p;
  p.name = std::move(name);
  p.period = period;
  p.body = [&runs](const passes::Run&) {
    runs.fetch_add(1);
    return passes::Outcome{};
  };
  return p;
}

TEST(MainLoop, PassesBehindOneDeclaredGateTickTogetherAndStretchWhileIdle) {
  FakeClock clock;
  std::vector<std::string> log;
  std::mutex log_mu;
  LineSink logf = [&](std::string_view l) {
    std::lock_guard g(log_mu);
    log.emplace_back(l);
  };
  auto cadence = std::make_shared<ScanCadence>(5 * kSecond, kMinute, 30 * kSecond, nullptr,
                                               clock.Now());
  std::atomic<int> first{0}, second{0}, free{0};
  passes::PassList list = {Counting("scan repos", 20 * kSecond, first),
                           Counting("backfill", 20 * kSecond, second),
                           Counting("goals", 20 * kSecond, free)};
  // The same gate name puts the first two passes in one slot; the third has no gate and keeps a
  // ticker of its own.
  list[0].gate = list[1].gate = passes::IdleGate{"repos", 2 * kMinute};
  LoopDeps d;
  d.clock = &clock;
  d.cadence = cadence;
  // The whole test covers 14 × 20 s = 280 s, so no scan takes place and the cadence hears of no
  // movement.
  d.scan = kHour;  // out of the way
  d.logf = logf;
  MainLoop loop(std::move(d), std::move(list));
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(20 * kSecond);
      loop.Step();
      ASSERT_TRUE(Eventually([&] { return loop.work().InFlight() == 0; }));
    }
  };
  ticks(2);  // active: every tick
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 2);
  // These ticks run from 60 s to 280 s. Two minutes between runs leaves room for two more, while
  // the ungated pass takes all twelve and ends at 2 + 12 = 14.
  ticks(12);  // idle from a minute on: every 2 min
  EXPECT_EQ(first.load(), 2 + 2);
  EXPECT_EQ(second.load(), first.load());  // the group moves as one
  EXPECT_EQ(free.load(), 14);              // an ungated pass is never stretched
  std::lock_guard g(log_mu);
  EXPECT_NE(std::find(log.begin(), log.end(), "repos: nothing moved for 1m0s; running every 2m0s"),
            log.end());
}

TEST(MainLoop, FirstPassesStartOnceAndInLoopPassesRunOnTheCallersThread) {
  FakeClock clock;
  std::atomic<int> early{0}, late{0};
  // Needs no lock: the pass that writes it runs on this thread, before StartPass returns.
  std::thread::id ran_on;
  passes::PassList list = {Counting("early", kMinute, early), Counting("late", kMinute, late)};
  list[0].at_start = true;
  passes::Pass inloop;
  inloop.name = "in loop";
  inloop.period = kMinute;
  inloop.flight = passes::Flight::kInLoop;
  inloop.body = [&ran_on](const passes::Run&) {
    ran_on = std::this_thread::get_id();
    return passes::Outcome{};
  };
  list.push_back(inloop);
  LoopDeps d;
  d.clock = &clock;
  MainLoop loop(std::move(d), std::move(list));
  // The clock has not moved, so no ticker is due and the at_start mark alone decides what runs.
  loop.StartFirstPasses();
  ASSERT_TRUE(Eventually([&] { return loop.work().InFlight() == 0; }));
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(loop.Started(), 1);
  EXPECT_TRUE(loop.StartPass("in loop"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(loop.Started(), 1);  // not a thread of its own: not counted
  EXPECT_FALSE(loop.StartPass("nobody declared this"));
}

// A unit is left only when its 1024 is exceeded: 1024 bytes stay "1024 B" and 1 << 20 stays
// "1024.0 KB", while one byte more gives "1.0 KB" and "1.0 MB".
TEST(MainLoop, BytesText) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1024, "1024 B"},          {1025, "1.0 KB"},
               {1 << 20, "1024.0 KB"}, {(1 << 20) + 1, "1.0 MB"}, {(1LL << 30) * 3, "3.0 GB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(BytesText(c.n), c.want);
  }
}

// Only a gap that just ended is named at start: one with a start and an
// end; the time before the first start ever has no start to name.
TEST(NotWatchingLines, OnlyARecentGapWithBothEnds) {
  const Time now = FromUnix(1'760'000'000);
  // A gap counts as recent up to two scans after its end. With 5 s that is 10 s, limit included:
  // the case ending 10 s ago is named, the one ending 11 s ago is not.
  const Duration scan = 5 * kSecond;
  auto period = [](Time from, Time to, const char* cause, bool unbounded = false) {
    wire::BlindPeriod p;
    p.from = from;
    p.to = to;
    p.cause = cause;
    p.unbounded = unbounded;
    return p;
  };
  // The cause is said in words, never as its stored name.
  const struct {
    const char* name;
    wire::BlindPeriod p;
    bool named;
    const char* words = "";
  } cases[] = {
      {"the gap this start closed", period(now - kHour, now, "daemon_not_running"), true, "daemon not running"},
      {"ended two scans ago", period(now - kHour, now - 2 * scan, "machine_asleep"), true, "machine asleep"},
      {"ended longer ago", period(now - kHour, now - 2 * scan - kSecond, "machine_asleep"), false},
      {"still open", period(now - kMinute, Time{}, "source_unreadable"), false},
      {"before the first start ever", period(Time{}, now, "daemon_not_running", true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    // The times go through the same LocalMinute as the code under test, so the expected text does
    // not depend on the machine's time zone.
    if (c.named)
      want.push_back("not watching " + LocalMinute(c.p.from) + " → " + LocalMinute(c.p.to) + " (" +
                     c.words + ")");
    EXPECT_EQ(NotWatchingLines({c.p}, now, scan), want);
  }
  EXPECT_EQ(NotWatchingLines({}, now, scan), std::vector<std::string>{});
}

// The signal descriptor reads whole signalfd records: a pipe carrying them
// stands in for it.
void SendSignal(int fd, int sig) {
  // Zeroed but for the signal number, the one field the reader uses. The record must be written
  // whole, since the reader takes a short read as a failed descriptor.
  signalfd_siginfo info{};
  info.ssi_signo = static_cast<uint32_t>(sig);
  ASSERT_EQ(::write(fd, &info, sizeof info), static_cast<ssize_t>(sizeof info));
}

TEST(ServeUntilSignal, DrainsOnTheFirstSignalAndTellsOfTheSecondOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::mutex mu;
  std::vector<std::string> log;
  LineSink logf = [&](std::string_view l) {
    std::lock_guard g(mu);
    log.emplace_back(l);
  };
  std::atomic<bool> loop_ended{false};
  // The pipe keeps the record until it is read, so it does not matter whether this thread or the
  // reader is first.
  std::thread sender([&] { SendSignal(p[1], SIGTERM); });
  ServeUntilSignal(
      p[0],
      [&](const Signal& stop) {
        // Returns once the stop signal closes, so loop_ended also proves that the stop got through
        // to the loop's thread.
        stop.Wait();
        loop_ended = true;
      },
      [&](const std::function<void()>& stop_loop) {
        // Both arrive while the drain is on: the interrupt gets the one line, and the SIGTERM
        // behind it must be read without a word.
        SendSignal(p[1], SIGINT);
        SendSignal(p[1], SIGTERM);
        ASSERT_TRUE(Eventually([&] {
          std::lock_guard g(mu);
          return log.size() >= 2;
        }));
        // Time enough for the second signal to be read, so that a wrong third line would be in the
        // log before its size is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop_loop();
        // Called twice on purpose: closing the stop signal has to happen once, however often the
        // shutdown asks.
        stop_loop();
      },
      logf);
  sender.join();
  EXPECT_TRUE(loop_ended.load());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "kesh: shutting down");
  EXPECT_EQ(log[1], "kesh: interrupt during the drain — still draining (at most 10s)");
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace kesh::daemon

namespace kesh::daemon {
namespace {

TEST(MainLoop, TheReposPassRunsTheScanThenWakesTheBuild) {
  testing::FakeClock clock;
  std::atomic<int> ran{0};
  LoopDeps d;
  d.clock = &clock;
  passes::PassList list;
  list.push_back(topics::workspaces::ReposPass([&](Time) { ran.fetch_add(1); }, 20 * kSecond,
                                               2 * kMinute));
  ASSERT_TRUE(passes::Validate(list).has_value());
  EXPECT_EQ(list[0].name, "repos");
  ASSERT_TRUE(list[0].gate);
  EXPECT_EQ(list[0].gate->name, "repos");
  EXPECT_EQ(list[0].gate->idle_every, 2 * kMinute);
  EXPECT_EQ(list[0].flight, passes::Flight::kSingle);
  // Its run is reported as a change, so the loop wakes the maintainer.
  const Context ctx = Context::Background();
  // Calls the body directly, since this loop has no paths through which a wake could be seen. It
  // also makes the first run, which is why the count in the loop below starts at 2.
  EXPECT_TRUE(list[0].body(passes::Run{ctx, clock, clock.Now()}).changed);
  EXPECT_EQ(ran.load(), 1);
  MainLoop loop(std::move(d), std::move(list));
  for (int i = 2; i <= 3; ++i) {
    // One period per step: with no cadence the two-minute gate does not stretch the pass, so each
    // tick gives one run.
    clock.Advance(20 * kSecond);
    loop.Step();
    ASSERT_TRUE(Eventually([&] { return loop.work().InFlight() == 0 && ran.load() == i; }));
  }
}

}  // namespace
}  // namespace kesh::daemon
