#include "engine/enrich.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/marks/journal_tails.h"
#include "engine/tables.h"
#include "daemon/testing/engine_features.h"

namespace kesh::engine {
namespace {

Time T(int h, int m, int s, int64_t ns = 0) { return FromCivil(2025, 6, 2, h, m, s, ns); }

TEST(EnrichStamp, String) {
  EnrichStamp st{.computedAt = T(9, 30, 0, 500),
                 .inputs = {{"work", 7}, {"registry", 120}},
                 .algorithm = "spend/1"};
  EXPECT_EQ(st.String(), "computed_at=2025-06-02T09:30:00Z inputs={registry:120,work:7} algorithm=spend/1");
  st.walkStarted = T(9, 29, 0);
  st.walkEnded = T(9, 20, 0);
  st.moved = true;
  st.stale = true;
  st.staleBecause = "a \"quoted\" reason";
  EXPECT_EQ(st.String(),
            "computed_at=2025-06-02T09:30:00Z inputs={registry:120,work:7} algorithm=spend/1 "
            "walk_started=2025-06-02T09:29:00Z walk_ended=(in flight) moved=true (published and "
            "re-marked) stale=true because=\"a \\\"quoted\\\" reason\"");
  st.walkEnded = T(9, 29, 30);
  EXPECT_NE(st.String().find("walk_ended=2025-06-02T09:29:30Z"), std::string::npos);
}

TEST(NextDayStart, NextLocalMidnight) {
  EXPECT_EQ(NextDayStart(T(13, 5, 0)), FromCivil(2025, 6, 3, 0, 0, 0));
  EXPECT_EQ(NextDayStart(T(0, 0, 0)), FromCivil(2025, 6, 3, 0, 0, 0));
  auto plus2 = [](Time) { return 2 * 3600; };
  EXPECT_EQ(NextDayStart(T(23, 30, 0), plus2), FromCivil(2025, 6, 4, 0, 0, 0, 0, 2 * 3600));
  // Zones that change their offset on the evening of 2 June.
  auto zone = [](Time change, int before, int after) {
    return [=](Time t) { return t < change ? before : after; };
  };
  // +1 to +2 at 20:00Z: midnight of the 3rd lies in the new offset.
  EXPECT_EQ(NextDayStart(T(12, 0, 0), zone(T(20, 0, 0), 3600, 7200)), T(22, 0, 0));
  // +1 to +2 at 23:00Z, local midnight: the change skips it, and the day
  // begins at the change (01:00 local).
  EXPECT_EQ(NextDayStart(T(12, 0, 0), zone(T(23, 0, 0), 3600, 7200)), T(23, 0, 0));
  // +2 to +1 at 22:30Z: midnight came first, in the old offset.
  EXPECT_EQ(NextDayStart(T(12, 0, 0), zone(T(22, 30, 0), 7200, 3600)), T(22, 0, 0));
}

TEST(MarkLog, SettleKeepsTheLaterOnes) {
  MarkLog<std::string> log;
  EXPECT_EQ(log.Append("repo1", "pin"), 1u);
  EXPECT_EQ(log.Append("repo2", "dismiss"), 2u);
  EXPECT_EQ(log.Append("repo1", "keep"), 3u);
  log.Settle(2);
  ASSERT_EQ(log.Ops().size(), 1u);
  EXPECT_EQ(log.Ops()[0].op, "keep");
  EXPECT_EQ(log.Seq(), 3u);
}

TEST(EnrichSequences, NewestAndGates) {
  JournalTails tails({}, nullptr, Contract());
  tails.Record({Mark{"registry", "reg.session", {"s"}, 50}});
  EXPECT_EQ(tails.MovedSince("sessions", {}), (StoreSeqs{{"registry", 50}}));
  EXPECT_TRUE(tails.MovedSince("sessions", {{"registry", 50}}).empty());
  EXPECT_TRUE(tails.MovedSince("work", {}).empty());
  EXPECT_FALSE(tails.GateMovedSince({}));

  // A resync sets the gate and every registry topic's newest, even lower.
  tails.Record({Mark{"registry", "resync", {}, 30, true}});
  EXPECT_TRUE(tails.GateMovedSince({{"registry", 29}}));
  EXPECT_FALSE(tails.GateMovedSince({{"registry", 30}}));
  for (std::string_view topic : Contract()->StoreTopicsOf("registry"))
    EXPECT_EQ(tails.MovedSince(topic, {{"registry", 29}}), (StoreSeqs{{"registry", 30}})) << topic;

  // A mark the Scratchpad ignores as an input raises its topic entry only.
  tails.Record({Mark{"registry", "registry.scratchpad_mark", {}, 60}});
  EXPECT_TRUE(tails.MovedSince("scratchpad", {{"registry", 30}}).empty());
  bool found = false;
  for (const TopicMark& m : tails.DirtyTopics())
    if (m.Topic == "scratchpad") found = m.Seqs.at("registry") == 60;
  EXPECT_TRUE(found);
  // A setting raises the gate.
  tails.Record({Mark{"registry", "registry.scratchpad_setting", {}, 70}});
  EXPECT_TRUE(tails.GateMovedSince({{"registry", 69}}));

  // A re-mark makes the topic whole without a dirty entry.
  tails.Take();
  tails.EnrichRemark("scratchpad", {{"work", 9}});
  EXPECT_TRUE(tails.DirtyMarks().empty());
  std::vector<TopicMark> t = tails.DirtyTopics();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].Whole);
  EXPECT_EQ(t[0].Seqs, (StoreSeqs{{"work", 9}}));
  EXPECT_EQ(tails.Outstanding(), 1);
}

}  // namespace
}  // namespace kesh::engine
