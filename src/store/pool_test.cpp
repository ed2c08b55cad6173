/*
 * Runs the pool against database files in a temporary directory: growth to the limit, waiting,
 * rollback on return, closing, and an open that fails. A lease is ended by leaving its scope or by
 * moving an empty Lease over it. Only the waiting test needs a second thread.
 */
#include "store/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::store {
namespace {

using kesh::testing::TempDir;

TEST(Pool, GrowsToItsLimitAndThenWaitsForAReturn) {
  TempDir dir;
  auto pool = Pool::Open(dir.Sub("a.db"), StoreOptions(), 2);
  ASSERT_TRUE(pool) << pool.error().text();
  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*pool)->Opened(), 2);

  std::atomic<bool> got{false};
  Db* handed = nullptr;
  std::thread waiter([&] {
    auto c = (*pool)->Acquire();
    ASSERT_TRUE(c);
    handed = c->get();
    got = true;
  });
  Db* returned = a->get();
  *a = Pool::Lease();  // gives the connection back
  waiter.join();
  EXPECT_TRUE(got);
  // Both slots are taken, so the waiter can get only the connection given back, whichever thread
  // runs first. Reading handed is free of races because join comes before it.
  EXPECT_EQ(handed, returned);
  EXPECT_EQ((*pool)->Opened(), 2);
}

TEST(Pool, AConnectionComesBackOutsideAnyTransaction) {
  TempDir dir;
  auto pool = Pool::Open(dir.Sub("a.db"), StoreOptions(), 1);
  ASSERT_TRUE(pool);
  {
    auto a = (*pool)->Acquire();
    ASSERT_TRUE((*a)->Exec("CREATE TABLE t(x)"));
    // Begun by hand, so the lease ends with the transaction still open.
    ASSERT_TRUE((*a)->Exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE((*a)->Exec("INSERT INTO t VALUES (1)"));
  }
  auto b = (*pool)->Acquire();
  EXPECT_FALSE((*b)->InTransaction());
  // Zero rows means the insert was rolled back; the table itself remains because it was created
  // before BEGIN.
  EXPECT_EQ(*(*b)->QueryInt64("SELECT count(*) FROM t"), 0);
}

TEST(Pool, ClosedPoolRefusesAndClosesWhatComesBack) {
  TempDir dir;
  auto pool = Pool::Open(dir.Sub("a.db"), StoreOptions(), 3);
  ASSERT_TRUE(pool);
  auto out = (*pool)->Acquire();
  ASSERT_TRUE(out);
  ASSERT_TRUE((*pool)->Close());
  auto late = (*pool)->Acquire();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kFailedPrecondition);
  *out = Pool::Lease();
  // Close found nothing idle and left the count at 1; the late return closes the connection and
  // brings it to 0.
  EXPECT_EQ((*pool)->Opened(), 0);
}

TEST(Pool, OpenFailsWhereTheFileCannotBeOpened) {
  TempDir dir;
  OpenOptions o = StoreOptions(true);
  auto pool = Pool::Open(dir.Sub("missing.db"), o, 2);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().code(), Code::kNotFound);
}

}  // namespace
}  // namespace kesh::store
