#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
      t->join();
      EXPECT_TRUE(ran.load());
      continue;
    }
    EXPECT_EQ(t.error().code(), Code::kUnavailable);
    EXPECT_EQ(t.error().text(), c.text);
    EXPECT_FALSE(ran.load());
    Status d = StartDetached("the tail", [&] { ran = true; });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.text);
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
    ScopedThreadStarter b([](std::function<void()>) -> std::thread { throw std::bad_alloc(); });
    EXPECT_FALSE(StartThread("x", [] {}));
  }
  Result<std::thread> t = StartThread("x", [] {});
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(outer.load(), 1);
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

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
    EXPECT_EQ(calls.load(), b.Started() ? 1 : 0);
  }
}

}  // namespace
}  // namespace kesh
