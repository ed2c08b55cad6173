/*
 * Tests Validate with lists it must accept and with a table of lists that each break one rule.
 * Make builds a minimal ungated pass and Gated puts one behind a gate, so a case states only what
 * makes it invalid.
 */
#include "passes/pass.h"

#include <gtest/gtest.h>

namespace kesh::passes {
namespace {

Pass Make(std::string name, Duration period = kSecond) {
  Pass p;
  p.name = std::move(name);
  p.period = period;
  p.body = [](const Run&) { return Outcome{}; };
  return p;
}

Pass Gated(std::string name, std::string gate, Duration period, Duration idle) {
  Pass p = Make(std::move(name), period);
  p.gate = IdleGate{std::move(gate), idle};
  return p;
}

TEST(Validate, AcceptsAListTheLoopCanRun) {
  Pass inloop = Make("scan");
  inloop.flight = Flight::kInLoop;
  // Covers the allowed mixes: an ungated pass in the loop, two passes sharing a gate with equal
  // periods, and an ungated hourly one.
  PassList list = {inloop, Gated("repos", "repos", 20 * kSecond, kMinute),
                   Gated("observe", "repos", 20 * kSecond, kMinute), Make("sweep", kHour)};
  EXPECT_TRUE(Validate(list).has_value());
  EXPECT_TRUE(Validate({}).has_value());
}

TEST(Validate, RefusesWhatTheLoopCannotRun) {
  struct Case {
    const char* what;
    PassList list;
    const char* message;
  };
  Pass unnamed = Make("");
  Pass no_body = Make("goals");
  // Assigning null empties the std::function, which is what the body check tests for.
  no_body.body = nullptr;
  Pass gated_in_loop = Gated("scan", "scan", kSecond, kMinute);
  gated_in_loop.flight = Flight::kInLoop;
  // The two shared-gate cases vary one value each, 10 against 20 seconds or 2 minutes against 1,
  // so each half of that comparison is tested alone.
  const Case cases[] = {
      {"no name", {unnamed}, "passes: a pass has no name"},
      {"twice", {Make("goals"), Make("goals")}, "passes: pass \"goals\" is declared twice"},
      {"zero period", {Make("goals", Duration::zero())}, "pass \"goals\" has no positive period"},
      {"negative period", {Make("goals", -kSecond)}, "pass \"goals\" has no positive period"},
      {"no body", {no_body}, "pass \"goals\" has no body"},
      {"unnamed gate", {Gated("team", "", kSecond, kMinute)}, "names a gate without a name"},
      {"gated in loop", {gated_in_loop}, "pass \"scan\" is gated but runs in the loop"},
      {"shared gate, other period",
       {Gated("repos", "repos", 20 * kSecond, kMinute),
        Gated("observe", "repos", 10 * kSecond, kMinute)},
       "passes \"repos\" and \"observe\" share gate \"repos\" with different periods"},
      {"shared gate, other idle period",
       {Gated("repos", "repos", 20 * kSecond, kMinute),
        Gated("observe", "repos", 20 * kSecond, 2 * kMinute)},
       "share gate \"repos\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = Validate(c.list);
    // Stops here on success, since there would be no error to read below.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
    // Matched as a substring, so a case may leave out the common prefix.
    EXPECT_NE(s.error().text().find(c.message), std::string::npos) << s.error().text();
  }
}

}  // namespace
}  // namespace kesh::passes
