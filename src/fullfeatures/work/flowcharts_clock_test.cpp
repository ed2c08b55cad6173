// The flowcharts topic's clock on a real engine: a stored agent row whose
// agent was last active an hour ago reads as recent until the day's window
// runs out; that instant is the topic's next rebuild, and a build then, with
// no other input, gives another topic.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "daemon/testing/engine_features.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/maintain/maintain_config.h"
#include "engine/maintain/maintainer.h"
#include "fullfeatures/testing/work_engine.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/work/agent_pages.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work::flowcharts_clock_test {
namespace {

// The builder's agent row, seen two hours back, and its one session that
// ended at last, both stored; the builder's row held as the flowchart rows.
void SeedEndedBuilder(engine::Engine& e, Time last) {
  ASSERT_TRUE(e.Reg()->Model().Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_builder";
    a.Name = "builder";
    a.LastSeenAt = last - kHour;
    st.PutAgent(a);
    st.Touch(a.ID);
    registry::Session s;
    s.ID = "ses_done";
    s.NativeID = "n-done";
    s.Runtime = "claude_code";
    s.AgentID = "agt_builder";
    s.StartedAt = last - 2 * kHour;
    s.LastEventAt = last;
    s.EndedAt = last;
    st.PutSession(s);
    st.Touch(s.ID);
  }));
  wire::FlowchartRow row;
  row.agent = "builder";
  row.id = "agt_builder";
  e.WithLock([&] {
    places::StateOf(e).flowchartRows = std::make_shared<const std::vector<wire::FlowchartRow>>(
        std::vector<wire::FlowchartRow>{row});
  });
}

TEST(FlowchartsClock, TheActivityWindowsEndIsTheNextRebuildAndMovesTheTopic) {
  kesh::testing::TempDir dir;
  kesh::testing::ScopedEnv home("HOME", dir.path());
  auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures());
  const Time now = FromUnix(UnixSeconds(SystemClock().Now()));
  const Time last = now - kHour;
  ASSERT_NO_FATAL_FAILURE(SeedEndedBuilder(*e, last));

  auto build = [&](Time at) {
    return e->WithLock([&] {
      engine::FastInputs f;
      return QuestionTopicsLocked(*e, at, nullptr, nullptr, nullptr, &f, nullptr, nullptr);
    });
  };
  QuestionTopics before = build(now);
  const wire::Flowcharts* charts = before.flowcharts.As<wire::Flowcharts>();
  ASSERT_NE(charts, nullptr);
  ASSERT_EQ(charts->flowcharts.size(), 1u);
  ASSERT_TRUE(charts->flowcharts[0].activity);
  EXPECT_TRUE(charts->flowcharts[0].activity->recent);
  EXPECT_EQ(before.clocks.flowcharts, last + kActivityWindow);

  QuestionTopics after = build(before.clocks.flowcharts);
  const wire::Flowcharts* then = after.flowcharts.As<wire::Flowcharts>();
  ASSERT_NE(then, nullptr);
  ASSERT_TRUE(then->flowcharts[0].activity);
  EXPECT_FALSE(then->flowcharts[0].activity->recent);
  EXPECT_NE(before.flowcharts.ChangeKey().value_or(""), after.flowcharts.ChangeKey().value_or(""));
  EXPECT_TRUE(IsZero(after.clocks.flowcharts));
  EXPECT_TRUE(e->Close());
}

// The same row through the maintainer over a fake clock: its first full
// build plans the flowcharts topic's clock at the window's end, and a wake
// at that instant, with no write in between, publishes the row no longer
// recent.
TEST(FlowchartsClock, TheMaintainerRepublishesTheTopicWhenTheWindowEnds) {
  kesh::testing::TempDir dir;
  kesh::testing::ScopedEnv home("HOME", dir.path());
  kesh::testing::FakeClock clock(*ParseRFC3339("2026-12-01T10:00:00Z"));
  engine::EngineOptions o;
  o.clock = &clock;
  auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures(std::move(o)));
  const Time last = clock.Now() - kHour;
  ASSERT_NO_FATAL_FAILURE(SeedEndedBuilder(*e, last));

  struct Published {
    std::string lane;
    std::optional<bool> recent;  // of the row, when the publication sends the topic
  };
  std::vector<Published> pubs;
  engine::MaintainConfig cfg;
  cfg.Publish = [&](const engine::MaintainPublish& p) {
    Published got{p.Lane, std::nullopt};
    if (const wire::Flowcharts* charts = p.Snap.Get<wire::Flowcharts>();
        charts != nullptr && charts->flowcharts.size() == 1 && charts->flowcharts[0].activity) {
      got.recent = charts->flowcharts[0].activity->recent;
    }
    pubs.push_back(got);
  };
  cfg.log = [](std::string_view) {};
  cfg.clock = &clock;
  cfg.Now = [&clock] { return clock.Now(); };
  // No reconciliation within the day: only the topic's clock can find the change.
  cfg.Reconcile = 48 * kHour;
  std::shared_ptr<engine::Maintainer> m = e->Maintain().StartStepped(std::move(cfg));
  m->RequestFull();
  ASSERT_TRUE(m->Step().woke);
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].recent, true);
  const Time flip = last + kActivityWindow;
  bool planned = false;
  for (const engine::ClockDeadline& d : e->Journal().ClockDeadlines()) planned |= d.Topic == "flowcharts" && d.At == flip;
  EXPECT_TRUE(planned);

  pubs.clear();
  clock.Set(flip - kSecond);
  for (int i = 0; i < 20 && m->Step().woke; ++i) {
  }
  for (const Published& p : pubs) EXPECT_NE(p.recent, false) << p.lane;
  pubs.clear();
  clock.Set(flip);
  ASSERT_TRUE(m->Step().woke);
  bool republished = false;
  for (const Published& p : pubs) {
    if (p.recent == false) {
      republished = true;
      EXPECT_NE(p.lane, "reconcile");
      EXPECT_NE(p.lane, "full");
    }
  }
  EXPECT_TRUE(republished);
  m->Stop();
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::topics::work::flowcharts_clock_test
