/*
 * Tests how JournalTails turns rows in the stores' journals into dirty entries and topic marks.
 * StoreFile writes rows as a store would, PathSource lets a tail open the same file, and the
 * fixture joins three such sources to one JournalTails. A test usually calls Pass once to fix the
 * starting position, writes rows, then calls Pass again and compares the marks. Later tests
 * replace the direct calls with the background cadence and with competing threads.
 */
#include "engine/marks/journal_tails.h"

#include <gtest/gtest.h>

#include "daemon/testing/engine_features.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "engine/tables.h"
#include "journal/journal.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;

// A store file with the journal tables and one table to change, written as
// every store writes: one journalled immediate transaction per change.
class StoreFile {
 public:
  explicit StoreFile(std::string path, std::string store) : path_(std::move(path)), store_(std::move(store)) {
    auto db = store::Db::Open(path_, store::StoreOptions());
    EXPECT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // Durability is not under test; hundreds of fsyncs would only slow it.
    EXPECT_TRUE(db_->Exec("PRAGMA synchronous=OFF"));
    EXPECT_TRUE(journal::Ensure(*db_));
    EXPECT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS t(x INTEGER)"));
  }
  const std::string& path() const { return path_; }
  store::Db& db() { return *db_; }

  // Every round is its own transaction and adds one journal row, so n = 600 on a fresh file yields
  // sequences 1 to 600. The tests rely on this when they predict sequence numbers.
  void Write(const std::string& kind, const std::string& entity = "", int n = 1) {
    for (int i = 0; i < n; ++i) {
      journal::WriteOptions o{store_, kind, Now(), nullptr};
      auto r = journal::Write(*db_, o, [&]() -> Result<journal::Change> {
        KESH_TRY(db_->Run("INSERT INTO t VALUES(?)", i));
        journal::Change c;
        c.kind = kind;
        c.entity = entity;
        return c;
      });
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  // Lets a test end the connection before the object goes away, as is needed before the file
  // underneath is moved.
  void Close() { (void)db_->Close(); }

 private:
  std::string path_;
  std::string store_;
  std::unique_ptr<store::Db> db_;
};

// Holds only the path, so the file may appear or be replaced later and the next open finds
// whatever is there then.
class PathSource : public JournalSource {
 public:
  explicit PathSource(std::string path) : path_(std::move(path)) {}
  Result<std::unique_ptr<tail::Tail>> OpenJournalTail() override { return tail::OpenTail(path_); }

 private:
  std::string path_;
};

// Creates no store file itself. Whether a file exists before the first Pass decides where its tail
// starts, so each test makes that choice.
class JournalTailsTest : public ::testing::Test {
 protected:
  JournalTailsTest()
      : reg_src_(dir_.Sub("registry.db")),
        out_src_(dir_.Sub("outputs.db")),
        work_src_(dir_.Sub("work.db")),
        tails_({{"registry", &reg_src_}, {"outputs", &out_src_}, {"work", &work_src_}}, nullptr,
               Contract()) {}

  // Declaration order matters: the sources take their paths from dir_, and tails_ holds pointers
  // to the sources. In this order they are built before their users and destroyed after them.
  TempDir dir_;
  PathSource reg_src_, out_src_, work_src_;
  JournalTails tails_;
};

// A store that exists at the first look is joined at its end, so the three old rows give no marks.
// The next row has sequence 4 and becomes the only mark, with its kind registry.session filed
// under the group reg.session.
TEST_F(JournalTailsTest, FirstPassStartsAtTheEndAndLaterRowsBecomeMarks) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  reg.Write("registry.session", "ses_old", 3);
  EXPECT_EQ(tails_.Pass(), 0);
  EXPECT_EQ(tails_.Looks(), 1);
  tails_.SkipFirstLook();  // too late: the tails are open
  reg.Write("registry.session", "ses_new");
  EXPECT_EQ(tails_.Pass(), 1);
  std::vector<DirtyEntry> d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (DirtyEntry{"registry", "reg.session", 4, {"ses_new"}, false, false, 1}));
  EXPECT_EQ(tails_.Outstanding(), 1);
}

// Skipping the look leaves the position unknown, so the later open cannot name what changed. It
// puts one whole mark at the current end, sequence 3, and does not replay rows 1 to 3. Once that
// is paid, row 4 is reported narrowly again.
TEST_F(JournalTailsTest, ASkippedFirstLookOpensNoTailAndTheLaterOpenMarksTheStoreWhole) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  reg.Write("registry.session", "ses_old", 2);
  tails_.SkipFirstLook();
  EXPECT_EQ(tails_.Pass(), 0);
  EXPECT_TRUE(tails_.Seqs().empty());
  EXPECT_TRUE(tails_.DirtyMarks().empty());
  // Written while no tail was open: only a whole mark can stand for it.
  reg.Write("registry.session", "ses_between");
  EXPECT_EQ(tails_.Pass(), 1);
  std::vector<DirtyEntry> d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (DirtyEntry{"registry", std::string(kGroupResync), 3, {}, true, true, 1}));
  (void)tails_.Pay();
  reg.Write("registry.session", "ses_new");
  EXPECT_EQ(tails_.Pass(), 1);
  d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (DirtyEntry{"registry", "reg.session", 4, {"ses_new"}, false, false, 1}));
}

// An absent file counts as a known position before the first row. When the store appears, both of
// its rows are therefore new and come as marks 1 and 2, unlike a store already present at the
// first look.
TEST_F(JournalTailsTest, AStoreCreatedLaterIsReadFromItsFirstRow) {
  EXPECT_EQ(tails_.Pass(), 0);  // no files yet: every store is absent
  StoreFile work(dir_.Sub("work.db"), "work");
  work.Write("work.claim", "T-1");
  work.Write("work.heartbeat", "T-1");
  std::vector<Mark> seen;
  tails_.SetOnRecord([&](int64_t, const std::vector<Mark>& m) { seen = m; });
  EXPECT_EQ(tails_.Pass(), 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Mark{"work", "work.lease", {"T-1"}, 1}));
  EXPECT_EQ(seen[1], (Mark{"work", "work.heartbeat", {"T-1"}, 2}));
}

TEST_F(JournalTailsTest, SixHundredRowsComeInBatchesInOrder) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  EXPECT_EQ(tails_.Pass(), 0);
  reg.Write("registry.session", "ses_x", 600);
  std::vector<size_t> polls;
  tails_.SetPollObserverForTesting([&](std::string_view store, size_t rows, bool) {
    if (store == "registry") polls.push_back(rows);
  });
  // Assigned, not appended: each call overwrites the list. Finding all 600 marks in it shows that
  // the batches of one Pass are recorded together in a single call.
  std::vector<Mark> seen;
  tails_.SetOnRecord([&](int64_t, const std::vector<Mark>& m) { seen = m; });
  EXPECT_EQ(tails_.Pass({"registry"}), 600);
  // 600 rows split as 256 + 256 + 88. The short third batch ends the reading without a further
  // empty poll.
  EXPECT_EQ(polls, (std::vector<size_t>{256, 256, 88}));
  ASSERT_EQ(seen.size(), 600u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].Seq, static_cast<int64_t>(i + 1));
  std::vector<DirtyEntry> d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Marks, 600);
  EXPECT_EQ(d[0].Seq, 600);
}

TEST_F(JournalTailsTest, RowsPrunedBehindTheTailGiveOneResync) {
  LogCapture log;
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  reg.Write("registry.session", "a", 2);
  EXPECT_EQ(tails_.Pass(), 0);  // position 2
  reg.Write("registry.session", "b", 5);  // 3..7
  // Run outside journal::Write, so the deletion adds no journal row of its own. Rows 6 and 7
  // remain while the tail still stands at 2.
  ASSERT_TRUE(reg.db().Run("DELETE FROM journal WHERE seq <= 5"));
  std::vector<Mark> seen;
  tails_.SetOnRecord([&](int64_t, const std::vector<Mark>& m) { seen = m; });
  EXPECT_EQ(tails_.Pass(), 3);
  ASSERT_EQ(seen.size(), 3u);
  // The resync stands for the lost rows 3 to 5 but carries the end of the journal, 7, as its
  // sequence. The surviving rows still follow as ordinary marks, which makes three in all.
  EXPECT_EQ(seen[0], (Mark{"registry", "resync", {}, 7, true}));
  EXPECT_EQ(seen[1].Seq, 6);
  EXPECT_EQ(seen[2].Seq, 7);
  EXPECT_TRUE(log.Contains("journal gap store=registry reason=behind seq=7 (the whole store is marked)"));
  // A resync reaches every registry topic as a whole.
  for (const TopicMark& m : tails_.DirtyTopics()) EXPECT_TRUE(m.Whole) << m.Topic;
  // Together with the loop above this shows that no registry topic is left out: the number
  // matches, and each one is whole.
  EXPECT_EQ(tails_.DirtyTopics().size(), Contract()->StoreTopicsOf("registry").size());
}

TEST_F(JournalTailsTest, AReplacedFileGivesAReplacedGap) {
  LogCapture log;
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  reg.Write("registry.session", "a", 2);
  EXPECT_EQ(tails_.Pass(), 0);
  {
    StoreFile other(dir_.Sub("other.db"), "registry");
    other.Write("registry.agent", "agt_x", 4);
    other.Close();  // its log is checkpointed into the file before it moves
  }
  // The old file's writer goes with its log, as when another program swaps
  // the store in.
  reg.Close();
  // SQLite finds these side files by name. If they were left behind, they would be paired with the
  // new database although they belong to the old one.
  std::remove((dir_.Sub("registry.db") + "-wal").c_str());
  std::remove((dir_.Sub("registry.db") + "-shm").c_str());
  ASSERT_EQ(std::rename(dir_.Sub("other.db").c_str(), dir_.Sub("registry.db").c_str()), 0);
  std::vector<Mark> seen;
  tails_.SetOnRecord([&](int64_t, const std::vector<Mark>& m) { seen = m; });
  EXPECT_EQ(tails_.Pass(), 1);
  ASSERT_EQ(seen.size(), 1u);
  // The four rows of the new file are not reported one by one: positions in the old journal say
  // nothing about this one, so a single whole mark at its end covers them.
  EXPECT_EQ(seen[0], (Mark{"registry", "resync", {}, 4, true}));
  EXPECT_TRUE(log.Contains("journal gap store=registry reason=replaced seq=4"));
  // The tail goes on from the new file's end.
  StoreFile again(dir_.Sub("registry.db"), "registry");
  again.Write("registry.agent", "agt_y");
  EXPECT_EQ(tails_.Pass(), 1);
}

// The write is made in a forked child, so the parent can learn of it only through the journal in
// the file. The registry is created before the first Pass so that the tail starts behind any setup
// rows.
TEST_F(JournalTailsTest, AScratchpadMarkFromAnotherProcessBecomesAMark) {
  // Both processes open the registry with the tables the program's features
  // keep there, as the daemon's engine does.
  const registry::RegistryOptions with_tables{.families = FamilyTablesOf(*Contract())};
  {
    auto reg = registry::Registry::New(dir_.path(), with_tables);
    ASSERT_TRUE(reg->LastJournalSeq());  // creates registry.db
  }
  EXPECT_EQ(tails_.Pass(), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto reg = registry::Registry::New(dir_.path(), with_tables);
    topics::scratchpad::ScratchpadMark m;
    m.Fingerprint = "fp1";
    m.RepoKey = "remote:github.com/o/a";
    m.Kind = "pinned";
    m.At = Now();
    // _exit ends the child without running destructors or exit handlers. Otherwise the child's
    // copy of the fixture could remove the directory the parent still uses. The write's outcome
    // travels back as the exit status.
    _exit(topics::scratchpad::ScratchpadTables(*reg).PutScratchpadMark(m) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(tails_.Pass(), 1);
  std::vector<DirtyEntry> d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Store, "registry");
  EXPECT_EQ(d[0].Group, "registry.scratchpad_mark");
  // The entity is the repo key and the fingerprint joined by a slash.
  EXPECT_EQ(d[0].Entities, (std::vector<std::string>{"remote:github.com/o/a/fp1"}));
  EXPECT_FALSE(d[0].Whole);
  bool scratchpad = false;
  for (const TopicMark& t : tails_.DirtyTopics()) scratchpad = scratchpad || t.Topic == "scratchpad";
  EXPECT_TRUE(scratchpad);
}

// A kind without a mapping must not be dropped, so its rows mark the whole store. The log line
// appears for the first row only, across both passes, while the single dirty entry counts all four
// rows, 3 + 1.
TEST_F(JournalTailsTest, AnUnknownKindIsLoggedOnce) {
  LogCapture log;
  StoreFile out(dir_.Sub("outputs.db"), "outputs");
  EXPECT_EQ(tails_.Pass(), 0);
  out.Write("outputs.brand_new", "", 3);
  EXPECT_EQ(tails_.Pass(), 3);
  out.Write("outputs.brand_new");
  EXPECT_EQ(tails_.Pass(), 1);
  int logged = 0;
  for (const std::string& m : log.Messages())
    if (m.find("reason=unknown-kind kind=outputs.brand_new") != std::string::npos) logged++;
  EXPECT_EQ(logged, 1);
  EXPECT_TRUE(log.Contains(
      "journal gap store=outputs reason=unknown-kind kind=outputs.brand_new seq=1 (the whole "
      "store is marked; teach marks this kind)"));
  std::vector<DirtyEntry> d = tails_.DirtyMarks();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].Whole);
  EXPECT_EQ(d[0].Marks, 4);
}

TEST_F(JournalTailsTest, NamedStoresOnlyAndOrderedEntries) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  StoreFile work(dir_.Sub("work.db"), "work");
  StoreFile out(dir_.Sub("outputs.db"), "outputs");
  EXPECT_EQ(tails_.Pass(), 0);
  reg.Write("registry.agent", "agt_a");
  work.Write("work.ask", "T-9");
  out.Write("outputs.detected", "o");
  // Naming a store leaves the others unread but not lost: the work and outputs rows are picked up
  // by the full Pass that follows.
  EXPECT_EQ(tails_.Pass({"registry"}), 1);
  EXPECT_EQ(tails_.Pass(), 2);
  Time now = FromUnix(1000);
  // Planned one second ahead of its due time; MarkClock at exactly that time already makes it due.
  tails_.PlanClock(now - kSecond, {{"spend", ClockTopic{.at = now}}});
  tails_.MarkClock(now);
  std::vector<std::string> order;
  for (const DirtyEntry& e : tails_.DirtyMarks()) order.push_back(e.Store + "/" + e.Group);
  // Entries are sorted by store and not by arrival, so the clock mark, made last, comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"clock/clock.spend", "outputs/out.detected",
                                             "registry/reg.agent", "work/work.ask"}));
}

// Pay and Take both empty the dirty state and remember what they removed as the last paid lists.
// Two rows for one group count as 2 marks but form one entry. Paying with nothing dirty returns 0
// and clears those lists too, so they describe the latest hand-over only.
TEST_F(JournalTailsTest, PayAndTakeHandOver) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  EXPECT_EQ(tails_.Pass(), 0);
  reg.Write("registry.agent", "agt_a", 2);
  tails_.Pass();
  EXPECT_EQ(tails_.Pay(), 2);
  EXPECT_TRUE(tails_.DirtyMarks().empty());
  EXPECT_TRUE(tails_.DirtyTopics().empty());
  EXPECT_EQ(tails_.LastPaidMarks().size(), 1u);
  EXPECT_FALSE(tails_.LastPaidTopics().empty());
  reg.Write("registry.session", "ses_a");
  tails_.Pass();
  TakenMarks taken = tails_.Take();
  EXPECT_EQ(taken.n, 1);
  EXPECT_NE(taken.topics.Find("sessions"), nullptr);
  EXPECT_EQ(tails_.LastPaidMarks()[0].Group, "reg.session");
  EXPECT_EQ(tails_.Pay(), 0);
  EXPECT_TRUE(tails_.LastPaidMarks().empty());
  EXPECT_TRUE(tails_.LastPaidTopics().empty());
}

TEST_F(JournalTailsTest, AnIdleTailReadsOnlyTheChangeCounter) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  StoreFile out(dir_.Sub("outputs.db"), "outputs");
  StoreFile work(dir_.Sub("work.db"), "work");
  std::mutex mu;
  std::vector<std::string> statements;
  tails_.SetTailTraceForTesting([&](std::string_view sql) {
    std::lock_guard lock(mu);
    statements.emplace_back(sql);
  });
  EXPECT_EQ(tails_.Pass(), 0);
  reg.Write("registry.agent", "agt_a");
  EXPECT_EQ(tails_.Pass(), 1);
  for (int pass = 0; pass < 5; ++pass) {
    statements.clear();
    EXPECT_EQ(tails_.Pass(), 0);
    EXPECT_EQ(statements, (std::vector<std::string>(3, "PRAGMA data_version"))) << "pass " << pass;
  }
}

// Closing is final: a later Pass returns 0 despite the new row, is not counted as a look, and the
// positions are gone.
TEST_F(JournalTailsTest, ClosedTailsDoNothing) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  EXPECT_EQ(tails_.Pass(), 0);
  tails_.Close();
  reg.Write("registry.agent", "agt_a");
  EXPECT_EQ(tails_.Pass(), 0);
  EXPECT_EQ(tails_.Looks(), 1);
  EXPECT_TRUE(tails_.Seqs().empty());
}

TEST_F(JournalTailsTest, CadenceTurnsWritesIntoMarksWithinItsPeriod) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  EXPECT_EQ(tails_.Pass(), 0);
  // Set up before the cadence starts, so the first write is already watched.
  KickWatch kicks(tails_);
  tails_.Stop();  // none running: returns at once
  tails_.Start(kTailEvery);
  // A second Start while running needs no matching second Stop: one Stop below ends the cadence.
  tails_.Start(kTailEvery);
  EXPECT_TRUE(tails_.Running());
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    ms.push_back(kicks.MsToKick([&] { reg.Write("registry.session", "ses_" + std::to_string(i)); }));
    ASSERT_GE(ms.back(), 0) << "no mark within 5 s";
  }
  tails_.Stop();
  EXPECT_FALSE(tails_.Running());
  std::sort(ms.begin(), ms.end());
  // With five sorted samples, index 2 is the median. Only the median is held to 150 ms, so one
  // slow round under a second does not fail the test.
  EXPECT_LT(ms[ms.size() / 2], 100.0 + 50.0);
  EXPECT_LT(ms.back(), 1000.0);
  EXPECT_EQ(tails_.Outstanding(), 5);
}

// The cadence, forty direct passes and a maintainer that takes and plans clocks all run at once.
// Every journal row must be taken exactly once, so the total has to be 150 + 150 whichever thread
// reads a row.
TEST_F(JournalTailsTest, ConcurrentPassesHandOversAndClocksLoseNoMark) {
  StoreFile reg(dir_.Sub("registry.db"), "registry");
  StoreFile work(dir_.Sub("work.db"), "work");
  EXPECT_EQ(tails_.Pass(), 0);
  std::atomic<int> kicks{0};
  tails_.SetOnMarks([&] { kicks++; });
  tails_.Start(5 * kMillisecond);
  std::atomic<bool> done{false};
  // A plain int is enough: only the maintainer thread changes it until the join, and only the main
  // thread afterwards.
  int taken = 0;
  std::thread maintainer([&] {
    Time t = FromUnix(1000);
    while (!done.load()) {
      taken += tails_.Take().n;
      t += kSecond;
      // Due one nanosecond after t, so the MarkClock call a second later finds it due.
      tails_.PlanClock(t, {{"runs", ClockTopic{.at = t + kNanosecond}}});
      taken -= tails_.MarkClock(t + kSecond);  // clock marks are not journal rows
      (void)tails_.NextClock();
      (void)tails_.DirtyTopics();
      (void)tails_.MovedSince("sessions", {});
    }
  });
  std::thread hooks([&] {
    for (int i = 0; i < 40; ++i) tails_.Pass({"registry"});
  });
  reg.Write("registry.session", "s", 150);
  work.Write("work.ask", "T-1", 150);
  hooks.join();
  tails_.Stop();
  // Reads what the cadence had not reached when it stopped. It must come before the last Take, or
  // those rows would be missing from the total.
  tails_.Pass();
  done = true;
  maintainer.join();
  // A far later time fires a clock that may still be planned. Its marks are subtracted here
  // because the final Take counts them along with the rows.
  taken -= tails_.MarkClock(FromUnix(1'000'000));
  taken += tails_.Take().n;
  EXPECT_EQ(taken, 300);
  EXPECT_GT(kicks.load(), 0);
}

}  // namespace
}  // namespace kesh::engine
