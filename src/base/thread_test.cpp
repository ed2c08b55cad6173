/*
 * Exercises thread starts through the process-wide seam, and the Beside helper built on them.
 * Replaced starters throw to imitate a refusal, or hold a new thread back so that a test picks who
 * reaches the work first. The seam is shared by the whole process, so each replacement is scoped
 * and restored before the next case. Atomics and promises carry what happened back to the test
 * thread.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kesh {
namespace {

TEST(StartThread, RunsThroughTheSeamAndGivesARefusalAsAValue) {
  struct Case {
    const char* name;
    ThreadStarter starter;  // empty: the real start
    bool starts;
    const char* text;
  };
  const Case cases[] = {
      {"real start", nullptr, true, ""},
      {"thread limit",
       [](std::function<void()>) -> std::thread {
         // The exception's text is its own argument, a colon and the system's message for EAGAIN;
         // StartThread puts "starting a thread for the tail: " before it.
         throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
       },
       false, "starting a thread for the tail: thread limit: Resource temporarily unavailable"},
      {"memory short", [](std::function<void()>) -> std::thread { throw std::bad_alloc(); }, false,
       "starting a thread for the tail: std::bad_alloc"},
      {"replaced start that runs", [](std::function<void()> fn) { return std::thread(std::move(fn)); },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedThreadStarter> seam;
    if (c.starter) seam.emplace(c.starter);
    std::atomic<bool> ran{false};
    Result<std::thread> t = StartThread("the tail", [&] { ran = true; });
    ASSERT_EQ(t.has_value(), c.starts);
    if (t) {
      // Joined before the flag is read, and before the local that the thread's function refers to
      // goes out of scope.
      t->join();
      EXPECT_TRUE(ran.load());
      continue;
    }
    EXPECT_EQ(t.error().code(), Code::kUnavailable);
    EXPECT_EQ(t.error().text(), c.text);
    // A refused start drops the function without running it.
    EXPECT_FALSE(ran.load());
    Status d = StartDetached("the tail", [&] { ran = true; });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
    // The throwing entry point passes the starter's exception on instead of turning it into an
    // error value.
    EXPECT_THROW(StartThreadOrThrow([] {}), std::exception);
  }
}

TEST(StartThread, TheInnerSeamWinsAndTheOuterComesBack) {
  std::atomic<int> outer{0};
  ScopedThreadStarter a([&](std::function<void()> fn) {
    outer.fetch_add(1);
    return std::thread(std::move(fn));
  });
  {
    // Replaces the outer starter rather than stacking on it, so this refusal never reaches the
    // outer counter.
    ScopedThreadStarter b([](std::function<void()>) -> std::thread { throw std::bad_alloc(); });
    EXPECT_FALSE(StartThread("x", [] {}));
  }
  Result<std::thread> t = StartThread("x", [] {});
  ASSERT_TRUE(t);
  // A std::thread destroyed while still joinable ends the process.
  t->join();
  // One, not two: only the start made after the inner seam was destroyed is counted.
  EXPECT_EQ(outer.load(), 1);
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

// The first case gives 42 whether the new thread or Take itself claims the work, so the result
// does not depend on scheduling. A throw is caught inside the run and becomes nullopt, yet still
// counts as one call.
TEST(Beside, GivesTheValueOnlyWhenItsThreadRanTheWork) {
  auto refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread limit");
  };
  struct Case {
    const char* name;
    bool wanted;
    bool refused;
    bool throws;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"ran", true, false, false, 42},
      {"not wanted", false, false, false, std::nullopt},
      {"refused", true, true, false, std::nullopt},
      {"threw", true, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedThreadStarter> seam;
    if (c.refused) seam.emplace(refuse);
    std::atomic<int> calls{0};
    Beside<int> b("the sum", c.wanted, [&]() -> std::optional<int> {
      ++calls;
      if (c.throws) throw std::runtime_error("no sum");
      return 42;
    });
    EXPECT_EQ(b.Started(), c.wanted && !c.refused);
    EXPECT_EQ(b.Take(), c.want);
    EXPECT_EQ(b.Take(), std::nullopt) << "taken once";
    // Started keeps its answer after Take has given up the shared state, so it can still be asked
    // here.
    EXPECT_EQ(calls.load(), b.Started() ? 1 : 0);
  }
}


// A start the test holds back until it says go, and hears of when the
// thread's work has come and gone.
struct HeldStarter {
  // Good for one start only: a second get_future on the same promise throws.
  std::promise<void> go;
  // Shared with the thread, which still holds it as it ends.
  std::shared_ptr<std::promise<void>> gone = std::make_shared<std::promise<void>>();
  // Declared last, so it is built after both promises its starter uses and is destroyed before
  // them.
  ScopedThreadStarter seam{[this](std::function<void()> fn) {
    std::shared_future<void> g = go.get_future().share();
    return std::thread([g, done = gone, fn = std::move(fn)] {
      g.wait();
      fn();
      done->set_value();
    });
  }};
};

// Each case fixes the order of thread and caller, then checks how often the work ran and on which
// thread. A claim lost by one side makes it wait or do nothing, so the count never passes one.
TEST(Beside, WhoeverComesFirstDoesTheWorkOnce) {
  struct Case {
    const char* name;
    bool begun;  // the thread has begun the work before the caller comes
    bool taken;  // the caller takes the value; else it only drops it
    int want_calls;
    bool want_here;  // the work ran on the caller's thread
  };
  const Case cases[] = {
      {"taken before the thread began", false, true, 1, true},
      {"taken after the thread began", true, true, 1, false},
      {"dropped before the thread began", false, false, 0, false},
      {"dropped after the thread began", true, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldStarter held;
    std::future<void> gone = held.gone->get_future();
    std::promise<void> entered, finish;
    std::shared_future<void> finish_f = finish.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<bool> here{false};
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<bool> ended{false};
    {
      Beside<int> b("the sum", true, [&]() -> std::optional<int> {
        ++calls;
        here = std::this_thread::get_id() == me;
        // Blocks only on the new thread. On the caller's thread nobody would have set finish, and
        // Take would hang.
        if (!here) {
          entered.set_value();
          finish_f.wait();
        }
        ended = true;
        return 42;
      });
      ASSERT_TRUE(b.Started());
      if (c.begun) {
        held.go.set_value();
        // Once the work has been entered, the thread holds the claim, so the caller can only wait
        // for it. finish must be set before that wait, or neither side would go on.
        entered.get_future().wait();
        finish.set_value();
      }
      if (c.taken) {
        EXPECT_EQ(b.Take(), 42);
        EXPECT_EQ(b.Take(), std::nullopt) << "taken once";
      }
    }
    // The work, wherever it ran, is over once the value is taken or dropped.
    EXPECT_EQ(ended.load(), c.want_calls == 1);
    // Released only now, the thread finds the work already claimed by Take or the destructor and
    // leaves it alone. In the dropped case the count therefore stays 0.
    if (!c.begun) held.go.set_value();
    // Waits until the thread has had its chance, so a wrongful second run would show in the count
    // below.
    gone.wait();
    EXPECT_EQ(calls.load(), c.want_calls);
    EXPECT_EQ(here.load(), c.want_here);
  }
}

}  // namespace
}  // namespace kesh
