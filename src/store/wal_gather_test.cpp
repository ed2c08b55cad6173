#include "store/wal_gather.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <string>

#include "store/db.h"
#include "testing/temp_dir.h"

// A namespace of its own: the component's tests share unity batches.
namespace kesh::store::wal_gather_test {
namespace {

using kesh::testing::TempDir;

sqlite3* RawOpen(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
  return db;
}

void MustExec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// A writer through the gathering VFS on a synced log that only the test
// checkpoints.
sqlite3* GatheringWriter(const std::string& path) {
  sqlite3* w = RawOpen(path, WalGatherVfs());
  MustExec(w, "PRAGMA journal_mode=WAL");
  MustExec(w, "PRAGMA synchronous=FULL");
  MustExec(w, "PRAGMA wal_autocheckpoint=0");
  return w;
}

// The rows of t as a connection reads them: count, summed blob lengths and
// summed x; "error" when the read fails.
std::string Picture(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*), total(length(b)), total(x) FROM t", -1, &q, nullptr) !=
      SQLITE_OK)
    return "error";
  std::string out = "error";
  if (sqlite3_step(q) == SQLITE_ROW)
    out = std::to_string(sqlite3_column_int64(q, 0)) + "/" + std::to_string(sqlite3_column_int64(q, 1)) +
          "/" + std::to_string(sqlite3_column_int64(q, 2));
  sqlite3_finalize(q);
  return out;
}

std::string Want(int64_t rows, int64_t blob) {
  return std::to_string(rows) + "/" + std::to_string(rows * blob) + "/" + std::to_string(rows * (rows + 1) / 2);
}

struct Seen {
  sqlite3* reader = nullptr;
  std::string at_commit;
};

// Called once a commit is shown to readers, before COMMIT returns to the
// writer: what another connection reads at that instant.
int OnCommit(void* arg, sqlite3*, const char*, int) {
  auto* s = static_cast<Seen*>(arg);
  s->at_commit = Picture(s->reader);
  return SQLITE_OK;
}

// Inserts rows first+1..first+rows in one transaction; the log writes it took.
long Insert(sqlite3* w, int first, int rows, int blob, bool abort = false) {
  MustExec(w, "BEGIN IMMEDIATE");
  for (int i = first + 1; i <= first + rows; ++i)
    MustExec(w, "INSERT INTO t VALUES (" + std::to_string(i) + ", zeroblob(" + std::to_string(blob) + "))");
  const long before = LogWritesForTesting();
  MustExec(w, abort ? "ROLLBACK" : "COMMIT");
  return LogWritesForTesting() - before;
}

// Each case makes the table under one synchronous setting, writes rows in one
// transaction under another through the gathering VFS, and checks what
// another connection reads at the instant the commit is shown, how many
// writes the log took, and the file reopened afterwards.
TEST(WalGather, ReadersSeeEveryFrameOnceTheCommitIsShown) {
  ASSERT_NE(WalGatherVfs(), nullptr);
  enum Writes { kNone, kOne, kSeveral, kEach };
  struct Case {
    const char* name;
    const char* made;     // synchronous while the table is made
    const char* written;  // and while the rows are written
    int rows;
    int blob;  // bytes a row
    bool abort;
    Writes writes;
  } cases[] = {
      {"full", "FULL", "FULL", 5, 3000, false, kOne},
      {"full, past the gathered bound", "FULL", "FULL", 400, 4000, false, kSeveral},
      // No sync before the commit is shown: the barrier writes them.
      {"full, then normal", "FULL", "NORMAL", 5, 3000, false, kOne},
      {"normal", "NORMAL", "NORMAL", 5, 3000, false, kEach},
      {"off", "OFF", "OFF", 5, 3000, false, kEach},
      {"full, rolled back", "FULL", "FULL", 5, 3000, true, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub("g.db");
    sqlite3* w = RawOpen(path, WalGatherVfs());
    MustExec(w, "PRAGMA journal_mode=WAL");
    MustExec(w, std::string("PRAGMA synchronous=") + c.made);
    MustExec(w, "CREATE TABLE t (x INTEGER, b BLOB)");
    MustExec(w, std::string("PRAGMA synchronous=") + c.written);
    sqlite3* r = RawOpen(path, nullptr);
    Seen seen{r, ""};
    sqlite3_wal_hook(w, OnCommit, &seen);
    ASSERT_EQ(Picture(r), "0/0/0");

    const long writes = Insert(w, 0, c.rows, c.blob, c.abort);
    const std::string want = c.abort ? "0/0/0" : Want(c.rows, c.blob);
    if (!c.abort) {
      EXPECT_EQ(seen.at_commit, want);
    }
    EXPECT_EQ(Picture(r), want);
    switch (c.writes) {
      case kNone: EXPECT_EQ(writes, 0); break;
      case kOne: EXPECT_EQ(writes, 1); break;
      case kSeveral:
        EXPECT_GT(writes, 1);
        EXPECT_LT(writes, c.rows / 4);  // against two a frame
        break;
      case kEach: EXPECT_GE(writes, 2L * c.rows); break;  // a header and a page a frame
    }
    if (std::string(c.written) == "NORMAL" && !c.abort) {
      // A commit shown without a sync turned gathering off.
      EXPECT_GE(Insert(w, c.rows, 2, c.blob), 4);
      EXPECT_EQ(seen.at_commit, Want(c.rows + 2, c.blob));
    }
    const std::string last = Picture(r);
    sqlite3_wal_hook(w, nullptr, nullptr);
    sqlite3_close_v2(r);
    sqlite3_close_v2(w);

    // Reopened from the files alone, the rows are whole.
    sqlite3* again = RawOpen(path, nullptr);
    EXPECT_EQ(Picture(again), last);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(again, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
    sqlite3_finalize(q);
    sqlite3_close_v2(again);
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A gathering log grows in whole steps of zeros ahead of its frames; when
// another connection lengthened the log since, the step starts at the real
// end, so the other writer's frames survive until they are checkpointed.
TEST(WalGather, TheLogGrowsInStepsFromItsRealEnd) {
  TempDir dir;
  const std::string path = dir.Sub("g.db");
  sqlite3* w = GatheringWriter(path);
  MustExec(w, "CREATE TABLE t (x INTEGER, b BLOB)");
  EXPECT_EQ(Insert(w, 0, 5, 3000), 1);
  const int64_t step = int64_t{1} << 20;
  EXPECT_EQ(FileSize(path + "-wal"), step);

  // Past the step, written by a connection that does not gather.
  sqlite3* p = RawOpen(path, nullptr);
  MustExec(p, "PRAGMA wal_autocheckpoint=0");
  EXPECT_EQ(Insert(p, 5, 400, 4000), 0);
  const int64_t other_end = FileSize(path + "-wal");
  EXPECT_GT(other_end, step);

  EXPECT_EQ(Insert(w, 405, 5, 3000), 1);
  const int64_t grown = FileSize(path + "-wal");
  EXPECT_EQ(grown % step, 0);
  EXPECT_GT(grown, other_end);
  EXPECT_EQ(Picture(p), Picture(w));
  // A copy of the files as they stand is recovered from its log alone.
  const std::string copy = dir.Sub("c.db");
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path + "-wal", copy + "-wal");
  sqlite3_close_v2(p);
  sqlite3_close_v2(w);

  sqlite3* again = RawOpen(copy, nullptr);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(again, "SELECT count(*), total(x) FROM t", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 410);
  EXPECT_EQ(sqlite3_column_int64(q, 1), 410 * 411 / 2);
  sqlite3_finalize(q);
  ASSERT_EQ(sqlite3_prepare_v2(again, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close_v2(again);
}

// Rows 1..rows of table `table`, each with a blob of `blob` bytes, in one
// transaction.
void Fill(sqlite3* w, const std::string& table, int rows, int blob) {
  MustExec(w, "BEGIN IMMEDIATE");
  for (int i = 1; i <= rows; ++i)
    MustExec(w, "INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", zeroblob(" + std::to_string(blob) +
                    "))");
  MustExec(w, "COMMIT");
}

// count/total(length(b))/total(x) of a table, as Picture gives for t.
std::string TablePicture(sqlite3* db, const std::string& table) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT count(*), total(length(b)), total(x) FROM " + table).c_str(), -1, &q,
                         nullptr) != SQLITE_OK)
    return std::string("error: ") + sqlite3_errmsg(db);
  std::string out = std::string("error: ") + sqlite3_errmsg(db);
  if (sqlite3_step(q) == SQLITE_ROW)
    out = std::to_string(sqlite3_column_int64(q, 0)) + "/" + std::to_string(sqlite3_column_int64(q, 1)) +
          "/" + std::to_string(sqlite3_column_int64(q, 2));
  else
    out = std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(q);
  return out;
}

std::string IntegrityOf(sqlite3* db) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr) != SQLITE_OK) return "error";
  std::string out = "error";
  if (sqlite3_step(q) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  return out;
}

// A checkpoint through the gathering VFS reads the log in few reads, and
// the pages it copies are in the file by the time the copy is recorded: a
// connection that begins reading afterwards reads the copied pages from the
// database file. When a reader keeps part of the log, SQLite records the
// partial copy with no truncate or sync after it. Pages a later commit wrote
// again are
// copied from their last frames, out of the log's order. A log that starts
// over after a copy has new frames where the old ones were, and the next
// copy reads those.
TEST(WalGather, ACheckpointsPagesAreInTheFileWhenItsCopyIsRecorded) {
  ASSERT_NE(WalGatherVfs(), nullptr);
  constexpr int kRows = 200, kBlob = 3000;
  struct Case {
    const char* name;
    bool partial;  // a reader keeps the log from a's commit on
    bool again;    // a later commit writes a's pages again
    bool restart;  // after the copy, a commit starts the log over, copied too
  } cases[] = {
      {"the whole log", false, false, false},
      {"a reader keeps part of the log", true, false, false},
      {"pages written again", false, true, false},
      {"the log started over after a copy", false, false, true},
  };
  for (const Case& k : cases) {
    const bool partial = k.partial;
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.Sub("g.db");
    sqlite3* w = GatheringWriter(path);
    MustExec(w, "CREATE TABLE a (x INTEGER, b BLOB)");
    MustExec(w, "CREATE TABLE z (x INTEGER, b BLOB)");
    Fill(w, "a", kRows, kBlob);
    sqlite3* r = RawOpen(path, nullptr);
    if (partial) {
      MustExec(r, "BEGIN");
      ASSERT_EQ(TablePicture(r, "a"), Want(kRows, kBlob));
    }
    Fill(w, "z", kRows, kBlob);
    if (k.again) MustExec(w, "UPDATE a SET x = x * 2 WHERE x % 3 = 0");
    const std::string want_a = TablePicture(w, "a");
    ASSERT_EQ(want_a.rfind("error", 0), std::string::npos) << want_a;

    sqlite3* c = RawOpen(path, WalGatherVfs());
    MustExec(c, "PRAGMA synchronous=FULL");
    int in_log = 0, copied = 0;
    const long before = DatabaseWritesForTesting();
    const long reads_before = LogReadsForTesting();
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied), SQLITE_OK);
    const long writes = DatabaseWritesForTesting() - before;
    const long reads = LogReadsForTesting() - reads_before;
    if (partial) {
      EXPECT_GT(copied, kRows / 2);
      EXPECT_LT(copied, in_log);
    } else {
      EXPECT_EQ(copied, in_log);
    }
    EXPECT_GE(writes, 1);
    EXPECT_GE(reads, 1);
    EXPECT_LT(reads, copied / (k.again ? 2 : 8));

    // Begun after the copy was recorded: it reads the copied pages of a from
    // the database file.
    sqlite3* fresh = RawOpen(path, nullptr);
    EXPECT_EQ(TablePicture(fresh, "a"), want_a);
    EXPECT_EQ(TablePicture(fresh, "z"), Want(kRows, kBlob));
    EXPECT_EQ(IntegrityOf(fresh), "ok");
    std::string final_z = Want(kRows, kBlob);
    if (k.restart) {
      // Small commits, each starting the log over once the last was copied:
      // their frames stand where the copy before read.
      for (int round = 1; round <= 3; ++round) {
        MustExec(w, "UPDATE z SET x = x + " + std::to_string(round) + " WHERE rowid % 50 = 0");
        const std::string now_z = TablePicture(w, "z");
        int now_in_log = 0, now_copied = 0;
        ASSERT_EQ(sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &now_in_log, &now_copied),
                  SQLITE_OK);
        EXPECT_LT(now_in_log, 16);  // started over, not appended
        EXPECT_EQ(now_copied, now_in_log);
        sqlite3* later = RawOpen(path, nullptr);
        EXPECT_EQ(TablePicture(later, "z"), now_z) << "round " << round;
        EXPECT_EQ(IntegrityOf(later), "ok");
        sqlite3_close_v2(later);
        final_z = now_z;
      }
    }
    if (partial) MustExec(r, "COMMIT");
    for (sqlite3* db : {fresh, c, r, w}) sqlite3_close_v2(db);

    sqlite3* again = RawOpen(path, nullptr);
    EXPECT_EQ(TablePicture(again, "z"), final_z);
    EXPECT_EQ(IntegrityOf(again), "ok");
    sqlite3_close_v2(again);
  }
}

// A copy whose pages cannot all be written fails the checkpoint, whether
// pages are still to come after the failed write or it was the last one
// (after which SQLite records the copy at once); the process goes on. The
// log keeps the rows, and the next checkpoint copies them whole. The file
// size limit makes the writes past it fail.
TEST(WalGather, ACopyThatCannotBeWrittenIsNeverRecorded) {
  ASSERT_NE(WalGatherVfs(), nullptr);
  constexpr int kRows = 200, kBlob = 3000;
  struct Case {
    const char* name;
    bool last;  // only the last page is past the limit
  } cases[] = {{"while pages are still to come", false}, {"the last page", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string path = dir.Sub("g.db");
    int64_t pages = 0;
    {
      sqlite3* w = RawOpen(path, WalGatherVfs());
      MustExec(w, "PRAGMA journal_mode=WAL");
      MustExec(w, "PRAGMA wal_autocheckpoint=0");
      MustExec(w, "CREATE TABLE a (x INTEGER, b BLOB)");
      Fill(w, "a", kRows, kBlob);
      sqlite3_stmt* q = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(w, "PRAGMA page_count", -1, &q, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
      pages = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
      // The log stays as it is; the child process below opens the files
      // afresh, as no connection may cross a fork.
      int set = 0;
      ASSERT_EQ(sqlite3_db_config(w, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set), SQLITE_OK);
      sqlite3_close_v2(w);
    }
    ASSERT_GT(pages, 40);
    ASSERT_LT(FileSize(path), pages * 4096);
    const rlim_t limit = static_cast<rlim_t>(k.last ? (pages - 1) * 4096 : 8 * 4096);
    auto checkpoint = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      getrlimit(RLIMIT_FSIZE, &lim);
      lim.rlim_cur = limit;
      setrlimit(RLIMIT_FSIZE, &lim);
      sqlite3* c = RawOpen(path, WalGatherVfs());
      MustExec(c, "PRAGMA synchronous=FULL");
      return sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    };
    // In a child: the size limit stays out of this process.
    EXPECT_EXIT(std::exit(checkpoint() != SQLITE_OK ? 0 : 1), ::testing::ExitedWithCode(0), "");
    sqlite3* again = RawOpen(path, nullptr);
    EXPECT_EQ(TablePicture(again, "a"), Want(kRows, kBlob));
    int in_log = 0, copied = 0;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(again, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied), SQLITE_OK);
    EXPECT_EQ(copied, in_log);
    EXPECT_EQ(FileSize(path), pages * 4096);
    EXPECT_EQ(IntegrityOf(again), "ok");
    sqlite3_close_v2(again);
  }
}

// Only the writable store connections opened under GatheredOpens go through
// the gathering files; a commit there takes one log write.
TEST(WalGather, OnlyConnectionsOpenedUnderGatheredOpensGather) {
  TempDir dir;
  auto commit_rows = [](Db& db) {
    auto tx = db.BeginImmediate();
    EXPECT_TRUE(tx);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(db.Run("INSERT INTO t VALUES (zeroblob(3000))"));
    const long before = LogWritesForTesting();
    EXPECT_TRUE(tx->Commit());
    return LogWritesForTesting() - before;
  };
  std::unique_ptr<Db> gathered;
  {
    GatheredOpens scope;
    auto db = Db::Open(dir.Sub("g.db"), StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    gathered = std::move(*db);
  }
  auto plain = Db::Open(dir.Sub("p.db"), StoreOptions());
  ASSERT_TRUE(plain);
  for (Db* db : {gathered.get(), plain->get()}) ASSERT_TRUE(db->Exec("CREATE TABLE t (b BLOB)"));
  EXPECT_EQ(commit_rows(*gathered), 1);
  EXPECT_EQ(commit_rows(**plain), 0);
  EXPECT_EQ(gathered->QueryInt64("SELECT count(*) FROM t").value_or(-1), 4);
}

}  // namespace
}  // namespace kesh::store::wal_gather_test
