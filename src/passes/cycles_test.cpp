#include "passes/cycles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::passes {
namespace {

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
