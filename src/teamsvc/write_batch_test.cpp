#include "teamsvc/write_batch.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqldb/gate.h"
#include "sqldb/testing/test_database.h"

namespace kesh::teamsvc {
namespace {

class WriteBatchTest : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    t_ = std::move(*t);
    auto db = t_->Open();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec(Context(), "CREATE TABLE rows_written (n INTEGER PRIMARY KEY)"));
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  static Status insert(sqldb::Tx& tx, int64_t n) {
    KESH_TRY(tx.Exec(Context(), "INSERT INTO rows_written (n) VALUES (?)", {n}));
    return Ok();
  }
  std::vector<int64_t> stored() {
    std::vector<int64_t> out;
    Result<sqldb::Rows> rows = db_->Query(Context(), "SELECT n FROM rows_written ORDER BY n");
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows)
      for (const sqldb::Row& r : rows->rows) out.push_back(r.Int64(0));
    return out;
  }
  // Starts a write of row 1 that holds its batch open until go is set, and
  // returns once it runs.
  std::thread leading(WriteBatch& batch, std::atomic<bool>& go, Status& first) {
    std::atomic<bool> running{false};
    std::thread leader([&batch, &go, &first, &running, this] {
      first = batch.Run(Context(), *db_, 10 * kSecond, [&](sqldb::Tx& tx) -> Status {
        running = true;
        while (!go) std::this_thread::yield();
        return insert(tx, 1);
      });
    });
    while (!running) std::this_thread::yield();
    return leader;
  }
  // Waits for n writes to be queued behind the one running.
  static void queuedUp(WriteBatch& b, size_t n) {
    while (b.queued() < n) std::this_thread::yield();
  }

  std::unique_ptr<sqldb::testing::TestDatabase> t_;
  std::unique_ptr<sqldb::Db> db_;
};

// Writes queued while one runs share the next transaction: each sees the
// ones before it in that batch, a failing one leaves nothing of its own
// and the others stand, and nothing of the batch shows elsewhere until its
// one commit, after which every caller has its answer.
TEST_P(WriteBatchTest, QueuedWritesShareOneCommitAndAFailingOneLeavesTheOthers) {
  WriteBatch batch(8);
  std::atomic<bool> go{false};
  Status first = Fail(Code::kUnknown, "not run");
  std::thread leader = leading(batch, go, first);
  std::vector<std::function<Status(sqldb::Tx&)>> works = {
      [](sqldb::Tx& tx) { return insert(tx, 2); },
      [](sqldb::Tx& tx) -> Status {
        KESH_TRY(insert(tx, 3));
        return Fail(Code::kInvalidArgument, "refused after writing");
      },
      [this](sqldb::Tx& tx) -> Status {
        // The batch's own transaction holds 2 and not 3; no other
        // connection sees 2 before the commit.
        Result<sqldb::Rows> inside = tx.Query(Context(), "SELECT n FROM rows_written WHERE n > 1 ORDER BY n");
        if (!inside) return Fail(inside.error());
        EXPECT_EQ(inside->rows.size(), 1u);
        if (inside->rows.size() == 1) {
          EXPECT_EQ(inside->rows[0].Int64(0), 2);
        }
        Result<sqldb::Rows> outside = db_->Query(Context(), "SELECT n FROM rows_written WHERE n > 1");
        if (!outside) return Fail(outside.error());
        EXPECT_TRUE(outside->rows.empty());
        return insert(tx, 4);
      },
  };
  std::vector<Status> got(works.size(), Ok());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < works.size(); ++i) {
    queuedUp(batch, i);
    callers.emplace_back([&, i] { got[i] = batch.Run(Context(), *db_, 10 * kSecond, works[i]); });
  }
  queuedUp(batch, works.size());
  go = true;
  leader.join();
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_TRUE(got[0]) << got[0].error().text();
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().text(), "refused after writing");
  EXPECT_TRUE(got[2]) << got[2].error().text();
  EXPECT_EQ(stored(), (std::vector<int64_t>{1, 2, 4}));
}

// A write still queued when its wait has passed is refused as busy and
// never runs; the one running is not disturbed.
TEST_P(WriteBatchTest, AWritePastItsWaitIsRefusedBusyAndNotRun) {
  WriteBatch batch(8);
  std::atomic<bool> go{false};
  Status first = Fail(Code::kUnknown, "not run");
  std::thread leader = leading(batch, go, first);
  bool ran = false;
  Status late = batch.Run(Context(), *db_, Duration::zero(), [&](sqldb::Tx& tx) {
    ran = true;
    return insert(tx, 2);
  });
  go = true;
  leader.join();
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), sqldb::kErrBusy)) << late.error().text();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_EQ(stored(), (std::vector<int64_t>{1}));
  EXPECT_EQ(batch.queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, WriteBatchTest, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
