#include "base/sync/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kesh {
namespace {

TEST(AdaptiveMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  AdaptiveMutex mu;
  ASSERT_TRUE(mu.try_lock());
  bool got = true;
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got);
  mu.unlock();
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  EXPECT_TRUE(got);
}

TEST(AdaptiveMutex, ExcludesEveryOtherHolder) {
  AdaptiveMutex mu;
  int64_t plain = 0;        // changed only under mu
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard lock(mu);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++plain;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(plain, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace kesh
