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

}  // namespace
}  // namespace kesh
