/*
 * Runs a Ticker in a loop thread that blocks in Wait while the test thread moves a fake clock,
 * closes a signal or resets the period. AwaitWaiters comes before those steps so that they meet a
 * loop already asleep. The last test alone runs on real time.
 */
#include "base/sync/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fake_clock.h"

namespace kesh {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Ticker, TicksEveryPeriodOnFakeClock) {
  testing::FakeClock clock;
  Ticker ticker(seconds(10), clock);
  std::atomic<int> ticks{0};
  std::thread loop([&] {
    while (ticker.Wait()) ++ticks;
  });
  for (int i = 1; i <= 3; ++i) {
    clock.AwaitWaiters(1);
    clock.Advance(seconds(10));
    while (ticks < i) std::this_thread::yield();
  }
  clock.AwaitWaiters(1);
  EXPECT_EQ(ticks, 3);
  ticker.Stop();
  loop.join();
  EXPECT_TRUE(ticker.Stopped());
  // The closed stop signal is checked before any sleep, so this returns without the clock moving.
  EXPECT_FALSE(ticker.Wait());
}

TEST(Ticker, SlowReceiverGetsOneTickThenTheSchedule) {
  testing::FakeClock clock;
  Time start = clock.Now();
  Ticker ticker(seconds(10), clock);
  clock.Advance(seconds(35));  // three ticks missed
  // The tick due at 10s is taken at 35s, and next_ skips 20s and 30s to stand at 40s.
  EXPECT_TRUE(ticker.Wait());  // one at once
  std::atomic<bool> ticked{false};
  std::thread loop([&] { ticked = ticker.Wait(); });
  clock.AwaitWaiters(1);
  clock.Advance(seconds(4));  // 39s: next tick is at 40s
  EXPECT_FALSE(ticked);
  clock.Advance(seconds(1));
  loop.join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(clock.Now(), start + seconds(40));
}

TEST(Ticker, WaitWakesOnCallerSignalAndContext) {
  testing::FakeClock clock;
  Ticker ticker(seconds(10), clock);
  Signal stop;
  std::atomic<int> result{-1};
  std::thread loop([&] { result = ticker.Wait(&stop) ? 1 : 0; });
  clock.AwaitWaiters(1);
  stop.Close();
  loop.join();
  EXPECT_EQ(result, 0);
  // The caller's signal ended that one Wait only, so the same ticker serves the context case
  // below.
  EXPECT_FALSE(ticker.Stopped());

  auto [ctx, cancel] = WithCancel(Context());
  std::thread ctx_loop([&, c = ctx] { result = ticker.Wait(c) ? 1 : 0; });
  clock.AwaitWaiters(1);
  cancel();
  ctx_loop.join();
  EXPECT_EQ(result, 0);
}

TEST(Ticker, ResetReschedulesAWaitingLoop) {
  testing::FakeClock clock;
  Time start = clock.Now();
  Ticker ticker(seconds(3600), clock);
  std::atomic<bool> ticked{false};
  std::thread loop([&] { ticked = ticker.Wait(); });
  clock.AwaitWaiters(1);
  // The loop sleeps toward 3600s; unless this wakes it, the 5s advance below would not reach its
  // tick and join would hang.
  ticker.Reset(seconds(5));
  EXPECT_EQ(ticker.period(), seconds(5));
  // The loop re-arms on the new schedule.
  clock.AwaitWaiters(1);
  clock.Advance(seconds(5));
  loop.join();
  EXPECT_TRUE(ticked);
  EXPECT_EQ(clock.Now(), start + seconds(5));
}

TEST(Ticker, RealClock) {
  // Read before the ticker starts counting: a slow first step after it
  // would shorten the figure.
  auto start = std::chrono::steady_clock::now();
  Ticker ticker(milliseconds(5));
  EXPECT_TRUE(ticker.Wait());
  EXPECT_TRUE(ticker.Wait());
  // The second tick is due no sooner than 10ms after construction, so 9ms leaves a millisecond of
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(9));
}

}  // namespace
}  // namespace kesh
