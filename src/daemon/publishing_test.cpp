#include "daemon/publishing.h"

#include <gtest/gtest.h>

#include "server/testing/fake_topics.h"
#include "testing/fake_clock.h"

namespace kesh::daemon {
namespace {

using server::fakes::Health;
using server::fakes::Outputs;
using testing::FakeClock;

struct Sent {
  std::vector<wire::Snapshot> snaps;
  std::vector<bool> full;
};

wire::Snapshot With(bool health, bool outputs) {
  wire::Snapshot s;
  if (health) s.Set(std::make_shared<const Health>(Health{"h", 1}));
  if (outputs) s.Set(std::make_shared<const Outputs>(Outputs{"o", 1}));
  return s;
}

TEST(ClickWaiters, TakeSplitsByTimeAndRestoreKeepsOrder) {
  FakeClock clock;
  const Time t0 = clock.Now();
  ClickWaiters w;
  w.Add(t0, "a", ClickClock::Silent("a", clock));
  w.Add(t0 + kSecond, "b", ClickClock::Silent("b", clock));
  w.Add(t0 + 3 * kSecond, "c", ClickClock::Silent("c", clock));
  std::vector<WaitingClick> got = w.Take(t0 + kSecond);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "b");
  w.Add(t0 + 4 * kSecond, "d", ClickClock::Silent("d", clock));
  w.Restore(std::move(got));
  std::vector<WaitingClick> all = w.Take(t0 + kMinute);
  std::vector<std::string> ids;
  for (const auto& x : all) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ClickPublisher, CarriesClicksOnlyOnPublicationsWithOutputs) {
  FakeClock clock;
  std::vector<std::string> log;
  LineSink logf = [&](std::string_view l) { log.emplace_back(l); };
  auto clicks = std::make_shared<ClickWaiters>();
  Sent sent;
  auto publish = ClickPublisher(
      clicks,
      [&](const wire::Snapshot& s) {
        sent.snaps.push_back(s);
        sent.full.push_back(false);
      },
      [&](const wire::Snapshot& s) {
        sent.snaps.push_back(s);
        sent.full.push_back(true);
      });
  const Time t0 = clock.Now();
  clicks->Add(t0, "rev-1", ClickClock(std::string("rev-1"), t0, logf, &clock));
  clicks->Add(t0, "", ClickClock(std::string(""), t0, logf, &clock));
  clicks->Add(t0 + kMinute, "later", ClickClock::Silent("later", clock));

  // 1. No outputs in the whole snapshot: nothing carried, clicks kept.
  publish(MaintainPublish{With(true, false), With(true, false), t0, false, "ingestion"});
  ASSERT_EQ(sent.snaps.size(), 1u);
  EXPECT_TRUE(sent.snaps[0].causes.empty());
  EXPECT_FALSE(sent.snaps[0].outputs);
  EXPECT_EQ(clicks->Pending(), 3u);
  EXPECT_TRUE(log.empty());

  // 2. Outputs in All only: copied into the send, ids in causes; the click
  // recorded after At stays.
  publish(MaintainPublish{With(true, false), With(true, true), t0 + kSecond, true, "full"});
  ASSERT_EQ(sent.snaps.size(), 2u);
  EXPECT_TRUE(sent.full[1]);
  EXPECT_TRUE(sent.snaps[1].outputs);
  EXPECT_EQ(sent.snaps[1].causes, (std::vector<std::string>{"rev-1"}));
  EXPECT_EQ(clicks->Pending(), 1u);
  ASSERT_EQ(log.size(), 4u);  // built and queued for both carried clicks
  EXPECT_EQ(log[0].rfind("click rev-1 built +0 µs", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("click - built", 0), 0u) << log[1];
  EXPECT_EQ(log[2].rfind("click rev-1 queued", 0), 0u) << log[2];

  // 3. Without carried clicks the snapshot goes as built.
  publish(MaintainPublish{With(true, false), With(true, true), t0 + 2 * kSecond, false, "x"});
  EXPECT_FALSE(sent.snaps[2].outputs);
  EXPECT_TRUE(sent.snaps[2].causes.empty());
}

}  // namespace
}  // namespace kesh::daemon
