/*
 * Drives Signal, Context and WaitGroup through their public calls, mixing single-threaded checks
 * with real threads. The Context tests build small trees and check how a cancel, a deadline or a
 * value travels along the parent links, reading the outcome from IsDone, Err and ValueOf.
 * Deadlines mostly run on a FakeClock stepped by hand, so they take no real time; one test uses
 * the system clock's timer thread. The rest pin down lifetime and re-entrancy: waiting or
 * cancelling inside a callback, and destroying a Signal right after a wait.
 */
#include "base/context.h"
#include "base/sync/context_value.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"

namespace kesh {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Signal, CloseWakesEveryWaiterOnce) {
  Signal sig;
  EXPECT_FALSE(sig.IsClosed());
  EXPECT_FALSE(sig.WaitFor(milliseconds(1)));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  // A thread may reach Wait only after Close has run; it still returns, because finished_ stays
  // set.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] {
    sig.Wait();
    ++woke;
  });
  // A plain int is enough: the OnClose function runs on the closing thread, which is this one.
  int calls = 0;
  auto sub = sig.OnClose([&] { ++calls; });
  sig.Close();
  // Comes from the thread that closed the signal, so it returns without waiting; the callbacks
  // were already taken out of the map, so calls stays 1.
  sig.Close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sig.IsClosed());
  // A zero wait is still true here, since the closed state is checked before the duration.
  EXPECT_TRUE(sig.WaitFor(Duration(0)));
  // Registering after the close runs at once.
  bool late = false;
  auto late_sub = sig.OnClose([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(Signal, CancelledSubscriptionNeverRuns) {
  Signal sig;
  bool ran = false;
  {
    // Leaving the scope destroys the subscription, which erases the function before Close can take
    // it.
    auto sub = sig.OnClose([&] { ran = true; });
  }
  auto kept = sig.OnClose([] {});
  kept.Cancel();
  sig.Close();
  EXPECT_FALSE(ran);
}

TEST(Signal, SubscriptionMayCancelItselfInsideItsCallback) {
  Signal sig;
  // Declared ahead of the registration so that the callback can name it.
  Signal::Subscription sub;
  bool ran = false;
  sub = sig.OnClose([&] {
    ran = true;
    sub.Cancel();  // must not wait on itself
  });
  sig.Close();
  EXPECT_TRUE(ran);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Close runs the children's callbacks on this thread, so the grandchild is already done when
  // cancel_child returns and the checks need no wait.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());
  ASSERT_TRUE(parent.Err().has_value());

  cancel_parent();
  EXPECT_TRUE(sibling.Done().WaitFor(seconds(5)));
  Status err = sibling.Err();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(Is(err.error(), kErrCanceled));
  EXPECT_EQ(err.error().text(), "context canceled");
  EXPECT_EQ(err.error().code(), Code::kCancelled);
  cancel_sibling();
  cancel_grandchild();
}

TEST(Context, ValueIsSeenByDescendantsAndEndsWithItsParent) {
  static constexpr ContextKey<int> kKey{"test.key"};
  static constexpr ContextKey<int> kOther{"test.other"};
  int v = 7, w = 8;
  auto [parent, cancel] = WithCancel(Context::Background());
  Context carrying = WithValue(parent, kKey, &v);
  auto [child, cancel_child] = WithCancel(carrying);
  // The lookup walks from the context towards its ancestors and stops at the first matching key,
  // so &w hides &v from here down.
  Context shadowing = WithValue(child, kKey, &w);

  EXPECT_EQ(ValueOf(Context::Background(), kKey), nullptr);
  EXPECT_EQ(ValueOf(parent, kKey), nullptr);
  EXPECT_EQ(ValueOf(carrying, kKey), &v);
  EXPECT_EQ(ValueOf(child, kKey), &v);
  EXPECT_EQ(ValueOf(shadowing, kKey), &w);
  EXPECT_EQ(ValueOf(shadowing, kOther), nullptr);

  cancel();
  EXPECT_TRUE(carrying.IsDone());
  EXPECT_TRUE(shadowing.IsDone());
  cancel_child();
}

TEST(Context, WithoutCancelKeepsValuesAndOutlivesItsParent) {
  static constexpr ContextKey<int> kKey{"test.detached"};
  testing::FakeClock clock;
  int v = 3;
  auto [timed, cancel] = WithTimeout(Context(), seconds(5), clock);
  Context carrying = WithValue(timed, kKey, &v);
  // Linked to its parent for lookups but not subscribed to its Done, so the cancel below stops at
  // carrying.
  Context detached = WithoutCancel(carrying);
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(ValueOf(detached, kKey), &v);
  cancel();
  ASSERT_TRUE(carrying.IsDone());
  EXPECT_FALSE(detached.IsDone());
  EXPECT_TRUE(detached.Err().has_value());
  // Its own children still cancel on their own.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.IsDone());
  EXPECT_EQ(ValueOf(child, kKey), &v);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  // Already done when detached makes no difference.
  EXPECT_FALSE(WithoutCancel(carrying).IsDone());
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.IsDone());
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Default contexts share one state, hence the same Signal address.
  EXPECT_EQ(&bg.Done(), &Context::Background().Done());
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // The parent's signal is already closed, so OnClose runs the cancelling function inline and the
  // child is done before WithCancel returns.
  auto [child, child_cancel] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(Is(child.Err().error(), kErrCanceled));
  child_cancel();
}

TEST(Context, DeadlineOnFakeClock) {
  testing::FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5), clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + seconds(5));
  auto [child, child_cancel] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock.Advance(seconds(4));
  EXPECT_FALSE(ctx.IsDone());
  // 4 s + 1 s reaches the 5 s deadline exactly, which counts as passed.
  clock.Advance(seconds(1));
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(child.IsDone());
  Status err = child.Err();
  ASSERT_FALSE(err.has_value());
  // The child copies its parent's reason instead of reporting a plain cancel; this works because
  // the parent records its error before closing Done.
  EXPECT_TRUE(Is(err.error(), kErrDeadlineExceeded));
  EXPECT_EQ(err.error().text(), "context deadline exceeded");
  // A later cancel does not change the reason.
  cancel();
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  child_cancel();
}

TEST(Context, EarlierParentDeadlineWinsAndPastDeadlineIsDone) {
  testing::FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Context(), seconds(2), clock);
  // The parent's 2 s deadline comes before 10 s, so the child gets no timer of its own and ends
  // through the parent.
  auto [child, cancel_child] = WithTimeout(parent, seconds(10), clock);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already behind the clock cancels the context directly, without registering a timer.
  auto [past, cancel_past] = WithDeadline(Context(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(past.IsDone());
  EXPECT_TRUE(Is(past.Err().error(), kErrDeadlineExceeded));
  clock.Advance(seconds(2));
  EXPECT_TRUE(Is(child.Err().error(), kErrDeadlineExceeded));
  cancel_child();
  cancel_parent();
  cancel_past();
}

TEST(Context, CancelReleasesTimerAndParentRegistration) {
  testing::FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context());
  {
    auto [ctx, cancel] = WithTimeout(parent, seconds(5), clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    // Cancel moves the timer out of the state and stops it, so the count drops from 1 to 0 before
    // the deadline.
    cancel();
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
  cancel_parent();
}

TEST(Context, RealClockTimeoutWakesWaiter) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(20));
  EXPECT_TRUE(ctx.Done().WaitFor(seconds(10)));
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  cancel();
}

TEST(Context, ConcurrentCancelsAreSafe) {
  auto [root, cancel_root] = WithCancel(Context());
  std::vector<ContextAndCancel> children;
  for (int i = 0; i < 50; ++i) children.push_back(WithCancel(root));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Thread i cancels children i, i+4, i+8 and so on, so the four share all 50 without overlap
      // while racing with the cancels coming down from root.
      for (size_t j = i; j < children.size(); j += 4) children[j].cancel();
      cancel_root();
    });
  }
  // A cancel_root that finds the error already set returns without waiting for the first to
  // finish, so the children are checked only after the joins.
  for (auto& t : threads) t.join();
  for (auto& c : children) EXPECT_TRUE(c.ctx.IsDone());
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration(0)));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  // Counted before the threads start: otherwise a Done could take the counter below zero and
  // abort, or Wait could see zero too early.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] {
    ++done;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done, 3);
  for (auto& t : threads) t.join();
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(milliseconds(5)));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(milliseconds(5)));
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

// A waiter may destroy a Signal as soon as its wait returns, while the closer
// is still inside Close running OnClose functions; ThreadSanitizer (and, at
// worst, a crash) shows when Close touches the Signal after that point.
TEST(Signal, WaiterMayDestroyItAsSoonAsTheWaitReturns) {
  for (int i = 0; i < 200; ++i) {
    auto sig = std::make_unique<Signal>();
    std::atomic<int> ran{0};
    auto sub = sig->OnClose([&] { ran.fetch_add(1); });
    std::thread closer([s = sig.get()] { s->Close(); });
    sig->Wait();
    // Wait returns only after the callbacks have run, so the count is already 1.
    EXPECT_EQ(ran.load(), 1);
    // Dropped before the Signal, because cancelling a subscription locks the Signal's mutex.
    sub = Signal::Subscription();
    sig.reset();
    closer.join();
  }
}

TEST(Signal, WaitFromItsOwnOnCloseReturns) {
  Signal sig;
  bool waited = false;
  auto sub = sig.OnClose([&] {
    // The signal is closed but not finished while its callbacks run; the wait returns because it
    // recognises the closing thread, which would otherwise block on itself forever.
    sig.Wait();
    waited = sig.WaitFor(std::chrono::seconds(1));
  });
  sig.Close();
  EXPECT_TRUE(waited);
}

}  // namespace
}  // namespace kesh
