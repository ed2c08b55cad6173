/*
 * Feeds spend reports into a real engine on a temporary state folder and a fake clock, then
 * compares what was stored with what the engine shows. Reports enter through NoteSpent, are summed
 * by quarter hour and model, and are read back either from the table, through a second registry,
 * or from the engine's own View. Rows stored by another registry join that view at a refresh, and
 * samples of a swept transcript are folded in from the index. The last case runs a bare tally that
 * has no registry behind it.
 */
#include "upkeep/upkeep.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"

namespace kesh::engine {
namespace {

using kesh::testing::FakeClock;
using kesh::testing::TempDir;
using upkeep::UpkeepKey;
using upkeep::UpkeepTally;

Time UTC(int day, int h, int m) { return FromCivil(2026, 12, day, h, m, 0); }

// The parameters run input, output, read, write, but the aggregate is filled as input, write,
// read, output: Use(1, 2, 3, 4) gives Usage{1, 4, 3, 2}. The expected rows in the tests follow the
// parameter order.
runtimes::Usage Use(int64_t in, int64_t out = 0, int64_t read = 0, int64_t write = 0) {
  return runtimes::Usage{in, write, read, out};
}

class Upkeep : public ::testing::Test {
 protected:
  Upkeep() : state_(dir_.Sub("state")), clock_(UTC(17, 10, 0)) {}

  std::unique_ptr<Engine> New(Duration retention = 24 * kHour) {
    config::Config c;
    c.StateDir = state_;
    c.Index = state_ + "/index.gob";
    c.Prices = state_ + "/prices.toml";
    c.Retention = retention;
    EngineOptions o;
    // The options carry a pointer, so clock_ must outlive the engine; the engines are locals of
    // the test bodies and go before the fixture does.
    o.clock = &clock_;
    o.notice = [](std::string_view) {};
    return Engine::New(c, WithFeatures(std::move(o)));
  }
  // Opens its own registry on the folder, so the rows are what was stored and not what the engine
  // remembers. A failed read fails the test and gives an empty list.
  std::vector<registry::UpkeepRow> Table() {
    auto other = registry::Registry::New(state_);
    auto rows = other->Upkeep().Upkeep(Time{});
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<registry::UpkeepRow>{};
  }

  // Must stay first: members are built in declaration order, and state_ is made from dir_.
  TempDir dir_;
  std::string state_;
  FakeClock clock_;
};

TEST_F(Upkeep, ReportsSumIntoTheirQuarterHourSlots) {
  auto e = New();
  // 10:07 and 10:14 both fall in the slot starting at 10:00, while 10:15 already opens the next
  // one. The two opus reports of the first slot add up to 11, 22, 33 and 44.
  e->Upkeep().NoteSpent("s1", {{"opus", Use(1, 2, 3, 4)}}, UTC(17, 10, 7));
  e->Upkeep().NoteSpent("s1", {{"opus", Use(10, 20, 30, 40)}, {"haiku", Use(5)}}, UTC(17, 10, 14));
  e->Upkeep().NoteSpent("s2", {{"opus", Use(100)}}, UTC(17, 10, 15));
  const std::vector<registry::UpkeepRow> want = {
      {UTC(17, 10, 0), "haiku", {5, 0, 0, 0}},
      {UTC(17, 10, 0), "opus", {11, 22, 33, 44}},
      {UTC(17, 10, 15), "opus", {100, 0, 0, 0}},
  };
  EXPECT_EQ(Table(), want);
  auto view = e->Upkeep().View();
  ASSERT_TRUE(view);
  ASSERT_EQ(view->size(), 3u);
  EXPECT_EQ(view->at(UpkeepKey{UTC(17, 10, 0), "opus"}).output, 22);
  EXPECT_EQ(e->Upkeep().TalliedSet(), (std::set<std::string>{"s1", "s2"}));
  EXPECT_TRUE(e->Close());
}

TEST_F(Upkeep, ZeroReportsMarkTheSessionAndNegativeOnesAreDropped) {
  LogCapture log;
  auto e = New();
  // An all-zero report stores no row but still marks the session as tallied.
  e->Upkeep().NoteSpent("zero", {{"opus", Use(0)}}, UTC(17, 10, 1));
  // One negative count drops the whole report: the valid opus count of 5 is not stored either, and
  // the session stays unmarked.
  e->Upkeep().NoteSpent("minus", {{"opus", Use(5)}, {"haiku", Use(3, -7)}}, UTC(17, 10, 2));
  EXPECT_TRUE(Table().empty());
  EXPECT_EQ(e->Upkeep().TalliedSet(), std::set<std::string>{"zero"});
  EXPECT_TRUE(log.Contains("upkeep: a spend report of session \"minus\" holds a negative count"))
      << (log.Messages().empty() ? "" : log.Messages()[0]);
  EXPECT_TRUE(e->Close());
}

TEST_F(Upkeep, TheTallyKeepsEightDaysWhateverTheRetention) {
  auto e = New(72 * kHour);
  // Eight days and fifteen minutes before the last report, so just too old. The row of the 12th is
  // five days old and stays, although the retention is three days.
  e->Upkeep().NoteSpent("s1", {{"opus", Use(1)}}, UTC(9, 9, 45));
  e->Upkeep().NoteSpent("s1", {{"opus", Use(2)}}, UTC(12, 10, 0));
  e->Upkeep().NoteSpent("s1", {{"opus", Use(3)}}, UTC(17, 10, 0));
  // The last report ages out the one more than eight days before it.
  const std::vector<registry::UpkeepRow> want = {
      {UTC(12, 10, 0), "opus", {2, 0, 0, 0}},
      {UTC(17, 10, 0), "opus", {3, 0, 0, 0}},
  };
  EXPECT_EQ(Table(), want);
  EXPECT_EQ(e->Upkeep().View()->size(), 2u);
  EXPECT_TRUE(e->Close());
}

TEST_F(Upkeep, AnotherProcesssRowIsSeenAfterARefreshAndNoOtherReadIsMade) {
  auto e = New();
  e->Upkeep().NoteSpent("s1", {{"opus", Use(1)}}, UTC(17, 9, 0));
  ASSERT_EQ(e->Upkeep().View()->size(), 1u);
  {
    auto other = registry::Registry::New(state_);
    // Stored with the time 9:31 and found below under 9:30, the start of its quarter hour.
    ASSERT_TRUE(other->Upkeep().AddUpkeepRows({{UTC(17, 9, 31), "haiku", {4, 0, 0, 0}}}, Time{}));
  }
  EXPECT_EQ(e->Upkeep().View()->size(), 1u);
  e->Upkeep().RefreshUpkeep(clock_.Now());
  auto view = e->Upkeep().View();
  ASSERT_EQ(view->size(), 2u);
  EXPECT_EQ(view->at(UpkeepKey{UTC(17, 9, 30), "haiku"}).input, 4);

  // Nothing was written since the last refresh, so this one must not read the table again. Other
  // statements are allowed.
  std::vector<std::string> statements;
  e->Reg()->SetStatementTrace([&](std::string_view sql) { statements.emplace_back(sql); });
  e->Upkeep().RefreshUpkeep(clock_.Now());
  e->Reg()->SetStatementTrace(nullptr);
  for (const std::string& s : statements) EXPECT_EQ(s.find("FROM upkeep"), std::string::npos) << s;
  // This compares pointers: the same view object is still served, not an equal one built anew.
  EXPECT_EQ(e->Upkeep().View(), view);
  EXPECT_TRUE(e->Close());
}

TEST_F(Upkeep, ASweptTranscriptFoldsOnlyUnreportedClaudeSamples) {
  auto e = New();
  e->Upkeep().NoteSpent("reported", {{"opus", Use(0)}}, UTC(17, 9, 0));
  const std::string path = state_ + "/children/x.jsonl";
  txindex::FileState st;
  // Only the first two samples count, giving 11, 2, 3 and 4 in the slot of 9:00. The third belongs
  // to a reported session, the fourth is not Claude's, and the last is sixteen days old.
  st.Samples = {
      {"claude", "opus", "quiet", UTC(17, 9, 5), 1, 2, 3, 4},
      {"claude", "opus", "quiet", UTC(17, 9, 10), 10, 0, 0, 0},
      {"claude", "opus", "reported", UTC(17, 9, 6), 100, 0, 0, 0},
      {"codex", "gpt", "quiet", UTC(17, 9, 7), 1000, 0, 0, 0},
      {"claude", "opus", "quiet", UTC(1, 9, 0), 5000, 0, 0, 0},
  };
  e->Index().Put(path, st);
  // Gives back the work to be run later and leaves the index entry alone; running it stores the
  // rows and removes the entry. For a path with no entry the result is an empty function.
  std::function<void()> fold = e->Upkeep().FoldSwept(path, clock_.Now());
  ASSERT_TRUE(fold);
  EXPECT_TRUE(e->Index().Get(path));
  fold();
  EXPECT_FALSE(e->Index().Get(path));
  const std::vector<registry::UpkeepRow> want = {{UTC(17, 9, 0), "opus", {11, 2, 3, 4}}};
  EXPECT_EQ(Table(), want);
  EXPECT_FALSE(e->Upkeep().FoldSwept(path, clock_.Now()));

  // All of a transcript's samples reported: nothing folds, the entry still goes.
  txindex::FileState told;
  told.Samples = {{"claude", "opus", "reported", UTC(17, 9, 40), 9, 9, 9, 9}};
  e->Index().Put(path, told);
  fold = e->Upkeep().FoldSwept(path, clock_.Now());
  ASSERT_TRUE(fold);
  fold();
  EXPECT_FALSE(e->Index().Get(path));
  EXPECT_EQ(Table(), want);
  EXPECT_TRUE(e->Close());
}

TEST(UpkeepTally, WithoutAStateFolderReportsAreIgnored) {
  UpkeepTally t(nullptr, false, kHour);
  t.NoteSpent("s1", {{"opus", Use(1)}}, FromUnix(1'800'000'000));
  t.RefreshUpkeep(FromUnix(1'800'000'000));
  // With nowhere to store rows the view stays null, yet the session is still remembered as having
  // reported.
  EXPECT_EQ(t.View(), nullptr);
  EXPECT_EQ(t.TalliedSet(), std::set<std::string>{"s1"});
}

}  // namespace
}  // namespace kesh::engine
