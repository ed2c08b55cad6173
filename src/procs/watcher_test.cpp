/*
 * Drives Poll with a fake process table, probe, folder scan and liveness check, so timing and
 * failures are entirely the test's to set. FakeMachine supplies the operations and records the
 * calls, while the tests step the clock from kWatchT0 and check the paths, the change flag and the
 * counters. The last two tests cover root comparison and command names without polling.
 */
#include "procs/watcher.h"

#include <gtest/gtest.h>

namespace kesh::procs {
namespace {

const Time kWatchT0 = FromUnix(1'800'000'000);
constexpr Duration kEvery = 30 * kSecond;

// A watcher whose operations are the test's: a settable process table and
// a probe that answers a settable map and records what it was asked.
struct FakeMachine {
  std::vector<Proc> table;
  bool list_fails = false;
  PathPids holds;
  bool probe_fails = false;
  PathPids full;
  std::set<int64_t> dead;
  int lists = 0;
  int fulls = 0;
  std::vector<std::vector<int64_t>> asked;

  // The operations capture this, so the FakeMachine must outlive the watcher and stay where it is;
  // a test changes the machine's fields between polls to change what the watcher sees.
  Watcher Make(std::vector<std::string> roots = {"/r"}) {
    Watcher w(roots);
    w.List = [this]() -> Result<std::vector<Proc>> {
      ++lists;
      if (list_fails) return Fail(Code::kUnavailable, "no table");
      return table;
    };
    w.Probe = [this](const std::vector<int64_t>& pids,
                     const std::vector<std::string>&) -> Result<PathPids> {
      // Recorded before the failure check, so failed probes are in asked too.
      asked.push_back(pids);
      if (probe_fails) return Fail(Code::kDeadlineExceeded, "slow");
      return holds;
    };
    w.Full = [this](const std::vector<std::string>&) {
      ++fulls;
      return full;
    };
    w.Alive = [this](int64_t pid) { return !dead.contains(pid); };
    return w;
  }
};

TEST(ProcsWatcher, TheProbeRunsAgainOnlyAfterTenIntervalsOrWhenSomethingChanged) {
  FakeMachine m;
  m.table = {{.PID = 7, .Start = 100, .Comm = "node"},
             {.PID = 3, .Start = 200, .Comm = "claude"},
             {.PID = 9, .Start = 300, .Comm = "bash"}};
  m.holds = {{"/r/a.jsonl", 3}};
  Watcher w = m.Make();

  Watcher::Answer first = w.Poll(kWatchT0, kEvery, false, false);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.paths, (PathPids{{"/r/a.jsonl", 3}}));
  ASSERT_EQ(m.asked.size(), 1u);
  // The table lists 7 before 3 and also holds bash: the probe gets sorted pids without the bash
  // process.
  EXPECT_EQ(m.asked[0], (std::vector<int64_t>{3, 7}));

  // The steps share one watcher, so their order matters. Times are offsets from the first Poll,
  // and probes and lists are running totals. At 270 s the last probe is nine intervals old and is
  // not repeated; at 300 s the age is no longer below ten intervals, so it is.
  struct Step {
    std::string name;
    Duration at;
    bool new_file = false, moved = false;
    std::function<void()> change;
    int probes;  // total after the step
    int lists;
  } steps[] = {
      {"between listings", 10 * kSecond, false, false, nullptr, 1, 1},
      {"same set, next listing", 30 * kSecond, false, false, nullptr, 1, 2},
      {"nine intervals", 270 * kSecond, false, false, nullptr, 1, 3},
      {"ten intervals", 300 * kSecond, false, false, nullptr, 2, 4},
      {"new file between listings waits", 310 * kSecond, true, false, nullptr, 2, 4},
      {"new file at the listing", 330 * kSecond, false, false, nullptr, 3, 5},
      {"moved", 360 * kSecond, false, true, nullptr, 4, 6},
      {"quiet", 390 * kSecond, false, false, nullptr, 4, 7},
      {"same id, new start", 420 * kSecond, false, false,
       [&] { m.table[0].Start = 101; }, 5, 8},
      {"quiet again", 450 * kSecond, false, false, nullptr, 5, 9},
      {"a codex process", 480 * kSecond, false, false,
       [&] { m.table.push_back({.PID = 11, .Start = 5, .Comm = "codex-exec"}); }, 6, 10},
      {"codex probes every listing", 510 * kSecond, false, false, nullptr, 7, 11},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.change) s.change();
    Watcher::Answer a = w.Poll(kWatchT0 + s.at, kEvery, s.new_file, s.moved);
    // The fake keeps answering the same map, so even a round that probes reports no change.
    EXPECT_FALSE(a.changed);
    EXPECT_EQ(static_cast<int>(m.asked.size()), s.probes);
    // Probes would also count folder scans, but no listing fails here, so it equals the probes
    // asked.
    EXPECT_EQ(w.Probes, s.probes);
    EXPECT_EQ(m.lists, s.lists);
  }
  EXPECT_EQ(m.asked.back(), (std::vector<int64_t>{3, 7, 11}));
}

TEST(ProcsWatcher, AnExitedHolderLeavesAtTheNextPollEvenBetweenListings) {
  FakeMachine m;
  m.table = {{.PID = 3, .Start = 1, .Comm = "claude"}, {.PID = 4, .Start = 1, .Comm = "claude"}};
  m.holds = {{"/r/a.jsonl", 3}, {"/r/b.jsonl", 4}};
  Watcher w = m.Make();
  EXPECT_EQ(w.Poll(kWatchT0, kEvery, false, false).paths.size(), 2u);
  m.dead.insert(3);
  // One second after the listing is well inside the interval, so only the liveness check can
  // remove the entry; lists staying at 1 confirms it.
  Watcher::Answer a = w.Poll(kWatchT0 + kSecond, kEvery, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.paths, (PathPids{{"/r/b.jsonl", 4}}));
  EXPECT_EQ(m.lists, 1);
  EXPECT_FALSE(w.Poll(kWatchT0 + 2 * kSecond, kEvery, false, false).changed);
}

TEST(ProcsWatcher, AProcessHoldingTwoTranscriptsIsLeftOut) {
  FakeMachine m;
  m.table = {{.PID = 3, .Start = 1, .Comm = "claude"}, {.PID = 4, .Start = 1, .Comm = "codex"}};
  // Process 3 appears under two paths, and neither is expected in the answer; the lone file of
  // process 4 stays.
  m.holds = {{"/r/a.jsonl", 3}, {"/r/b.jsonl", 3}, {"/r/c.jsonl", 4}};
  Watcher w = m.Make();
  EXPECT_EQ(w.Poll(kWatchT0, kEvery, false, false).paths, (PathPids{{"/r/c.jsonl", 4}}));
}

TEST(ProcsWatcher, AFailedProbeKeepsTheAnswerAndForcesTheNextProbe) {
  FakeMachine m;
  m.table = {{.PID = 3, .Start = 1, .Comm = "claude"}};
  m.holds = {{"/r/a.jsonl", 3}};
  m.probe_fails = true;
  Watcher w = m.Make();
  Watcher::Answer a = w.Poll(kWatchT0, kEvery, false, false);
  // The first round reports a change even when its probe fails, because nothing had been answered
  // before.
  EXPECT_TRUE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  EXPECT_EQ(w.ProbeErrs, 1);

  m.probe_fails = false;
  a = w.Poll(kWatchT0 + kEvery, kEvery, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.paths, (PathPids{{"/r/a.jsonl", 3}}));

  m.probe_fails = true;
  m.holds.clear();
  // The moved flag is what gets this round to probe: the candidates are the same and the last
  // probe succeeded one interval ago. The failure then leaves the earlier path in place, although
  // holds is already empty.
  a = w.Poll(kWatchT0 + 2 * kEvery, kEvery, false, true);
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(a.paths, (PathPids{{"/r/a.jsonl", 3}}));
  EXPECT_EQ(w.ProbeErrs, 2);
  m.probe_fails = false;
  // No flag is passed, yet the probe runs because the last one failed, and now the emptied map
  // comes through.
  a = w.Poll(kWatchT0 + 3 * kEvery, kEvery, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  // Failed probes count as well: two failed and two succeeded.
  EXPECT_EQ(w.Probes, 4);
}

TEST(ProcsWatcher, AFailedListingFallsBackToTheFolderScan) {
  FakeMachine m;
  m.list_fails = true;
  m.full = {{"/r/a.jsonl", 3}};
  Watcher w = m.Make();
  Watcher::Answer a = w.Poll(kWatchT0, kEvery, true, false);
  EXPECT_TRUE(a.changed);
  EXPECT_EQ(a.paths, m.full);
  EXPECT_EQ(m.fulls, 1);
  EXPECT_EQ(w.Probes, 1);
  // The folder scan runs again at each due listing that fails, but an equal map is no change.
  EXPECT_FALSE(w.Poll(kWatchT0 + kEvery, kEvery, false, false).changed);
  EXPECT_EQ(m.fulls, 2);
  EXPECT_TRUE(m.asked.empty());
}

TEST(ProcsWatcher, NoRuntimeProcessNeedsNoProbe) {
  FakeMachine m;
  m.table = {{.PID = 9, .Start = 1, .Comm = "bash"}};
  Watcher w = m.Make();
  Watcher::Answer a = w.Poll(kWatchT0, kEvery, false, false);
  EXPECT_TRUE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  // With no candidates the answer is settled as empty without calling Probe.
  EXPECT_EQ(w.Probes, 0);
}

TEST(ProcsWatcher, AZeroIntervalSwitchesWatchingOff) {
  FakeMachine m;
  m.table = {{.PID = 3, .Start = 1, .Comm = "claude"}};
  m.holds = {{"/r/a.jsonl", 3}};
  Watcher off = m.Make();
  EXPECT_TRUE(off.Poll(kWatchT0, Duration::zero(), false, false).changed);
  // A negative interval acts like zero, and the raised flags do not bring about a listing.
  Watcher::Answer a = off.Poll(kWatchT0 + kHour, -kSecond, true, true);
  EXPECT_FALSE(a.changed);
  EXPECT_TRUE(a.paths.empty());
  EXPECT_EQ(m.lists, 0);
  EXPECT_EQ(off.Probes, 0);

  // Switching off a watcher that had an answer empties it: a change.
  Watcher on = m.Make();
  EXPECT_EQ(on.Poll(kWatchT0, kEvery, false, false).paths.size(), 1u);
  EXPECT_TRUE(on.Poll(kWatchT0 + kSecond, Duration::zero(), false, false).changed);
}

TEST(ProcsWatcher, WatchesComparesTheNonBlankRootsInOrder) {
  Watcher w({"/a", "", " ", "/b"});
  EXPECT_EQ(w.roots(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(w.Watches({"/a", "/b"}));
  EXPECT_TRUE(w.Watches({"", "/a", "/b", ""}));
  EXPECT_FALSE(w.Watches({"/b", "/a"}));
  EXPECT_FALSE(w.Watches({"/a"}));
}

TEST(ProcsRuntime, CommandNames) {
  // The claude and codex names match by prefix, but node must match exactly, so nodejs is refused.
  // The text up to the last slash is ignored, and case counts.
  struct Case {
    std::string comm;
    bool want;
  } cases[] = {
      {"claude", true},      {"codex", true},    {"node", true},    {"claude-code", true},
      {"codex-linux", true}, {"/usr/bin/node", true}, {"nodejs", false}, {"xclaude", false},
      {"bash", false},       {"", false},        {"Claude", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeCommand(c.comm), c.want) << c.comm;
}

}  // namespace
}  // namespace kesh::procs
