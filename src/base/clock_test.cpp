#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"
#include "testing/fake_clock.h"

namespace kesh {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SystemClock, TimersFireInOrderAndStop) {
  const Clock& clock = SystemClock();
  std::mutex mu;
  std::vector<int> order;
  Signal done;
  // One reading for both deadlines, far apart, so a slow registration
  // (ThreadSanitizer on a loaded machine) cannot reorder them.
  const Time t0 = clock.Now();
  Timer late = clock.AfterFunc(t0 + milliseconds(300), [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(2);
    }
    done.Close();
  });
  Timer early = clock.AfterFunc(t0 + milliseconds(10), [&] {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(1);
  });
  std::atomic<bool> stopped_ran{false};
  Timer stopped = clock.AfterFunc(t0 + milliseconds(200), [&] { stopped_ran = true; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  ASSERT_TRUE(done.WaitFor(seconds(10)));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(stopped_ran);
  EXPECT_FALSE(late.Stop());  // already ran
}

// The timer thread waits for the earliest timer; stopping that one frees its
// queue entry under the wait, which must not read it once it wakes.
TEST(SystemClock, StoppingTheTimerTheThreadWaitsForLetsTheNextFire) {
  const Clock& clock = SystemClock();
  std::atomic<bool> far_ran{false};
  Timer far = clock.AfterFunc(clock.Now() + std::chrono::hours(1), [&] { far_ran = true; });
  // Long enough for the timer thread to be waiting for it.
  std::this_thread::sleep_for(milliseconds(20));
  // Stopped on a thread of its own, so the next timer's entry is not made in
  // the memory the stopped one's was freed from.
  std::thread([&] { EXPECT_TRUE(far.Stop()); }).join();
  Signal fired;
  Timer near = clock.AfterFunc(clock.Now() + milliseconds(5), [&] { fired.Close(); });
  EXPECT_TRUE(fired.WaitFor(seconds(10)));
  EXPECT_FALSE(far_ran);
}

TEST(SystemClock, WaitUntilReturnsEarlyOnStop) {
  Signal stop;
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(10));
    stop.Close();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemClock().WaitUntil(SystemClock().Now() + seconds(30), &stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  closer.join();
  EXPECT_TRUE(SystemClock().Sleep(milliseconds(1)));
}

TEST(FakeClock, AdvanceFiresDueTimersInTimeOrder) {
  testing::FakeClock clock;
  Time start = clock.Now();
  EXPECT_EQ(start, testing::FakeClock::DefaultStart());
  std::vector<std::pair<int, Time>> fired;
  Timer b = clock.AfterFunc(start + seconds(2), [&] { fired.emplace_back(2, clock.Now()); });
  Timer a = clock.AfterFunc(start + seconds(1), [&] { fired.emplace_back(1, clock.Now()); });
  Timer c = clock.AfterFunc(start + seconds(9), [&] { fired.emplace_back(9, clock.Now()); });
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(seconds(5));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, start + seconds(1)));
  EXPECT_EQ(fired[1], std::make_pair(2, start + seconds(2)));
  EXPECT_EQ(clock.Now(), start + seconds(5));
  EXPECT_TRUE(c.Stop());
  clock.Advance(seconds(10));
  EXPECT_EQ(fired.size(), 2u);
  // A timer already due runs at once.
  bool now_ran = false;
  Timer d = clock.AfterFunc(clock.Now(), [&] { now_ran = true; });
  EXPECT_TRUE(now_ran);
}

TEST(FakeClock, DestroyedTimerNeverFires) {
  testing::FakeClock clock;
  bool ran = false;
  { Timer t = clock.AfterFunc(clock.Now() + seconds(1), [&] { ran = true; }); }
  clock.Advance(seconds(2));
  EXPECT_FALSE(ran);
  Timer kept = clock.AfterFunc(clock.Now() + seconds(1), [&] { ran = true; });
  kept.Release();
  clock.Advance(seconds(2));
  EXPECT_TRUE(ran);
}

TEST(FakeClock, WaitersStepDeterministically) {
  testing::FakeClock clock;
  std::atomic<int> phase{0};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(seconds(30)));
    phase = 1;
  });
  clock.AwaitWaiters(1);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(seconds(29));
  EXPECT_EQ(phase, 0);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(phase, 1);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClock, WaitUntilWakesOnStop) {
  testing::FakeClock clock;
  Signal stop;
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = clock.WaitUntil(clock.Now() + seconds(60), &stop); });
  clock.AwaitWaiters(1);
  stop.Close();
  waiter.join();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace kesh
