/*
 * Checks goneSince, planSources and accountedMacs on small hand-made boards of one teammate, ana.
 * The goneSince cases hand over a previous board, a next board and the arrival time, and some feed
 * the list returned by one call into the next as the remembered plans. Boards and times are fixed
 * values, so the day limits are tested to the second without a clock.
 */
#include "team/pulled/gone.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::team {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kGoneT0 = FromCivil(2026, 3, 5, 8, 0, 0);

struct gnPlan {
  std::string id;
  std::optional<Time> ended;
};

// ana's board at `at`: one online machine m1 (the freshest) with the plans.
Board gnBoard(Time at, std::vector<gnPlan> plans, std::string presence = "online",
              int64_t left_out = 0) {
  Board b;
  b.at = at;
  BoardPerson p{.login = "ana", .name = "Ana", .received_at = at};
  Summary s;
  for (const gnPlan& g : plans) {
    s.plans.push_back({.id = g.id, .title = "Plan", .repo = "r",
                       .state = g.ended ? "done" : "in_motion", .ended_at = g.ended});
  }
  if (left_out > 0) s.plans_left_out = SummaryPlansLeftOut{.cap = left_out};
  // The plans go into the person's summary and not into an admitted report of m1, because a
  // machine marked freshest is read from the person's summary.
  p.summary.decoded = s;
  p.machines = {{.id = "m1", .name = "studio", .presence = std::move(presence),
                 .received_at = at, .freshest = true}};
  b.people = {p};
  return b;
}

std::vector<std::string> gnIDs(const std::vector<gonePlan>& g) {
  std::vector<std::string> out;
  for (const gonePlan& x : g) out.push_back(x.row.id);
  return out;
}

TEST(GoneSince, AMissingPlanStaysADayUnlessExplained) {
  const Board b1 = gnBoard(kGoneT0, {{"P-1"}, {"P-2"}, {"P-3"}});
  const Time t2 = kGoneT0 + hours(1);
  const std::vector<gonePlan> g2 = goneSince(&b1, {}, gnBoard(t2, {{"P-1"}}), t2);
  ASSERT_EQ(gnIDs(g2), (std::vector<std::string>{"P-2", "P-3"}));
  EXPECT_EQ(g2[0].gone_at, t2);
  EXPECT_EQ(g2[0].login, "ana");
  EXPECT_EQ(g2[0].name, "Ana");
  EXPECT_EQ(g2[0].mac, "studio");
  // The time comes from the board that still had the plan, 08:00, not from the arrival at 09:00
  // that found it missing.
  EXPECT_EQ(g2[0].at, kGoneT0);

  // Still listed at later arrivals, goneAt unchanged, until a day has
  // passed; a plan back on the board leaves the list.
  const Board b2 = gnBoard(t2, {{"P-1"}});
  // P-2 went at t2, so t3 lies exactly 24 hours later and still counts as within the day; one
  // second more, at t4, drops it.
  const Time t3 = t2 + hours(24);
  const std::vector<gonePlan> g3 = goneSince(&b2, g2, gnBoard(t3, {{"P-1"}, {"P-3"}}), t3);
  ASSERT_EQ(gnIDs(g3), (std::vector<std::string>{"P-2"}));
  EXPECT_EQ(g3[0].gone_at, t2);
  const Time t4 = t3 + seconds(1);
  const Board b3 = gnBoard(t3, {{"P-1"}, {"P-3"}});
  const std::vector<gonePlan> g4 = goneSince(&b3, g3, gnBoard(t4, {{"P-1"}}), t4);
  ASSERT_EQ(gnIDs(g4), (std::vector<std::string>{"P-3"}));  // P-3 went again
  EXPECT_EQ(g4[0].gone_at, t4);
}

TEST(GoneSince, OfflineOrLeftOutNeverGone) {
  const Board b1 = gnBoard(kGoneT0, {{"P-1"}});
  const Time t2 = kGoneT0 + minutes(5);
  EXPECT_TRUE(goneSince(&b1, {}, gnBoard(t2, {}, "offline"), t2).empty());
  EXPECT_TRUE(goneSince(&b1, {}, gnBoard(t2, {}, "online", 1), t2).empty());
  // A machine silent over a day and not the freshest is offline too.
  Board silent = gnBoard(t2, {});
  // Both changes are needed: silence does not make a freshest machine offline, and the presence
  // here still says online.
  silent.people[0].machines[0].freshest = false;
  silent.people[0].machines[0].received_at = t2 - hours(25);
  EXPECT_TRUE(goneSince(&b1, {}, silent, t2).empty());
  // A remembered plan whose machine has since gone offline is dropped.
  const std::vector<gonePlan> g = goneSince(&b1, {}, gnBoard(t2, {}), t2);
  ASSERT_EQ(g.size(), 1u);
  const Board b2 = gnBoard(t2, {});
  EXPECT_TRUE(goneSince(&b2, g, gnBoard(t2 + hours(1), {}, "offline"), t2 + hours(1)).empty());
  // The first board: nothing before it.
  EXPECT_TRUE(goneSince(nullptr, {}, b1, kGoneT0).empty());
}

TEST(GoneSince, EndedPlans) {
  const Time t2 = kGoneT0 + hours(30);
  struct Case {
    Duration ended_before;
    bool gone;
  };
  for (const Case& c : std::vector<Case>{{hours(23) + minutes(58), true},
                                         {hours(23) + minutes(59), false},
                                         {hours(1), true}}) {
    // The limit is 86340 seconds, or 23 hours 59 minutes: an end 86280 seconds before the arrival
    // is remembered, an end exactly at the limit is not.
    const Board b1 = gnBoard(kGoneT0, {{"P-1", t2 - c.ended_before}});
    EXPECT_EQ(goneSince(&b1, {}, gnBoard(t2, {}), t2).size(), c.gone ? 1u : 0u)
        << FormatDuration(c.ended_before);
  }
  // Remembered: dropped once its end lies more than a day back.
  const Board b1 = gnBoard(kGoneT0, {{"P-1", t2 - hours(1)}});
  const std::vector<gonePlan> g = goneSince(&b1, {}, gnBoard(t2, {}), t2);
  ASSERT_EQ(g.size(), 1u);
  const Board b2 = gnBoard(t2, {});
  // The plan ended an hour before t2, so its end now lies exactly 24 hours back and it stays; a
  // second later it is dropped, although it went less than a day ago.
  const Time at = t2 + hours(23);
  EXPECT_EQ(goneSince(&b2, g, gnBoard(at, {}), at).size(), 1u);
  const Time late = t2 + hours(23) + seconds(1);
  EXPECT_TRUE(goneSince(&b2, g, gnBoard(late, {}), late).empty());
}

TEST(PlanSources, OnlineMachinesOnlyByRowId) {
  Board b = gnBoard(kGoneT0, {{"P-1"}, {"P-2"}});
  // m2 is not the freshest, so its plans come from its own admitted report. m3 carries the same
  // report but is offline, which keeps its P-9 out of the sources and puts the machine among the
  // accounted ones.
  BoardMachine other{.id = "m2", .name = "laptop", .presence = "online", .received_at = kGoneT0};
  Summary s;
  s.plans = {{.id = "P-9"}};
  other.admitted = s;
  BoardMachine off{.id = "m3", .name = "old", .presence = "offline", .received_at = kGoneT0};
  off.admitted = s;
  b.people[0].machines.push_back(other);
  b.people[0].machines.push_back(off);
  std::vector<std::string> keys;
  for (const auto& [k, g] : planSources(&b)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ana/m1/P-1", "ana/m1/P-2", "ana/m2/P-9"}));
  EXPECT_TRUE(planSources(nullptr).empty());
  EXPECT_EQ(accountedMacs(&b), (std::set<std::string>{"ana/m3"}));
}

}  // namespace
}  // namespace kesh::team
