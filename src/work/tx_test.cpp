/*
 * Runs the work store's write transaction, withTxOn, and its one-read mode against a real database
 * file. Writes go in through the store, and what they left is read back through a tail opened on
 * the same path or by SQL on a connection. Each look at the tail takes the rows since the last
 * one, so a test that makes an earlier write must drain its row before counting. The last test
 * goes without the fixture and opens one file twice under two clocks, to see what opening does to
 * old journal rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "journal/in_context.h"
#include "journal/receipts.h"
#include "store/db.h"
#include "tail/tail.h"
#include "testing/temp_dir.h"
#include "work/core/read_tx.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"

namespace kesh::work {
namespace {

using kesh::testing::TempDir;
using testdata::Column;

// Each test starts from a fresh file with thirty ready tasks, T-1 to T-30, no events, and a tail
// that has already passed the seeding row. Expected event numbers and task counts in the tests
// rest on that start.
class WithTxOn : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Sub("work.db");
    Options o;
    o.Now = [] { return testdata::FixedTime(); };
    auto s = SQLite::Open(path_, o);
    ASSERT_TRUE(s) << s.error().text();
    store_ = std::move(*s);
    auto tail = tail::OpenTail(path_);
    ASSERT_TRUE(tail) << tail.error().text();
    tail_ = std::move(*tail);
    ASSERT_TRUE(tail_->Poll(100));  // positions the tail
    // Seeding goes through withTxOn as well, so it leaves a journal row of its own. The Rows()
    // call after it discards that row; without it the first look of each test would return one row
    // too many.
    ASSERT_TRUE(Write("work.create", "", [](store::Db& tx) -> Status {
      for (int i = 1; i <= 30; ++i) {
        KESH_TRY(tx.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                        "created_at, updated_at) VALUES (?, 't', 'claude', 'me', 'ready', 's', 'x', 'x')",
                        "T-" + std::to_string(i)));
      }
      return Ok();
    }));
    (void)Rows();
  }

  // Forwards to withTxOn with a background context unless the test passes one that is cancelled or
  // carries a pending receipt.
  Status Write(std::string_view kind, std::string_view entity, const TxBody& body,
               const Context& ctx = Context::Background()) {
    return store_->core().withTxOn(ctx, kind, entity, body);
  }

  // The journal rows since the last look, as the daemon's tail sees them.
  std::vector<journal::Row> Rows() {
    auto b = tail_->Poll(100);
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->rows : std::vector<journal::Row>{};
  }

  // Returns a body that inserts one event per list entry, so a repeated id makes several events on
  // one task. The list is captured by value because the body runs after this function has
  // returned.
  static TxBody EventsOn(std::vector<std::string> tasks) {
    return [tasks](store::Db& tx) -> Status {
      for (const std::string& t : tasks)
        KESH_TRY(tx.Run("INSERT INTO events (at, kind, task_id, actor) VALUES ('x', 'noted', ?, 's')", t));
      return Ok();
    };
  }

  // Declared first and so destroyed last: the tail and the store close before the directory that
  // holds their file goes away.
  TempDir dir_;
  std::string path_;
  std::unique_ptr<SQLite> store_;
  std::unique_ptr<tail::Tail> tail_;
};

TEST_F(WithTxOn, EventsOnOneTaskNameItAndItsNewestEvent) {
  // The caller names T-9 but both events are on T-3, and the row must follow the events. They are
  // the first two events of a fresh file, so the newest is number 2.
  ASSERT_TRUE(Write("work.heartbeat", "T-9", EventsOn({"T-3", "T-3"})));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "work.heartbeat");
  EXPECT_EQ(rows[0].entity, "T-3");
  EXPECT_EQ(rows[0].entity_rev, 2);
  EXPECT_EQ(rows[0].by, journal::Writer());
  EXPECT_EQ(rows[0].at, testdata::FixedTime());
  EXPECT_EQ(rows[0].detail.bytes, "");
}

TEST_F(WithTxOn, EventsOnManyTasksListThemByNewestEvent) {
  struct Case {
    const char* what;
    std::vector<std::string> tasks;
    std::string detail;
  };
  std::vector<std::string> many;
  // Events go in from T-25 down to T-1, so order by newest event differs from order by number. The
  // detail lists the first twenty in that order, T-25 to T-6, and adds the full count of 25
  // because the list was cut.
  for (int i = 25; i >= 1; --i) many.push_back("T-" + std::to_string(i));
  std::string first20;
  for (int i = 25; i >= 6; --i) first20 += std::string(i == 25 ? "" : ",") + "\"T-" + std::to_string(i) + "\"";
  const Case cases[] = {
      {"two", {"T-2", "T-1", "T-2"}, R"({"tasks":["T-1","T-2"]})"},
      {"twenty-five", many, "{\"tasks\":[" + first20 + "],\"tasks_count\":25}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Write("work.lease_sweep", "", EventsOn(c.tasks)));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].entity, "");
    EXPECT_EQ(rows[0].entity_rev, 0);
    EXPECT_EQ(rows[0].detail.bytes, c.detail);
  }
}

TEST_F(WithTxOn, NoEventsKeepTheEntityWithItsNewestEvent) {
  // Gives T-4 events 1 to 3 in an earlier transaction, so the revision expected below can only
  // come from a lookup in the table, not from the write being journaled.
  ASSERT_TRUE(Write("work.claim", "", EventsOn({"T-4", "T-4", "T-4"})));
  (void)Rows();
  // Changes a task without adding an event. That still counts as a change and must be journaled,
  // even on its second use, when the column already holds 'y'.
  auto touch = [](store::Db& tx) -> Status {
    return tx.Run("UPDATE tasks SET updated_at = 'y' WHERE id = 'T-4'").has_value()
               ? Ok()
               : Status(Fail(Code::kInternal, "update"));
  };
  ASSERT_TRUE(Write("work.summary_tried", "T-4", touch));
  ASSERT_TRUE(Write("work.slot_limit", "worker_slot_limit", [](store::Db& tx) -> Status {
    KESH_TRY(tx.Run("INSERT INTO meta (key, value) VALUES ('worker_slot_limit', '2')"));
    return Ok();
  }));
  // With no entity from the caller and no event to take one from, the row's entity stays empty,
  // although the body did touch T-4.
  ASSERT_TRUE(Write("work.fill_repository", "", touch));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].entity, "T-4");
  EXPECT_EQ(rows[0].entity_rev, 3);
  EXPECT_EQ(rows[1].entity, "worker_slot_limit");
  EXPECT_EQ(rows[1].entity_rev, 0);
  EXPECT_EQ(rows[2].kind, "work.fill_repository");
  EXPECT_EQ(rows[2].entity, "");
}

TEST_F(WithTxOn, ReceiptGoesWithTheChangeAndOnlyWithIt) {
  // Builds a command's pending receipt. It is passed to the context by pointer, so it must outlive
  // the write, and the test then reads from the same object what the write filled in.
  auto make = [](const char* id) {
    journal::Pending p;
    p.command_id = id;
    p.verb = "work.claim";
    p.request_hash = "h";
    p.reply = [] { return Result<std::string>(std::string(R"({"ok":true})")); };
    return p;
  };
  journal::Pending unchanged = make("c-1");
  // The body succeeds but changes nothing, so neither a journal row nor a receipt may appear and
  // the pending one stays unheld.
  ASSERT_TRUE(Write("work.get", "", [](store::Db&) { return Ok(); },
                    journal::WithPending(Context::Background(), &unchanged)));
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(unchanged.Held());

  journal::Pending changed = make("c-2");
  ASSERT_TRUE(Write("work.claim", "", EventsOn({"T-1"}), journal::WithPending(Context::Background(), &changed)));
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(changed.in, "work");
  EXPECT_EQ(changed.line, R"({"ok":true})");

  auto c = store_->core().conn();
  ASSERT_TRUE(c);
  // The table holds exactly one row, for c-2, which also proves that c-1 left none.
  EXPECT_EQ(Column(**c, "SELECT command_id, verb, outcome, result FROM receipts"),
            std::vector<std::string>{R"(c-2|work.claim|applied|{"ok":true})"});
}

// The body inserts an event before it refuses, so the rollback has something to undo. The refusal
// must come back unwrapped: its text has no prefix and AsRefusal still finds the task in it.
TEST_F(WithTxOn, FailedBodyRollsEverythingBackAndKeepsItsError) {
  journal::Pending p;
  p.command_id = "c-3";
  p.verb = "work.claim";
  p.reply = [] { return Result<std::string>(std::string("{}")); };
  auto st = Write("work.claim", "",
                  [](store::Db& tx) -> Status {
                    KESH_TRY(tx.Run("INSERT INTO events (at, kind, task_id, actor) VALUES ('x', 'claimed', 'T-1', 's')"));
                    return Fail(MakeRefusal("T-1 is held for another session.", "T-1"));
                  },
                  journal::WithPending(Context::Background(), &p));
  ASSERT_FALSE(st);
  const Refusal* r = AsRefusal(st.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(st.error().text(), "T-1 is held for another session.");
  EXPECT_EQ(r->task, "T-1");
  EXPECT_TRUE(Rows().empty());
  EXPECT_FALSE(p.Held());
  auto c = store_->core().conn();
  EXPECT_EQ(Column(**c, "SELECT count(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_EQ(Column(**c, "SELECT count(*) FROM receipts"), std::vector<std::string>{"0"});
}

// Here the body succeeds and composing the reply fails. The event must be gone afterwards, so the
// reply has to be composed before the commit; composed later, the change would stand without its
// receipt.
TEST_F(WithTxOn, FailedReceiptRollsTheChangeBack) {
  journal::Pending p;
  p.command_id = "c-4";
  p.verb = "work.claim";
  p.reply = [] { return Result<std::string>(Fail(Code::kInternal, "no words")); };
  auto st = Write("work.claim", "", EventsOn({"T-1"}), journal::WithPending(Context::Background(), &p));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "journal: composing the reply of work.claim: no words");
  EXPECT_TRUE(Rows().empty());
  auto c = store_->core().conn();
  EXPECT_EQ(Column(**c, "SELECT count(*) FROM events"), std::vector<std::string>{"0"});
}

TEST_F(WithTxOn, CancelledContextBeginsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the write starts, so the failure comes from beginning the transaction and the
  // body is never called.
  cancel();
  bool ran = false;
  auto st = Write("work.claim", "", [&](store::Db&) {
    ran = true;
    return Ok();
  }, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "work: beginning a transaction: context canceled");
  EXPECT_FALSE(ran);
}

// Writers on several threads each get a connection and all their rows land.
TEST_F(WithTxOn, ThreadsWriteAtOnce) {
  std::vector<std::thread> threads;
  // Workers only count their failures, and the main thread does the checking after the join. The
  // counter is atomic because all six threads may raise it.
  std::atomic<int> failed{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Thread 0 writes to T-1 and thread 5 to T-6, ten times each, hence sixty rows.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!Write("work.heartbeat", "", EventsOn({"T-" + std::to_string(t + 1)}))) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Rows().size(), 60u);
}

// Inside one read every query sees the state of its first, however deep it
// asks for a connection; a write meanwhile takes a connection of its own and
// lands; the read's connection goes back to the pool writable and idle.
TEST_F(WithTxOn, OneReadSeesOneStateWhileWritesLand) {
  // Asks the store for a connection on every call, as code deep inside a read would. It returns -1
  // on a failed query, which no expected count can match.
  auto tasks = [&]() -> int64_t {
    auto c = store_->core().conn();
    EXPECT_TRUE(c) << c.error().text();
    auto n = (*c)->QueryInt64("SELECT COUNT(*) FROM tasks");
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  };
  auto add = [&](const std::string& id) {
    return Write("work.create", id, [id](store::Db& tx) -> Status {
      KESH_TRY(tx.Run("INSERT INTO tasks (id, title, assignment, sponsor, state, created_by_session, "
                      "created_at, updated_at) VALUES (?, 't', 'claude', 'me', 'ready', 's', 'x', 'x')",
                      id));
      return Ok();
    });
  };
  // Kept outside the block so that the same connection can be examined after the read has ended.
  store::Db* held = nullptr;
  {
    auto read = store_->core().beginOneRead();
    ASSERT_TRUE(read) << read.error().text();
    // This first query fixes the state the read sees, so it must run before T-31 is added. From
    // here to the end of the block the count stays 30.
    EXPECT_EQ(tasks(), 30);
    held = store_->core().oneReadConn();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(add("T-31"));
    EXPECT_EQ(tasks(), 30);
    // inReadTx must join the open read as well; a transaction of its own would count 31.
    auto through = inReadTx<int64_t>(store_->core(), [](store::Db& q) { return q.QueryInt64("SELECT COUNT(*) FROM tasks"); });
    ASSERT_TRUE(through) << through.error().text();
    EXPECT_EQ(*through, 30);
    {
      // A read begun inside joins the outer one and ends nothing of it.
      auto inner = store_->core().beginOneRead();
      ASSERT_TRUE(inner) << inner.error().text();
      EXPECT_EQ(store_->core().oneReadConn(), held);
      ASSERT_TRUE(add("T-32"));
      EXPECT_EQ(tasks(), 30);
    }
    EXPECT_EQ(store_->core().oneReadConn(), held);
    EXPECT_EQ(tasks(), 30);
    // A write tried on the read's own connection fails instead of joining
    // the read and being rolled back with it.
    auto c = store_->core().conn();
    ASSERT_TRUE(c);
    EXPECT_FALSE((*c)->Exec("DELETE FROM tasks"));
    EXPECT_FALSE((*c)->BeginImmediate());
  }
  EXPECT_EQ(store_->core().oneReadConn(), nullptr);
  // Thirty seeded tasks plus T-31 and T-32, which shows that both writes landed and the refused
  // DELETE removed nothing.
  EXPECT_EQ(tasks(), 32);
  EXPECT_EQ(Column(*held, "PRAGMA query_only"), std::vector<std::string>{"0"});
  EXPECT_FALSE(held->InTransaction());
  ASSERT_TRUE(add("T-33"));
  EXPECT_EQ(tasks(), 33);
}

TEST(WorkHousekeep, OldJournalRowsAreAgedAtOpen) {
  TempDir dir;
  const std::string path = dir.Sub("work.db");
  Time now = testdata::FixedTime();
  {
    Options o;
    // The first store's clock runs forty days behind, so its three journal rows are already old
    // when the file is opened again.
    o.Now = [&] { return now - 40 * 24 * kHour; };
    auto s = SQLite::Open(path, o);
    ASSERT_TRUE(s);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE((*s)->core().withTxOn(Context::Background(), "work.slot_limit", "worker_slot_limit",
                                 [i](store::Db& tx) -> Status {
                                   KESH_TRY(tx.Run("INSERT OR REPLACE INTO meta (key, value) VALUES ('k', ?)",
                                                   std::to_string(i)));
                                   return Ok();
                                 }));
  }
  Options o;
  o.Now = [&] { return now; };
  // Opening alone does the ageing. Of three equally old rows the two earlier ones go and the
  // newest stays, and a work.pruned row records the 2 removed.
  ASSERT_TRUE(SQLite::Open(path, o));
  auto db = testdata::RawConn(path);
  EXPECT_EQ(Column(*db, "SELECT kind, detail FROM journal ORDER BY seq"),
            (std::vector<std::string>{"work.slot_limit|", R"(work.pruned|{"pruned":2})"}));
}

}  // namespace
}  // namespace kesh::work
