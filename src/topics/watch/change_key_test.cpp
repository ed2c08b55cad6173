// The watch topic's change key: an ongoing period's running time is left out.
#include "topics/watch/watch_topic.h"

#include <gtest/gtest.h>

#include "wire/topics_outputs.h"

namespace kesh::topics::watch {
namespace {

TEST(WatchChangeKey, IgnoresTheRunningDurationOfAnOngoingPeriod) {
  wire::Watch a;
  a.observed_at = FromUnixNano(5);
  a.blind_periods.push_back(wire::BlindPeriod{.id = "b1", .duration_s = 10, .ongoing = true});
  a.blind_s = 10;
  wire::Watch b = a;
  b.observed_at = FromUnixNano(7);
  b.blind_periods[0].duration_s = 70;
  b.blind_s = 70;
  EXPECT_EQ(WatchChangeKey(wire::TopicValue::Of(a)), WatchChangeKey(wire::TopicValue::Of(b)));

  // With a source the period's blind seconds count.
  a.blind_periods[0].source = "transcripts:codex";
  b.blind_periods[0].source = "transcripts:codex";
  EXPECT_NE(WatchChangeKey(wire::TopicValue::Of(a)), WatchChangeKey(wire::TopicValue::Of(b)));
  // A closed period's duration counts.
  a.blind_periods[0].ongoing = b.blind_periods[0].ongoing = false;
  a.blind_s = b.blind_s;
  EXPECT_NE(WatchChangeKey(wire::TopicValue::Of(a)), WatchChangeKey(wire::TopicValue::Of(b)));
}

}  // namespace
}  // namespace kesh::topics::watch
