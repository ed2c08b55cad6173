#include "sqldb/db.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/scope_exit.h"
#include "sqldb/gate.h"
#include "sqldb/pool.h"
#include "sqldb/testing/postgres_cluster.h"
#include "sqldb/testing/test_database.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::sqldb {
namespace {

using testing::TestDatabase;

// A call's outcome without its value.
template <class T>
Status Outcome(Result<T> r) {
  if (!r) return Fail(r.error());
  return Ok();
}

class BothDialects : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    auto t = TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    test_ = std::move(*t);
    auto db = test_->Open();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT, n INTEGER NOT NULL DEFAULT 0)"));
  }
  Context ctx_;
  std::unique_ptr<TestDatabase> test_;
  std::unique_ptr<Db> db_;
};

TEST_P(BothDialects, HostileTextsTravelOnlyAsArgumentsAndComeBackByteForByte) {
  const std::string texts[] = {"it's", "a\"b", "x; DROP TABLE t; --", "why?", "$1", "-- not a comment",
                               "naïve 日本", "back\\slash", ""};
  int64_t n = 0;
  for (const std::string& s : texts) {
    Result<int64_t> put = db_->Exec(ctx_, "INSERT INTO t (k, v, n) VALUES (?, ?, ?)", {"k" + s, s, ++n});
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(*put, 1);
  }
  for (const std::string& s : texts) {
    SCOPED_TRACE(s);
    Result<Row> row = db_->QueryRow(ctx_, "SELECT v, n FROM t WHERE k = ?", {"k" + s});
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(row->Text(0), s);
  }
  Result<Row> count = db_->QueryRow(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int64(0), 9);
}

// A text argument carries exactly its own bytes, whether it is a whole
// string or a view into the middle of a longer one.
TEST_P(BothDialects, AnArgumentViewCarriesOnlyItsOwnBytes) {
  const std::string whole = "keyvalue-and-more";
  const std::string_view key = std::string_view(whole).substr(0, 3), value = std::string_view(whole).substr(3, 5);
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {key, value}));
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {whole, std::string("")}));
  Result<Rows> rows = db_->Query(ctx_, "SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].Text(0), "key");
  EXPECT_EQ(rows->rows[0].Text(1), "value");
  EXPECT_EQ(rows->rows[1].Text(0), whole);
  EXPECT_EQ(rows->rows[1].Text(1), "");
}

TEST_P(BothDialects, OrdersByBytesNullsAndMissingRowsAlike) {
  for (const char* k : {"b", "B", "_", "a", "\xc3\xa9", "A1"})
    ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {k, nullptr}));
  Result<Rows> rows = db_->Query(ctx_, "SELECT k, v FROM t ORDER BY k COLLATE \"C\"");
  ASSERT_TRUE(rows) << rows.error().text();
  std::string order;
  for (const Row& r : rows->rows) {
    order += r.Text(0) + ",";
    EXPECT_TRUE(r.IsNull(1));
  }
  EXPECT_EQ(order, "A1,B,_,a,b,\xc3\xa9,");
  Result<Row> none = db_->QueryRow(ctx_, "SELECT v FROM t WHERE k = ?", {"zz"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoRows));
  Result<int64_t> changed = db_->Exec(ctx_, "UPDATE t SET n = n + 1 WHERE k IN (" + Sql::InList(2) + ")", {"a", "b"});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(*changed, 2);
}

TEST_P(BothDialects, TransactionsCommitOrLeaveNothing) {
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"gone"}));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"dropped"}));
    // Destroyed unended: rolled back.
  }
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"kept"}));
    Result<Row> inside = (*tx)->QueryRow(ctx_, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->Int64(0), 1);
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_FALSE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"late"}));
  }
  Result<Rows> rows = db_->Query(ctx_, "SELECT k FROM t");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].Text(0), "kept");
  Result<int64_t> again = db_->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"kept"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUniqueViolation(again.error())) << again.error().text();
  Result<int64_t> bad = db_->Exec(ctx_, "INSERT INTO nowhere (k) VALUES (?)", {"x"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsUniqueViolation(bad.error()));
}

// The last statement and the commit in one call: what the transaction
// wrote is kept with it, and a last statement that fails leaves nothing.
TEST_P(BothDialects, ALastStatementCommitsWithItsTransactionOrLeavesNothing) {
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"a"}));
    Result<int64_t> last = (*tx)->ExecAndCommit(ctx_, "INSERT INTO t (k) VALUES (?)", {"b"});
    ASSERT_TRUE(last) << last.error().text();
    EXPECT_EQ(*last, 1);
    EXPECT_FALSE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"late"}));
  }
  {
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {"c"}));
    Result<int64_t> clash = (*tx)->ExecAndCommit(ctx_, "INSERT INTO t (k) VALUES (?)", {"a"});
    ASSERT_FALSE(clash);
    EXPECT_TRUE(IsUniqueViolation(clash.error())) << clash.error().text();
    EXPECT_FALSE((*tx)->Commit());
  }
  {
    // Its only statement: the transaction's begin travels with it.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->ExecAndCommit(ctx_, "UPDATE t SET n = n + 1 WHERE k = ?", {"a"}));
  }
  {
    // A transaction that sent nothing ends cleanly either way.
    auto tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Commit());
    auto other = db_->Begin(ctx_);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->Rollback());
  }
  Result<Rows> rows = db_->Query(ctx_, "SELECT k, n FROM t ORDER BY k");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].Text(0), "a");
  EXPECT_EQ(rows->rows[0].Int64(1), 1);
  EXPECT_EQ(rows->rows[1].Text(0), "b");
}

TEST_P(BothDialects, ATextHoldingANulIsRefusedBeforeAnythingIsSent) {
  const std::string nul("Alpha\0Beta", 10);
  struct Case {
    const char* name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"exec", [&]() -> Status { return Outcome(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {"a", nul})); }},
      {"key", [&]() -> Status { return Outcome(db_->Exec(ctx_, "INSERT INTO t (k) VALUES (?)", {nul})); }},
      {"query", [&]() -> Status { return Outcome(db_->Query(ctx_, "SELECT v FROM t WHERE k = ?", {nul})); }},
      {"tx", [&]() -> Status {
         KESH_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, db_->Begin(ctx_));
         KESH_TRY(tx->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {"b", std::string_view("\0", 1)}));
         return tx->Commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrNulInText)) << st.error().text();
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
  }
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM t")->Int64(0), 0);
  // Bytes next to a NUL are fine, and the handle is still good.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO t (k, v) VALUES (?, ?)", {"c", "\x01\x7f"}));
  EXPECT_EQ(db_->QueryRow(ctx_, "SELECT v FROM t WHERE k = ?", {"c"})->Text(0), "\x01\x7f");
}

INSTANTIATE_TEST_SUITE_P(Dialects, BothDialects, ::testing::ValuesIn(testing::kBothDialects),
                         [](const auto& info) { return testing::DialectName(info.param); });

TEST(SqliteDb, TheFileAndItsLogsAreTheOwnersAlone) {
  kesh::testing::TempDir dir;
  const std::string path = dir.Sub("team.db");
  {
    auto db = OpenSqlite(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE x (a TEXT)"));
    struct stat st;
    for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
      SCOPED_TRACE(p);
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    Result<Row> mode = (*db)->QueryRow(Context(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->Text(0), "wal");
    Result<Row> fk = (*db)->QueryRow(Context(), "PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    EXPECT_EQ(fk->Int64(0), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = OpenSqlite(path);
  ASSERT_TRUE(again);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(OpenSqlite(dir.Sub("missing/folder/team.db")));
}

// Ten writers add 20 each to one counter, all in transactions or (mixed)
// every other one a statement outside any: none is refused and none lost.
void TenWritersAddToOneCounter(Db& db, bool mixed) {
  ASSERT_TRUE(db.Exec(Context(), "CREATE TABLE c (n INTEGER NOT NULL)"));
  ASSERT_TRUE(db.Exec(Context(), "INSERT INTO c (n) VALUES (0)"));
  std::vector<std::thread> writers;
  std::atomic<int> refused{0};
  for (int i = 0; i < 10; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (mixed && (i + k) % 2 == 0) {
          if (!db.Exec(Context(), "UPDATE c SET n = n + 1")) ++refused;
          continue;
        }
        Result<std::unique_ptr<Tx>> tx = db.Begin(Context());
        if (!tx || !(*tx)->Exec(Context(), "UPDATE c SET n = n + 1") || !(*tx)->Commit()) ++refused;
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(db.QueryRow(Context(), "SELECT n FROM c")->Int64(0), 200);
}

// Transactions take their turn to write in this process: ten writers each
// adding to one counter all get in with none refused, a waiter whose
// context ends leaves the queue without stopping those behind it, and a
// turn held past the wait bound refuses the next as busy.
TEST(SqliteDb, TransactionsTakeTurnsToWrite) {
  kesh::testing::TempDir dir;
  auto db = OpenSqlite(dir.Sub("team.db"));
  ASSERT_TRUE(db) << db.error().text();
  TenWritersAddToOneCounter(**db, false);

  SqliteOptions quick;
  quick.wait = 300 * kMillisecond;
  auto small = OpenSqlite(dir.Sub("small.db"), quick);
  ASSERT_TRUE(small) << small.error().text();
  Result<std::unique_ptr<Tx>> held = (*small)->Begin(Context());
  ASSERT_TRUE(held) << held.error().text();
  auto [gone, cancel] = WithCancel(Context());
  std::thread leaver([&, ctx = gone] { EXPECT_FALSE((*small)->Begin(ctx)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  leaver.join();
  Result<std::unique_ptr<Tx>> late = (*small)->Begin(Context());
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrBusy)) << late.error().text();
  EXPECT_NE(late.error().text().find("no turn to write within 300ms"), std::string::npos) << late.error().text();
  ASSERT_TRUE((*held)->Commit());
  // A transaction dropped without a commit gives its turn up too.
  ASSERT_TRUE((*small)->Begin(Context()));
  Result<std::unique_ptr<Tx>> next = (*small)->Begin(Context());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE((*next)->Commit());
}

// The writer has a connection of its own: a read never queues behind a
// write transaction for a connection, nor a writer behind readers, even
// with the smallest pool.
TEST(SqliteDb, ReadsAndTheWriterNeverWaitForEachOthersConnections) {
  kesh::testing::TempDir dir;
  SqliteOptions one;
  one.max_connections = 1;
  one.wait = 200 * kMillisecond;
  auto db = OpenSqlite(dir.Sub("team.db"), one);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE c (n INTEGER NOT NULL)"));
  Result<std::unique_ptr<Tx>> held = (*db)->Begin(Context());
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_TRUE((*held)->Exec(Context(), "INSERT INTO c (n) VALUES (1)"));
  for (int i = 0; i < 3; ++i) {
    Result<Row> seen = (*db)->QueryRow(Context(), "SELECT COUNT(*) FROM c");
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(seen->Int64(0), 0);
  }
  ASSERT_TRUE((*held)->Commit());
  EXPECT_EQ((*db)->QueryRow(Context(), "SELECT COUNT(*) FROM c")->Int64(0), 1);
}

// A write outside a transaction takes its turn as well: beside writers in
// transactions none is refused, one made while a turn is held waits in the
// queue (refused in the queue's words once the wait bound passes), and a
// read does not wait at all.
TEST(SqliteDb, WritesOutsideATransactionTakeTheirTurnToo) {
  kesh::testing::TempDir dir;
  auto db = OpenSqlite(dir.Sub("team.db"));
  ASSERT_TRUE(db) << db.error().text();
  TenWritersAddToOneCounter(**db, true);

  SqliteOptions quick;
  quick.wait = 300 * kMillisecond;
  auto small = OpenSqlite(dir.Sub("small.db"), quick);
  ASSERT_TRUE(small) << small.error().text();
  ASSERT_TRUE((*small)->Exec(Context(), "CREATE TABLE c (n INTEGER NOT NULL)"));
  Result<std::unique_ptr<Tx>> held = (*small)->Begin(Context());
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE((*small)->Query(Context(), "SELECT n FROM c"));
  Result<int64_t> late = (*small)->Exec(Context(), "INSERT INTO c (n) VALUES (1)");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().text().find("no turn to write"), std::string::npos) << late.error().text();
  ASSERT_TRUE((*held)->Commit());
  EXPECT_TRUE((*small)->Exec(Context(), "INSERT INTO c (n) VALUES (2)"));
}

TEST(PostgresDb, CallersBeyondThePoolWaitAndAContextEndsALongStatement) {
  auto t = TestDatabase::Make(Dialect::kPostgres);
  ASSERT_TRUE(t) << t.error().text();
  PostgresOptions o;
  o.max_connections = 2;
  auto db = OpenPostgres((*t)->address(), o);
  ASSERT_TRUE(db);
  auto a = (*db)->Begin(Context());
  auto b = (*db)->Begin(Context());
  ASSERT_TRUE(a && b);
  {
    auto [ctx, cancel] = WithTimeout(Context(), 200 * kMillisecond);
    Result<Rows> waited = (*db)->Query(ctx, "SELECT 1");
    cancel();
    ASSERT_FALSE(waited);
    // It could not start before its deadline: refused as busy.
    EXPECT_TRUE(Is(waited.error(), kErrBusy)) << waited.error().text();
  }
  ASSERT_TRUE((*a)->Commit());
  EXPECT_TRUE((*db)->Query(Context(), "SELECT 1"));
  ASSERT_TRUE((*b)->Rollback());

  auto [ctx, cancel] = WithTimeout(Context(), 300 * kMillisecond);
  const auto start = std::chrono::steady_clock::now();
  Result<Rows> slept = (*db)->Query(ctx, "SELECT pg_sleep(20)");
  cancel();
  ASSERT_FALSE(slept);
  EXPECT_TRUE(Is(slept.error(), kErrDeadlineExceeded)) << slept.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE((*db)->Ping(Context()));
}

// The gate hands a freed slot to the caller that waited longest, waking
// that one only; once it has seen how fast slots come free, a caller that
// plainly could not be reached within its bound is refused at once.
TEST(Gate, HandsSlotsOverInArrivalOrderAndRefusesAHopelessWaitAtOnce) {
  // The gate's own clock: the waits block on it, and the pace is what the
  // test steps between handovers. Nothing here sleeps.
  kesh::testing::FakeClock clock;
  Gate gate(1, "turn", clock);
  ASSERT_TRUE(gate.Enter(Context(), 10 * kSecond));
  std::mutex mu;
  std::vector<int> order;
  std::counting_semaphore<> entered(0);
  std::vector<std::thread> waiters;
  for (int n = 0; n < 6; ++n) {
    waiters.emplace_back([&, n] {
      ASSERT_TRUE(gate.Enter(Context(), 10 * kSecond));
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      entered.release();
    });
    // Each is in the queue before the next comes.
    clock.AwaitWaiters(static_cast<size_t>(n) + 1);
  }
  // A holder gives its slot back every 100 ms: two handovers give the pace
  // with four still queued.
  const auto handOver = [&] {
    clock.Advance(100 * kMillisecond);
    gate.Leave();
    entered.acquire();
  };
  handOver();
  handOver();
  // Five more turns of 100 ms do not come within 250 ms: refused at once,
  // without waiting on the clock; asked beforehand, the gate says so too,
  // and within 600 ms there is hope. Neither asking takes a place.
  Status judged = gate.Hopeful(Context(), 250 * kMillisecond);
  ASSERT_FALSE(judged);
  EXPECT_TRUE(Is(judged.error(), kErrBusy)) << judged.error().text();
  EXPECT_TRUE(gate.Hopeful(Context(), 600 * kMillisecond));
  Status hopeless = gate.Enter(Context(), 250 * kMillisecond);
  ASSERT_FALSE(hopeless);
  EXPECT_TRUE(Is(hopeless.error(), kErrBusy)) << hopeless.error().text();
  EXPECT_EQ(gate.refused(), 2);
  EXPECT_EQ(clock.Waiters(), 4u);
  // A caller whose context is cancelled leaves the queue at once.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread leaver([&, c = ctx] {
    Status st = gate.Enter(c, 10 * kSecond);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().text();
  });
  clock.AwaitWaiters(5);
  cancel();
  leaver.join();
  EXPECT_EQ(clock.Waiters(), 4u);
  for (int left = 0; left < 4; ++left) handOver();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // The last holder's slot: with nobody queued it is free again.
  gate.Leave();
  ASSERT_TRUE(gate.Enter(Context(), kSecond));
  // A wait past its bound on the clock is refused as busy.
  std::thread late([&] {
    Status st = gate.Enter(Context(), kSecond);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrBusy)) << st.error().text();
  });
  clock.AwaitWaiters(1);
  clock.Advance(kSecond);
  late.join();
  EXPECT_EQ(gate.refused(), 3);
  gate.Close();
  Status closed = gate.Enter(Context(), kSecond);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code(), Code::kFailedPrecondition);
}

// A slow spell while callers queue sets a slow pace, but once nobody waits
// that pace is forgotten: a caller who later finds the slots busy queues for
// its turn instead of being refused at once for good.
TEST(Gate, ASlowSpellIsForgottenOnceTheQueueEmpties) {
  kesh::testing::FakeClock clock;
  Gate gate(1, "turn", clock);
  ASSERT_TRUE(gate.Enter(Context(), 10 * kSecond));
  std::counting_semaphore<> entered(0);
  std::thread slow([&] {
    ASSERT_TRUE(gate.Enter(Context(), 10 * kSecond));
    entered.release();
  });
  clock.AwaitWaiters(1);
  std::thread quick([&] {
    ASSERT_TRUE(gate.Enter(Context(), 10 * kSecond));
    entered.release();
  });
  clock.AwaitWaiters(2);
  // The slot goes to slow; its second-long hold is the gap measured when it
  // hands over to quick, who leaves with nobody waiting.
  gate.Leave();
  entered.acquire();
  clock.Advance(kSecond);
  gate.Leave();
  entered.acquire();
  slow.join();
  quick.join();
  gate.Leave();

  // Busy again: a caller with less than a second to wait still queues.
  ASSERT_TRUE(gate.Enter(Context(), kSecond));
  std::thread queued([&] {
    Status st = gate.Enter(Context(), 800 * kMillisecond);
    EXPECT_TRUE(st) << st.error().text();
  });
  clock.AwaitWaiters(1);
  clock.Advance(20 * kMillisecond);
  gate.Leave();
  queued.join();
  EXPECT_EQ(gate.refused(), 0);
}

// A pool closed while callers wait for a connection opens none for them:
// the connection given back after the close goes to no waiter, and every
// waiter is refused as closed.
TEST(ConnPool, AConnectionGivenBackAfterTheCloseGoesToNoWaiter) {
  struct Conn {};
  // The waiters race the give-back to the lock: a few rounds give the
  // give-back its chance to come first.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> opened{0};
    internal::ConnPool<Conn> pool(1, 10 * kSecond, [&](const Context&) -> Result<std::unique_ptr<Conn>> {
      ++opened;
      return std::make_unique<Conn>();
    });
    Result<std::unique_ptr<Conn>> held = pool.Acquire(Context());
    ASSERT_TRUE(held) << held.error().text();
    std::atomic<int> refused{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        Result<std::unique_ptr<Conn>> c = pool.Acquire(Context());
        if (c) {
          pool.Release(std::move(*c), false);
          return;
        }
        EXPECT_EQ(c.error().code(), Code::kFailedPrecondition) << c.error().text();
        ++refused;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.Close();
    pool.Release(std::move(*held), false);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(refused.load(), 4);
  }
}

// A statement is parsed once per connection: run again, it reuses the
// connection's prepared statement instead of preparing another.
TEST(PostgresDb, AStatementIsPreparedOncePerConnection) {
  auto t = TestDatabase::Make(Dialect::kPostgres);
  ASSERT_TRUE(t) << t.error().text();
  PostgresOptions o;
  o.max_connections = 1;
  auto db = OpenPostgres((*t)->address(), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO t (k, v) VALUES (?, ?)", {std::to_string(i), "v"}));
    Result<Row> got = (*db)->QueryRow(Context(), "SELECT v FROM t WHERE k = ?", {std::to_string(i)});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Text(0), "v");
  }
  Result<Rows> prepared = (*db)->Query(Context(), "SELECT statement FROM pg_prepared_statements ORDER BY name");
  ASSERT_TRUE(prepared) << prepared.error().text();
  int inserts = 0, selects = 0;
  for (const Row& r : prepared->rows) {
    inserts += r.Text(0).starts_with("INSERT INTO t");
    selects += r.Text(0).starts_with("SELECT v FROM t");
  }
  EXPECT_EQ(inserts, 1);
  EXPECT_EQ(selects, 1);
  // A statement that fails to prepare is not kept, and the next one works.
  EXPECT_FALSE((*db)->Query(Context(), "SELECT nothing FROM t"));
  EXPECT_TRUE((*db)->Query(Context(), "SELECT k FROM t"));
}

// The planner's page cost asked for holds on every connection beside the
// statement timeout, no setting leaves the server's own, and the address's
// own options win over both.
TEST(PostgresDb, ThePageCostAskedForHoldsUnlessTheAddressSetsItsOwn) {
  auto t = TestDatabase::Make(Dialect::kPostgres);
  ASSERT_TRUE(t) << t.error().text();
  struct Case {
    double cost;
    std::string address_options;  // appended to the address
    std::string cost_shown, timeout_shown;
  };
  const Case cases[] = {
      {1.1, "", "1.1", "1min"},
      {0, "", "4", "1min"},
      {1.1, "&options=-c%20random_page_cost%3D2", "2", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost_shown);
    PostgresOptions o;
    o.max_connections = 2;
    o.random_page_cost = c.cost;
    auto db = OpenPostgres((*t)->address() + c.address_options, o);
    ASSERT_TRUE(db) << db.error().text();
    // Two connections at once, so that both are made with the settings.
    auto a = (*db)->Begin(Context());
    auto b = (*db)->Begin(Context());
    ASSERT_TRUE(a && b);
    for (Tx* tx : {a->get(), b->get()}) {
      Result<Row> cost = tx->QueryRow(Context(), "SELECT current_setting('random_page_cost')");
      ASSERT_TRUE(cost) << cost.error().text();
      EXPECT_EQ(cost->Text(0), c.cost_shown);
      Result<Row> timeout = tx->QueryRow(Context(), "SELECT current_setting('statement_timeout')");
      ASSERT_TRUE(timeout) << timeout.error().text();
      EXPECT_EQ(timeout->Text(0), c.timeout_shown);
    }
    ASSERT_TRUE((*a)->Rollback());
    ASSERT_TRUE((*b)->Rollback());
  }
}

// On one connection, a transaction's BEGIN goes with its first statement
// and its COMMIT with its last: a first statement that fails (here, to
// prepare) or a commit that fails (a deferred key) leaves nothing written
// and the connection fit for the next transaction.
TEST(PostgresDb, ABeginAndACommitSentWithStatementsFailCleanly) {
  auto t = TestDatabase::Make(Dialect::kPostgres);
  ASSERT_TRUE(t) << t.error().text();
  PostgresOptions o;
  o.max_connections = 1;
  auto db = OpenPostgres((*t)->address(), o);
  ASSERT_TRUE(db);
  Db& d = **db;
  const Context ctx;
  ASSERT_TRUE(d.Exec(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY DEFERRABLE INITIALLY DEFERRED, v TEXT)"));
  {
    auto tx = d.Begin(ctx);
    ASSERT_TRUE(tx);
    EXPECT_FALSE((*tx)->Query(ctx, "SELECT nothing FROM t"));
    // The server's transaction is aborted: the next statement is refused
    // until it is rolled back.
    EXPECT_FALSE((*tx)->Exec(ctx, "INSERT INTO t (k, v) VALUES (?, ?)", {"x", "1"}));
  }
  {
    auto tx = d.Begin(ctx);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO t (k, v) VALUES (?, ?)", {"a", "1"}));
    // Both rows go in; the deferred key fails the COMMIT sent with the last.
    Result<int64_t> last = (*tx)->ExecAndCommit(ctx, "INSERT INTO t (k, v) VALUES (?, ?)", {"a", "2"});
    ASSERT_FALSE(last);
    EXPECT_TRUE(IsUniqueViolation(last.error())) << last.error().text();
  }
  {
    auto tx = d.Begin(ctx);
    ASSERT_TRUE(tx);
    Result<Rows> none = (*tx)->Query(ctx, "SELECT k FROM t");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->rows.empty());
    ASSERT_TRUE((*tx)->ExecAndCommit(ctx, "INSERT INTO t (k, v) VALUES (?, ?)", {"b", "3"}));
  }
  Result<Row> kept = d.QueryRow(ctx, "SELECT v FROM t WHERE k = ?", {"b"});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->Text(0), "3");
  Result<Row> count = d.QueryRow(ctx, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Int64(0), 1);
}

// A stalled server (every process stopped, nothing closed) holds no call
// past its deadline: statements on open connections, new connections and
// waits for the pool all end in time; once it runs again, so does the pool.
TEST(PostgresDb, AStalledServerHoldsNoCallPastItsDeadline) {
  auto cluster = testing::PostgresCluster::StartPrivate();
  ASSERT_TRUE(cluster) << cluster.error().text();
  PostgresOptions o;
  o.max_connections = 3;
  o.wait = 300 * kMillisecond;
  auto db = OpenPostgres((*cluster)->Dsn("postgres"), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Context(), "CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE((*cluster)->Freeze());
  ScopeExit thaw([c = cluster->get()] { (void)c->Thaw(); });

  struct Case {
    const char* name;
    std::function<Status(const Context&)> call;
  };
  const Case cases[] = {
      {"ping", [&](const Context& c) { return (*db)->Ping(c); }},
      {"exec", [&](const Context& c) { return Outcome((*db)->Exec(c, "INSERT INTO t (k) VALUES (?)", {"a"})); }},
      // The BEGIN travels with the transaction's first statement.
      {"transaction", [&](const Context& c) -> Status {
         KESH_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, (*db)->Begin(c));
         return Outcome(tx->Query(c, "SELECT 1"));
       }},
  };
  // Three at once: the first takes the open connection, the others open new ones.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> calls;
    for (const Case& c : cases) {
      calls.emplace_back([&] {
        SCOPED_TRACE(c.name);
        auto [ctx, cancel] = WithTimeout(Context(), 400 * kMillisecond);
        const auto start = std::chrono::steady_clock::now();
        Status st = c.call(ctx);
        cancel();
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), kErrNoAnswer) || Is(st.error(), kErrDeadlineExceeded) ||
                    Is(st.error(), kErrBusy))
            << st.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
      });
    }
    for (std::thread& t : calls) t.join();
  }
  // A caller whose deadline is further off than the pool's wait waits for a
  // connection only that long: of five, those beyond the three connections
  // are refused as busy.
  {
    std::vector<std::thread> hold;
    std::atomic<int> busy{0};
    for (int i = 0; i < 5; ++i) {
      hold.emplace_back([&] {
        auto [ctx, cancel] = WithTimeout(Context(), 800 * kMillisecond);
        Status st = (*db)->Ping(ctx);
        cancel();
        if (!st && Is(st.error(), kErrBusy)) ++busy;
      });
    }
    for (std::thread& t : hold) t.join();
    EXPECT_GE(busy.load(), 2);
  }
  ASSERT_TRUE((*cluster)->Thaw());
  Status up = Fail(Code::kUnknown, "not tried");
  for (int i = 0; i < 50 && !up; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 2 * kSecond);
    up = (*db)->Ping(ctx);
    cancel();
  }
  EXPECT_TRUE(up) << up.error().text();
  EXPECT_TRUE((*db)->Exec(Context(), "INSERT INTO t (k) VALUES (?)", {"b"}));
}

TEST(PostgresDb, AStoppedServerFailsThePingAndAStartedOneAnswersAgain) {
  auto cluster = testing::PostgresCluster::StartPrivate();
  ASSERT_TRUE(cluster) << cluster.error().text();
  auto db = OpenPostgres((*cluster)->Dsn("postgres"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Ping(Context()));
  ASSERT_TRUE((*cluster)->Stop());
  // The open connection is found lost, then a new one is refused: both say
  // the database did not answer.
  for (int i = 0; i < 2; ++i) {
    Status down = (*db)->Ping(Context());
    ASSERT_FALSE(down);
    EXPECT_TRUE(Is(down.error(), kErrNoAnswer)) << down.error().text();
  }
  ASSERT_TRUE((*cluster)->Start());
  Status up = (*db)->Ping(Context());
  EXPECT_TRUE(up) << up.error().text();
  EXPECT_FALSE(OpenPostgres("postgresql:///db?nonsense=1"));
}

}  // namespace
}  // namespace kesh::sqldb
