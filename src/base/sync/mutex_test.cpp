#include "base/sync/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace kesh {
namespace {

// Two threads take turns through one CondVar: each turn is taken only once
// the other's is done, so a wait that returned without the mutex, or
// missed a notify, shows as a count out of step or a hang.
TEST(CondVar, TurnsTakenInStepUnderTheMutex) {
  constexpr int kRounds = 500;
  Mutex mu;
  CondVar cv;
  int turn = 0;  // even: the main thread's; odd: the other's
  int taken = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(mu);
      while (turn % 2 == 0) cv.Wait(mu);
      ++taken;
      ++turn;
      cv.NotifyAll();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    MutexLock lock(mu);
    while (turn % 2 == 1) cv.Wait(mu);
    EXPECT_EQ(taken, i);
    ++turn;
    cv.NotifyAll();
  }
  other.join();
  MutexLock lock(mu);
  EXPECT_EQ(taken, kRounds);
  EXPECT_EQ(turn, 2 * kRounds);
}

// A thread blocked in a wait leaves the mutex free for the notifier.
TEST(CondVar, AWaitLetsTheMutexGoWhileItSleeps) {
  Mutex mu;
  CondVar cv;
  bool waiting = false, released = false, woke = false;
  std::thread waiter([&] {
    MutexLock lock(mu);
    waiting = true;
    cv.NotifyAll();
    while (!released) cv.Wait(mu);
    woke = true;
  });
  {
    MutexLock lock(mu);  // taken only while the waiter sleeps in its wait
    while (!waiting) cv.Wait(mu);
    released = true;
    cv.NotifyAll();
  }
  waiter.join();
  MutexLock lock(mu);
  EXPECT_TRUE(woke);
}

// The holder is known through every way of taking and letting go, a
// CondVar's waits included, so AssertHeld can check the claim it makes.
TEST(Mutex, KnowsWhetherThisThreadHoldsIt) {
  Mutex mu;
  CondVar cv;
  EXPECT_FALSE(mu.HeldHere());
  {
    MutexLock lock(mu);
    EXPECT_TRUE(mu.HeldHere());
    bool other_holds = true;
    std::thread([&] { other_holds = mu.HeldHere(); }).join();
    EXPECT_FALSE(other_holds) << "only the holder is the holder";
    EXPECT_FALSE(cv.WaitFor(mu, std::chrono::milliseconds(1)));
    EXPECT_TRUE(mu.HeldHere()) << "held again after a timed wait";
    lock.Unlock();
    EXPECT_FALSE(mu.HeldHere());
  }
  ASSERT_TRUE(mu.try_lock());
  EXPECT_TRUE(mu.HeldHere());
  mu.unlock();
  EXPECT_FALSE(mu.HeldHere());

  // A thread that took the mutex while another waited is its holder until
  // it lets go; the waiter is the holder again once its wait returns.
  bool waiting = false, go = false, held_by_notifier = false;
  std::thread waiter([&] {
    MutexLock lock(mu);
    waiting = true;
    cv.NotifyAll();
    while (!go) cv.Wait(mu);
    EXPECT_TRUE(mu.HeldHere());
  });
  {
    MutexLock lock(mu);
    while (!waiting) cv.Wait(mu);
    held_by_notifier = mu.HeldHere();
    go = true;
    cv.NotifyAll();
  }
  waiter.join();
  EXPECT_TRUE(held_by_notifier);
  EXPECT_FALSE(mu.HeldHere());
}

#if KESH_CHECK_LOCKS
TEST(MutexDeathTest, AssertHeldStopsAThreadThatDoesNotHoldIt) {
  Mutex mu;
  EXPECT_DEATH(mu.AssertHeld(), "a mutex said to be held is not held by this thread");
  MutexLock lock(mu);
  mu.AssertHeld();  // held: goes on
}
#endif

}  // namespace
}  // namespace kesh
