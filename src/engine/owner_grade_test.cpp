/*
 * Checks the grading and the offline check at their edges, with fixed times instead of the real
 * clock. Rows start from one helper that leaves all process information out, so they are open to
 * the offline check until a case sets a process id or a liveness reading. Most of the rules sit in
 * one table of row, clock and expected grade, and the two tests after it cover the time returned
 * and the open-waiting check.
 */
#include "engine/owner_grade.h"

#include <gtest/gtest.h>

#include "registry/rows.h"

namespace kesh::engine {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Time kStart = FromUnix(1'700'000'000);
const Duration kAfter = std::chrono::minutes(10);

// A zero last_event is still stored as a present value, which sessionOffline passes over in favour
// of the start time.
wire::Session quiet(std::string state, Time last_event) {
  wire::Session s;
  s.id = "ses_a";
  s.started_at = kStart;
  s.status.state = std::move(state);
  s.status.evidence.last_event_at = last_event;
  return s;
}

// Several cases pin the order of the checks by changing only the clock: "ended" is not counted
// just before the limit but needs a look at it. The case without a last event sets its clock to
// kStart plus ten minutes, fifty minutes before last, so it passes only when the start time is
// used.
TEST(OwnerState, Table) {
  const Time last = kStart + hours(1);
  // The first instant that counts as offline, ten minutes after the last event; the next clock is
  // one nanosecond short of it.
  const ownerClock at_limit{last + kAfter, kAfter};
  const ownerClock just_before{last + kAfter - nanoseconds(1), kAfter};
  struct Case {
    const char* name;
    wire::Session s;
    ownerClock clock;
    Owner want;
  };
  // Takes the row by value and returns the edited copy, so the cases share no state.
  auto with = [](wire::Session s, auto f) { f(s); return s; };
  std::vector<Case> cases = {
      {"exactly offlineAfter old is offline", quiet("idle", last), at_limit, ownerNeedsLook},
      {"a nanosecond younger is not", quiet("idle", last), just_before, ownerResting},
      {"pid liveness false is never offline",
       with(quiet("idle", last), [](auto& s) { s.status.evidence.pid_alive = false; }), at_limit, ownerResting},
      {"a process id is never offline", with(quiet("working", last), [](auto& s) { s.pid = 42; }), at_limit,
       ownerWorking},
      {"no last event falls back to the start",
       with(quiet("working", last), [](auto& s) { s.status.evidence.last_event_at.reset(); }),
       ownerClock{kStart + kAfter, kAfter}, ownerNeedsLook},
      {"waiting at a permission prompt needs a look",
       with(quiet("waiting", last), [](auto& s) { s.status.evidence.rare.Edit().signal = "permission_prompt"; }),
       just_before, ownerNeedsLook},
      {"waiting with another signal needs you",
       with(quiet("waiting", last), [](auto& s) { s.status.evidence.rare.Edit().signal = "question"; }), just_before,
       ownerNeedsYou},
      {"waiting with no signal needs you even offline", quiet("waiting", last), at_limit, ownerNeedsYou},
      {"ended without an end time is not counted", quiet("ended", last), just_before, ownerNotCounted},
      {"ended without an end time but offline needs a look", quiet("ended", last), at_limit, ownerNeedsLook},
      {"an end time is not counted", with(quiet("working", last), [](auto& s) { s.ended_at = kStart; }),
       at_limit, ownerNotCounted},
      {"nothing recorded is not counted",
       with(quiet("working", last),
            [](auto& s) {
              // Spelled out instead of using registry::kHiddenNothing, so a change to that
              // constant's wording makes this case fail with ownerWorking.
              s.visibility.hidden_because =
                  "nothing has been recorded in this session — no model has answered in it and no tool has run";
            }),
       just_before, ownerNotCounted},
      {"nothing read, its transcript before the window, is not counted",
       with(quiet("working", last),
            [](auto& s) { s.visibility.hidden_because = std::string(registry::kHiddenOutsideWindow); }),
       just_before, ownerNotCounted},
      {"the zero clock skips the offline check", quiet("working", last), ownerClock{}, ownerWorking},
      {"a zero interval skips the offline check", quiet("working", last), ownerClock{last + hours(99), {}},
       ownerWorking},
      {"capped", quiet("capped", last), just_before, ownerNeedsLook},
      {"stalled", quiet("stalled", last), just_before, ownerNeedsLook},
      {"disconnected", quiet("disconnected", last), just_before, ownerNeedsLook},
      {"working", quiet("working", last), just_before, ownerWorking},
      {"any other word rests", quiet("asleep", last), just_before, ownerResting},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(ownerState(&c.s, c.clock), c.want) << c.name;
  EXPECT_EQ(ownerState(nullptr, at_limit), ownerNotCounted);
}

// The last event lies thirty seconds after the start, so the returned time shows which of the two
// was used.
TEST(SessionOffline, GivesTheLastSignOfLife) {
  const Time last = kStart + seconds(30);
  auto [off, since] = sessionOffline(quiet("idle", last), ownerClock{last + kAfter, kAfter});
  EXPECT_TRUE(off);
  // Stops the test here when no time came back, since the next line dereferences it.
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(*since, last);
  // With neither an event nor a start there is nothing to measure from. The row must not be
  // offline, although its distance from the zero time is far over the limit.
  wire::Session never = quiet("idle", Time{});
  never.started_at = Time{};
  EXPECT_FALSE(sessionOffline(never, ownerClock{last + kAfter, kAfter}).first);
}

// The first row meets all three conditions, and each copy after it breaks exactly one.
TEST(SessionOpenWaiting, UnboundRestingAndAlive) {
  const ownerClock clock{kStart + seconds(1), kAfter};
  wire::Session s = quiet("idle", kStart);
  s.status.evidence.pid_alive = true;
  EXPECT_TRUE(sessionOpenWaiting(s, clock));
  wire::Session bound = s;
  bound.agent = "agt_x";
  EXPECT_FALSE(sessionOpenWaiting(bound, clock));
  wire::Session working = s;
  working.status.state = "working";
  EXPECT_FALSE(sessionOpenWaiting(working, clock));
  wire::Session unknown = s;
  // Unknown liveness is not taken as alive. The row has been silent for only one second and still
  // rests, so this field alone makes the check fail.
  unknown.status.evidence.pid_alive.reset();
  EXPECT_FALSE(sessionOpenWaiting(unknown, clock));
}

}  // namespace
}  // namespace kesh::engine
