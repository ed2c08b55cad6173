/*
 * Checks that admission refuses work once closed, counts each unit out once, and drains until
 * empty or until its context ends. The pool tests cover waiting for a slot and being stopped while
 * waiting. Helper threads sleep briefly so that the other side is likely to be waiting by then,
 * but the expected results hold in either order.
 */
#include "supervise/admission.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "supervise/pool.h"

namespace kesh::supervise {
namespace {

TEST(Admission, CloseRefusesLaterEntriesAndReleaseCountsOutOnce) {
  Admission a;
  auto r = a.Enter();
  ASSERT_TRUE(r);
  // The copy shares its once flag with the original, so three calls take the count from 1 to 0 and
  // no lower.
  auto copy = *r;
  EXPECT_EQ(a.InFlight(), 1);
  a.Close();
  EXPECT_FALSE(a.Enter());
  (*r)();
  (*r)();
  copy();
  EXPECT_EQ(a.InFlight(), 0);
}

TEST(Admission, DrainWithNothingInFlightReturnsAtOnceAndCloses) {
  Admission a;
  EXPECT_EQ(a.Drain(Context::Background()), 0);
  EXPECT_TRUE(a.Closed());
  EXPECT_FALSE(a.Enter());
}

TEST(Admission, DrainWaitsForWorkToLeave) {
  Admission a;
  auto r1 = a.Enter();
  auto r2 = a.Enter();
  ASSERT_TRUE(r1 && r2);
  std::thread leaver([&] {
    (*r1)();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*r2)();
  });
  EXPECT_EQ(a.Drain(Context::Background()), 0);
  leaver.join();
  EXPECT_TRUE(a.Closed());
}

TEST(Admission, DrainThatRunsOutOfTimeReportsWhatIsStillInFlight) {
  Admission a;
  auto r1 = a.Enter();
  auto r2 = a.Enter();
  ASSERT_TRUE(r1 && r2);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30 * kMillisecond);
  EXPECT_EQ(a.Drain(ctx), 2);
  cancel();
  EXPECT_TRUE(a.Closed());
  // Late leavers change nothing else.
  (*r1)();
  (*r2)();
  (*r2)();
  EXPECT_EQ(a.InFlight(), 0);
  EXPECT_FALSE(a.Enter());
}

TEST(Pool, TakeWaitsForAGivenSlotOrAStopSignal) {
  Pool p("model", 1);
  ASSERT_TRUE(p.TryTake());
  EXPECT_FALSE(p.TryTake());
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.Give();
  });
  Signal never;
  // This Take holds the single slot again, so the next one can end only through the stop signal.
  EXPECT_TRUE(p.Take({&never}));
  giver.join();
  Signal stop;
  std::thread stopper([&] { stop.Close(); });
  EXPECT_FALSE(p.Take({&never, &stop}));
  stopper.join();
  EXPECT_EQ(p.InUse(), 1);
  p.Give();
  EXPECT_EQ(p.InUse(), 0);
}

TEST(Pool, ProcessPoolsHaveTheirSizes) {
  EXPECT_EQ(ModelPool().name(), "model");
  EXPECT_EQ(ModelPool().size(), 2);
  EXPECT_EQ(MessagePool().name(), "message");
  EXPECT_EQ(MessagePool().size(), 4);
}

}  // namespace
}  // namespace kesh::supervise
