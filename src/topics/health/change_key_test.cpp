// The health topic's change key: what moves only with the clock is left out.
#include "topics/health/health.h"

#include <gtest/gtest.h>

#include "wire/snapshot.h"
#include "wire/topics_runtimes.h"

namespace kesh::topics::health {
namespace {

TEST(HealthChangeKey, IgnoresItsCheckTimes) {
  wire::Health a;
  a.checked_at = FromUnixNano(1'000'000'000);
  a.cards.push_back(wire::Card{.id = "daemon", .state = "ok"});
  a.cards[0].checked_at = FromUnixNano(2'000'000'000);
  wire::Health b = a;
  b.checked_at = FromUnixNano(9'000'000'000);
  b.cards[0].checked_at = Time{};
  auto va = wire::TopicValue::Of(a);
  EXPECT_EQ(HealthChangeKey(va), HealthChangeKey(wire::TopicValue::Of(b)));
  // The held value is left as it was.
  EXPECT_EQ(va.As<wire::Health>()->cards[0].checked_at, FromUnixNano(2'000'000'000));
  b.cards[0].state = "degraded";
  EXPECT_NE(HealthChangeKey(va), HealthChangeKey(wire::TopicValue::Of(b)));
}

}  // namespace
}  // namespace kesh::topics::health
