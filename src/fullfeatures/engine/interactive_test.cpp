/*
 * Exercises the ways work is marked for the engine's maintainer: interactive topics through Needs,
 * topic and process marks through Marks, and the JournalTails bookkeeping beneath them. Marks
 * gather until they are taken, and a taken set can be restored if its work has to be done again. A
 * counting door stands in for the maintainer, so the tests can tell a wake from a kick. The last
 * tests cover contract lookups and the memo base that a snapshot sets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/engine.h"
#include "engine/maintain/maintain.h"
#include "engine/family_needs.h"
#include "daemon/testing/engine_features.h"
#include "registry/testing/book_fixture.h"

namespace kesh::engine {
namespace {

// Sets neither StateDir nor Index, and names a price file that is not expected to exist, so these
// engines are built without the state paths a restart test would give.
config::Config NoState() {
  config::Config c;
  c.Prices = "/nonexistent/prices.toml";
  return c;
}

// The counters are atomic because the concurrent test below calls Wake from four marker threads at
// once.
class CountingDoor : public MaintainerDoor {
 public:
  void Wake() override { wakes++; }
  void Kick() override { kicks++; }
  std::atomic<int> wakes{0};
  std::atomic<int> kicks{0};
};

// The callback and the wake are independent. The first empty mark comes before a door is set and
// only calls back; the second does both, which leaves calls at 2 but wakes at 1. An empty list
// never makes InteractiveWaiting true.
TEST(InteractiveMarks, EmptyListStillCallsBackAndWakes) {
  auto e = Engine::New(NoState(), WithFeatures());
  auto door = std::make_shared<CountingDoor>();
  int calls = 0;
  e->Needs().SetOnInteractive([&] { calls++; });
  e->Needs().MarkInteractive({});
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(e->Needs().InteractiveWaiting());
  EXPECT_FALSE(e->Needs().MaintainerRunning());
  e->Needs().SetMaintainer(door);
  EXPECT_TRUE(e->Needs().MaintainerRunning());
  e->Needs().MarkInteractive({});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(door->wakes.load(), 1);
  EXPECT_EQ(door->kicks.load(), 0);
  EXPECT_FALSE(e->Needs().InteractiveWaiting());
}

// Marks gather as a set: {sessions} and then {sessions, work} are taken as two names. Taking also
// empties the set, so a second take gets nothing.
TEST(InteractiveMarks, ATopicMarkedTwiceIsTakenOnce) {
  auto e = Engine::New(NoState(), WithFeatures());
  e->Needs().MarkInteractive({"sessions"});
  e->Needs().MarkInteractive({"sessions", "work"});
  EXPECT_TRUE(e->Needs().InteractiveWaiting());
  EXPECT_EQ(e->Needs().TakeInteractive(), (TopicNameSet{"sessions", "work"}));
  EXPECT_TRUE(e->Needs().TakeInteractive().empty());
  EXPECT_FALSE(e->Needs().InteractiveWaiting());
}

// MarkTopics goes through the journal and kicks the door, where MarkInteractive wakes it. An empty
// list neither kicks nor counts. Two topics in one call give a single kick but a "remark" entry
// each, grouped by topic name, with sequence 0 since no journal row stands behind them.
TEST(InteractiveMarks, MarkTopicsReMarksWholeAndKicks) {
  auto e = Engine::New(NoState(), WithFeatures());
  auto door = std::make_shared<CountingDoor>();
  e->Needs().SetMaintainer(door);
  e->Marks().MarkTopics({});
  EXPECT_EQ(door->kicks.load(), 0);
  EXPECT_EQ(e->Journal().Outstanding(), 0);
  e->Marks().MarkTopics({"team", "workspaces"});
  EXPECT_EQ(door->kicks.load(), 1);
  EXPECT_EQ(door->wakes.load(), 0);
  std::vector<DirtyEntry> dirty = e->Journal().DirtyMarks();
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[0], (DirtyEntry{"remark", "team", 0, {}, true, false, 1}));
  EXPECT_EQ(dirty[1].Group, "workspaces");
  // Clearing the door must be allowed while marks still arrive: the next mark has no door to kick,
  // so the count stays at 1.
  e->Needs().SetMaintainer(nullptr);
  e->Marks().MarkTopics({"team"});
  EXPECT_EQ(door->kicks.load(), 1);
}

// A topic narrowed to ses_a and ses_b loses its ID list when re-marked, because whole covers every
// ID. It keeps the store sequence 7 from the recorded mark. The two re-marks share one dirty entry
// with Marks at 2, while Outstanding rises by one for each.
TEST(RemarkTopics, MakesANarrowedTopicWholeAndCountsEachReMark) {
  JournalTails t({}, nullptr, Contract());
  int kicks = 0;
  t.SetOnMarks([&] { kicks++; });
  t.Record({Mark{"registry", "reg.session", {"ses_a", "ses_b"}, 7, false, false}});
  ASSERT_EQ(kicks, 1);
  int before = t.Outstanding();
  t.RemarkTopics({"sessions"});
  t.RemarkTopics({"sessions"});
  EXPECT_EQ(kicks, 1);  // re-marks do not call OnMarks
  EXPECT_EQ(t.Outstanding(), before + 2);
  std::vector<TopicMark> topics = t.DirtyTopics();
  auto it = std::find_if(topics.begin(), topics.end(),
                         [](const TopicMark& m) { return m.Topic == "sessions"; });
  ASSERT_NE(it, topics.end());
  EXPECT_TRUE(it->Whole);
  EXPECT_TRUE(it->IDs.empty());
  EXPECT_EQ(it->Seqs, (StoreSeqs{{"registry", 7}}));
  for (const DirtyEntry& d : t.DirtyMarks())
    if (d.Store == "remark") {
      EXPECT_EQ(d.Marks, 2);
    }
}

// Restore treats its two halves differently: topics come back only if they are listed, dirty
// entries come back regardless. The second Record simulates a write that lands between Take and
// Restore, so both merging and re-adding are covered.
TEST(RestoreMarks, AListedTopicComesBackAndEveryDirtyEntry) {
  JournalTails t({}, nullptr, Contract());
  t.Record({Mark{"registry", "reg.session", {"ses_a"}, 3, false, false},
            Mark{"work", "work.plan", {}, 9, false, false}});
  TakenMarks taken = t.Take();
  ASSERT_EQ(t.Outstanding(), 0);
  ASSERT_TRUE(t.DirtyTopics().empty());

  // Written again while the wake ran.
  t.Record({Mark{"registry", "reg.session", {"ses_b"}, 5, false, false}});
  int before = t.Outstanding();
  t.Restore(taken, {"sessions", "plans", "health"});

  std::vector<TopicMark> got = t.DirtyTopics();
  std::vector<std::string> names;
  for (const TopicMark& m : got) names.push_back(m.Topic + "/" + m.By);
  // sessions merges into the entry already there; plans comes back new;
  // health was not taken; mirel, explorations and scopes were not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"agents/session", "sessions/session", "runs/session",
                                             "flowcharts/", "plans/", "scratchpad/"}));
  // Merging a topic joins the IDs: ses_b was there from the later write and ses_a returns from the
  // taken set.
  for (const TopicMark& m : got)
    if (m.Topic == "sessions") {
      EXPECT_EQ(m.IDs, (std::vector<std::string>{"ses_a", "ses_b"}));
    }
  // The taken set held two marks, yet the restore adds one to the outstanding count.
  EXPECT_EQ(t.Outstanding(), before + 1);

  std::vector<DirtyEntry> dirty = t.DirtyMarks();
  ASSERT_EQ(dirty.size(), 2u);
  EXPECT_EQ(dirty[0].Group, "reg.session");
  // Here the counts add up, 1 + 1, but the entities are not joined as the topic's IDs are; ses_a
  // survives only in the topic mark.
  EXPECT_EQ(dirty[0].Marks, 2);
  EXPECT_EQ(dirty[0].Seq, 5);  // the entry there keeps its own sequence
  EXPECT_EQ(dirty[0].Entities, (std::vector<std::string>{"ses_b"}));
  EXPECT_EQ(dirty[1], (DirtyEntry{"work", "work.plan", 9, {}, true, false, 1}));
}

// The taken entry is whole and the newer one names only x. If the merge kept the newer flag, the
// rest of the store would go unmarked, so whole must win. With no topics listed, the dirty topics
// seen at the end come from the second Record.
TEST(RestoreMarks, WholeTravelsOnAMergedDirtyEntry) {
  JournalTails t({}, nullptr, Contract());
  t.Record({Mark{"registry", "resync", {}, 4, true, false}});
  TakenMarks taken = t.Take();
  t.Record({Mark{"registry", "resync", {"x"}, 6, false, false}});
  t.Restore(taken, {});
  std::vector<DirtyEntry> dirty = t.DirtyMarks();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_TRUE(dirty[0].Whole);
  EXPECT_EQ(dirty[0].Marks, 2);
  EXPECT_TRUE(t.DirtyTopics().size() > 0);
}

// Each marker uses its own range of names, for example thread 1 with j = 5 marks t205, so 4 * 200
// calls give 800 distinct names. A name lost between a mark and a take would show as a smaller
// set. Callbacks and wakes must also number 800, however the takes fall in between.
TEST(InteractiveMarks, ConcurrentMarkersAndTakesLoseNothing) {
  auto e = Engine::New(NoState(), WithFeatures());
  auto door = std::make_shared<CountingDoor>();
  e->Needs().SetMaintainer(door);
  std::atomic<int> calls{0};
  e->Needs().SetOnInteractive([&] { calls++; });
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> ths;
  for (int i = 0; i < kThreads; ++i)
    ths.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) e->Needs().MarkInteractive({"t" + std::to_string(i * kEach + j)});
    });
  TopicNameSet all;
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done.load()) {
      TopicNameSet got = e->Needs().TakeInteractive();
      all.insert(got.begin(), got.end());
    }
  });
  for (auto& t : ths) t.join();
  done = true;
  taker.join();
  // Picks up names marked after the taker's last round. It runs after the join, so the plain set
  // is never touched by two threads.
  TopicNameSet rest = e->Needs().TakeInteractive();
  all.insert(rest.begin(), rest.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(calls.load(), kThreads * kEach);
  EXPECT_EQ(door->wakes.load(), kThreads * kEach);
}

// Probing needs a build that has a book; without either it marks nothing and returns 0. With one,
// a session is marked only when its process is reported gone, and the mark names that session
// alone.
TEST(ProcessMarks, OnlySessionsWhoseProcessIsGoneAreMarked) {
  using namespace registry::bookfix;
  auto e = Engine::New(NoState(), WithFeatures());
  EXPECT_EQ(e->Marks().ProbeHeldPIDs(), 0);  // no build yet
  auto f = std::make_shared<FastInputs>();
  e->SetFastLocked(f);               // single-threaded here
  EXPECT_EQ(e->Marks().ProbeHeldPIDs(), 0);  // a build without a book

  registry::Session a = Live("a", 10 * kSecond, 4242);
  registry::Session b = Live("b", 10 * kSecond, 4343);
  // Shared with the book's probe, so inserting a PID later makes that process look gone without
  // publishing a new book.
  auto dead = std::make_shared<std::set<int64_t>>();
  f->book = std::make_shared<registry::Book>(NewBook(Publish({a, b}), In(dead)));
  int kicks = 0;
  e->Journal().SetOnMarks([&] { kicks++; });
  EXPECT_EQ(e->Marks().ProbeHeldPIDs(), 0);
  EXPECT_EQ(kicks, 0);
  EXPECT_TRUE(e->Journal().DirtyMarks().empty());

  dead->insert(4343);
  EXPECT_EQ(e->Marks().ProbeHeldPIDs(), 1);
  EXPECT_EQ(kicks, 1);
  std::vector<DirtyEntry> dirty = e->Journal().DirtyMarks();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0], (DirtyEntry{"probe", "probe.pids", 0, {b.ID}, false, false, 1}));
  std::vector<TopicMark> topics = e->Journal().DirtyTopics();
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].Topic, "agents");
  EXPECT_EQ(topics[1].IDs, std::vector<std::string>{b.ID});

  // The halves apart, as the reconciliation calls them.
  EngineMarks::HeldProbes h = e->Marks().HeldPIDProbes();
  EXPECT_EQ(h.probes.size(), 2u);
  // A probe that answers true means the process is still there, so neither of the two sessions is
  // marked.
  EXPECT_EQ(e->Journal().MarkGone(h.probes, [](int64_t, Time) { return true; }), 0);
}

// An empty list leaves no mark and no kick. Two sessions share one mark, hence one kick, and both
// topics it reaches stay narrowed to those IDs.
TEST(ProcessMarks, MarkPIDsMovedRecordsOneNarrowMarkAndKicks) {
  auto e = Engine::New(NoState(), WithFeatures());
  int kicks = 0;
  e->Journal().SetOnMarks([&] { kicks++; });
  e->Journal().MarkPIDsMoved({});
  EXPECT_EQ(kicks, 0);
  e->Journal().MarkPIDsMoved({"ses_a", "ses_b"});
  EXPECT_EQ(kicks, 1);
  std::vector<TopicMark> topics = e->Journal().DirtyTopics();
  ASSERT_EQ(topics.size(), 2u);
  for (const TopicMark& m : topics) {
    EXPECT_FALSE(m.Whole);
    EXPECT_EQ(m.By, "session");
    EXPECT_EQ(m.IDs, (std::vector<std::string>{"ses_a", "ses_b"}));
  }
}

TEST(ReachesGather, FollowsDerivedTopicsToTheGatherReaders) {
  struct Case {
    TopicNameSet want;
    bool reaches;
  };
  // The table holds topics on both sides: work reaches the gather, spend does not, and an empty
  // set reaches nothing.
  for (const Case& c : std::vector<Case>{{{"sessions"}, true},
                                         {{"runtimes"}, true},
                                         {{"spend"}, false},
                                         {{"health"}, false},
                                         {{"definitions"}, false},
                                         {{"work"}, true},
                                         {{}, false}}) {
    // The first topic labels a failing case; the empty set has no first element to dereference, so
    // it gets a fixed label.
    SCOPED_TRACE(c.want.empty() ? "(none)" : *c.want.begin());
    EXPECT_EQ(ReachesGather(*Contract(), c.want), c.reaches);
  }
}

TEST(UnitSiteName, JoinsTheUnitsTopics) {
  EXPECT_EQ(Contract()->SiteName(4), "build agents+sessions");
  EXPECT_EQ(Contract()->SiteName(6), "build health");
  EXPECT_EQ(Contract()->SiteName(16), "");
}

// Both snapshots use the same time, about fifty years past the zero Time, so the maintainer is the
// only difference between them.
TEST(MemoBase, OnlyABuildWithAMaintainerSetsIt) {
  auto e = Engine::New(NoState(), WithFeatures());
  (void)e->Snapshot(Time{} + std::chrono::hours(24 * 365 * 50));
  EXPECT_FALSE(e->Needs().MemoBaseLocked().has_value());  // one-shot: left alone
  e->Needs().SetMaintainer(std::make_shared<CountingDoor>());
  (void)e->Snapshot(Time{} + std::chrono::hours(24 * 365 * 50));
  EXPECT_TRUE(e->Needs().MemoBaseLocked().has_value());
}

}  // namespace
}  // namespace kesh::engine
