// The spend topic's clocks around a transcript walk, through an engine that
// holds the spend feature.
#include "topics/spend/spend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/marks/journal_tails.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

config::Config SpendEngineConfigIn(const std::string& dir) {
  config::Config c;
  c.StateDir = dir;
  c.Index = dir + "/index.gob";
  c.Prices = dir + "/prices.toml";
  return c;
}

TEST(SpendWalkClock, WalkClocksPlanSpend) {
  kesh::testing::TempDir dir;
  kesh::testing::FakeClock clock(FromCivil(2025, 6, 2, 12, 0, 0));
  // The feature alone: its edges lead to topics other features build.
  Feature spend = topics::spend::Declare();
  spend.edges.clear();
  Result<std::shared_ptr<const Catalog>> catalog = Catalog::Make({std::move(spend)});
  ASSERT_TRUE(catalog) << catalog.error().text();
  EngineOptions o;
  o.clock = &clock;
  o.catalog = *catalog;
  auto e = Engine::New(SpendEngineConfigIn(dir.path()), std::move(o));
  Time now = clock.Now();
  e->Tail().WalkBegan(now);
  EXPECT_EQ(e->Tail().WalkAt().started, now);
  std::vector<ClockDeadline> d = e->Journal().ClockDeadlines();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Topic, "spend");
  EXPECT_EQ(d[0].At, now + kEnrichWait + kNanosecond);
  // Two minutes on, the walk has not ended: spend is marked.
  EXPECT_EQ(e->Journal().MarkClock(now + kEnrichWait + kNanosecond), 1);
  e->Tail().WalkEnded(now + 3 * kMinute);
  d = e->Journal().ClockDeadlines();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].At, NextDayStart(now, LocalZoneFn()));
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
