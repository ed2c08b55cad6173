#include "passes/cycles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace kesh::passes {
namespace {

// A cycle that read nothing new logs nothing unless the timing level asks
// for its lines; one that read bytes logs both.
TEST(OutputsPass, AnIdleCycleLogsNothingAtTheDefaultLevel) {
  struct Case {
    const char* name;
    int64_t bytes;
    bool log_idle;
    size_t lines;
  };
  const Case cases[] = {
      {"idle", 0, false, 0}, {"idle at the timing level", 0, true, 2}, {"read something", 4096, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputsOps ops;
    ops.scan = [&c](Time) { return OutputsScan{.sessions = 1, .files = 1, .bytes = c.bytes}; };
    ops.messaging_off = [] { return true; };
    ops.log_idle = c.log_idle;
    std::vector<std::string> lines;
    int wakes = 0;
    Pass p = OutputsPass(std::move(ops), 20 * kSecond, [&](std::string_view l) { lines.emplace_back(l); },
                         [&] { ++wakes; });
    testing::FakeClock clock;
    const Context ctx = Context::Background();
    (void)p.body(passes::Run{ctx, clock, clock.Now()});
    EXPECT_EQ(lines.size(), c.lines);
    if (c.lines == 2) {
      EXPECT_TRUE(lines[0].starts_with("outputs: 1 sessions / 1 files / ")) << lines[0];
      EXPECT_TRUE(lines[1].starts_with("outputs cycle: read ")) << lines[1];
    }
    EXPECT_EQ(wakes, 1);  // the build is woken either way
  }
}

// What is lent is used from the moment it is set until it is cleared, also
// by a sink taken before it was set.
TEST(LoopLink, LendsWhatIsSetAndNothingBeforeOrAfter) {
  LoopLink link;
  const LineSink early = link.Logger();
  early("before");
  link.Wake();
  EXPECT_FALSE(link.Start("observe"));

  std::vector<std::string> lines, started;
  int wakes = 0;
  link.SetLog([&](std::string_view l) { lines.emplace_back(l); });
  link.SetWake([&] { ++wakes; });
  link.SetStart([&](std::string_view name) {
    started.emplace_back(name);
    return name == "observe";
  });
  early("one");
  link.Log("two");
  link.Wake();
  EXPECT_TRUE(link.Start("observe"));
  EXPECT_FALSE(link.Start("unknown"));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(started, (std::vector<std::string>{"observe", "unknown"}));

  link.SetLog(nullptr);
  link.SetWake(nullptr);
  link.SetStart(nullptr);
  early("after");
  link.Wake();
  EXPECT_FALSE(link.Start("observe"));
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(wakes, 1);
}

// The lent start may start passes that reach the link again: it is called
// with no lock held.
TEST(LoopLink, WhatIsLentMayCallTheLinkAgain) {
  LoopLink link;
  std::vector<std::string> lines;
  link.SetLog([&](std::string_view l) { lines.emplace_back(l); });
  link.SetStart([&](std::string_view name) {
    link.Log("starting " + std::string(name));
    return true;
  });
  EXPECT_TRUE(link.Start("outputs"));
  EXPECT_EQ(lines, std::vector<std::string>{"starting outputs"});
}

}  // namespace
}  // namespace kesh::passes
