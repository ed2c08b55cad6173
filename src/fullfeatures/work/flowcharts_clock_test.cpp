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
#include "engine/fast_inputs.h"
#include "fullfeatures/testing/work_engine.h"
#include "places/state.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/work/agent_pages.h"
#include "topics/work/internal/units.h"

namespace kesh::topics::work::flowcharts_clock_test {
namespace {

TEST(FlowchartsClock, TheActivityWindowsEndIsTheNextRebuildAndMovesTheTopic) {
  kesh::testing::TempDir dir;
  kesh::testing::ScopedEnv home("HOME", dir.path());
  auto e = engine::Engine::New(engine::ConfigIn(dir.path()), engine::WithFeatures());
  const Time now = FromUnix(UnixSeconds(SystemClock().Now()));
  const Time last = now - kHour;
  ASSERT_TRUE(e->Reg()->Update([&](registry::State& st) {
    registry::Agent a;
    a.ID = "agt_builder";
    a.Name = "builder";
    a.LastSeenAt = now - 2 * kHour;
    st.PutAgent(a);
    st.Touch(a.ID);
    registry::Session s;
    s.ID = "ses_done";
    s.NativeID = "n-done";
    s.Runtime = "claude_code";
    s.AgentID = "agt_builder";
    s.StartedAt = now - 3 * kHour;
    s.LastEventAt = last;
    s.EndedAt = last;
    st.PutSession(s);
    st.Touch(s.ID);
  }));
  wire::FlowchartRow row;
  row.agent = "builder";
  row.id = "agt_builder";
  e->WithLock([&] {
    places::StateOf(*e).flowchartRows = std::make_shared<const std::vector<wire::FlowchartRow>>(
        std::vector<wire::FlowchartRow>{row});
  });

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

}  // namespace
}  // namespace kesh::topics::work::flowcharts_clock_test
