#include "base/sync/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kesh {
namespace {

struct Pair {
  int a = 0;
  int b = 0;
};

// Under ThreadSanitizer this is the pattern g++ 12's atomic shared pointer
// fails: a reader's load, then a writer's store of the next value.
TEST(SharedSlot, ReadersAlwaysSeeAWholeValueWhileAWriterStores) {
  SharedSlot<const Pair> slot;
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(std::make_shared<const Pair>());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        auto p = slot.load();
        if (!p || p->a != p->b || p->a < last) torn.fetch_add(1);
        if (p) last = p->a;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) slot.store(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  auto old = slot.exchange(nullptr);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->a, 2000);
  EXPECT_EQ(slot.load(), nullptr);
}

}  // namespace
}  // namespace kesh
