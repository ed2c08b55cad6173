// The watch topic: its sources, its blind periods and its clock.
#include "topics/watch/watch_topic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/testing/fixed_blind.h"
#include "engine/testing/tree_home.h"

namespace kesh::engine {
namespace {

using topics::watch::WatchNextFlip;
using topics::watch::WatchTopic;

// An engine over the trees of a temp HOME, cutting texts at 64 bytes and
// ending no session for silence.
class WatchTopicTest : public TreeHomeTest {
 protected:
  config::Config Cfg() {
    config::Config c = TreeHomeTest::Cfg();
    c.TxMax = 64;
    c.EndAfter = Duration::zero();
    return c;
  }
};

TEST_F(WatchTopicTest, WatchListsFiftyOfSixtyPeriodsAndCountsSessions) {
  const Time now = SystemClock().Now();
  std::vector<blindlog::Period> periods;
  for (int i = 0; i < 60; ++i) {
    const Time from = now - (100 - i) * kMinute;
    periods.push_back(blindlog::Period{.id = "blind_" + std::to_string(i),
                                       .from = from,
                                       .to = from + 30 * kSecond,
                                       .cause = "daemon_not_running"});
  }
  EngineOptions o;
  o.open_blind_log = [&](const config::Config&) { return std::make_unique<FixedBlind>(periods); };
  config::Config c = Cfg();
  e_ = Engine::New(c, std::move(o));
  wire::Sessions sessions;
  for (const auto& [source, ended] : {std::pair{"transcripts:claude_code", false},
                                      std::pair{"transcripts:claude_code", true},
                                      std::pair{"transcripts:codex", true}}) {
    wire::Session s;
    s.source = source;
    if (ended) s.ended_at = now - kMinute;
    sessions.sessions.push_back(s);
  }
  Time flip{};
  std::shared_ptr<const wire::Watch> w = WatchTopic(*e_, now, &sessions, &flip);
  ASSERT_EQ(w->blind_periods.size(), 50u);
  EXPECT_EQ(w->blind_total, 60);
  EXPECT_EQ(w->blind_periods.front().id, "blind_59");
  EXPECT_EQ(w->blind_periods.back().id, "blind_10");
  // The first to leave the window is the earliest end.
  EXPECT_EQ(flip, periods[0].to + c.Retention + Duration(1));
  EXPECT_EQ(w->retention_s, c.Retention / kSecond);
  ASSERT_EQ(w->sources.size(), 3u);
  EXPECT_EQ(w->sources[0].id, "link");
  EXPECT_EQ(w->sources[0].state, "ok");
  EXPECT_EQ(w->sources[0].sessions, 0);
  EXPECT_EQ(w->sources[1].id, "transcripts:claude_code");
  EXPECT_EQ(w->sources[1].state, "ok");
  EXPECT_EQ(w->sources[1].detail, "readable; sessions from this source carry their own states");
  EXPECT_EQ(w->sources[1].sessions, 2);
  EXPECT_EQ(w->sources[1].live, 1);
  EXPECT_EQ(w->sources[2].sessions, 1);
  EXPECT_EQ(w->sources[2].live, 0);
  EXPECT_EQ(w->detectable.size(), 4u);
  EXPECT_EQ(w->undetectable.size(), 4u);

  // An unreadable source keeps its own state and detail: a file stands
  // where the folder was (a missing folder is no unread source).
  std::filesystem::remove_all(claude_);
  kesh::testing::WriteFile(claude_, "");
  e_->ScanAt(now);
  w = WatchTopic(*e_, now, &sessions, &flip);
  EXPECT_EQ(w->sources[1].state, "unreadable");
  EXPECT_EQ(w->sources[1].detail, UnreadableDetail("Claude", claude_));
}

TEST(WatchNextFlip, OnlyEndedBoundedPeriodsSetAFlip) {
  const Time now = FromUnix(1'800'000'000);
  const Duration r = kHour;
  struct Case {
    std::string name;
    std::vector<blindlog::Period> periods;
    Time want;
  };
  const blindlog::Period ended{.from = now - 2 * kHour, .to = now - 30 * kMinute};
  const blindlog::Period later{.from = now - kHour, .to = now - 10 * kMinute};
  const blindlog::Period gone{.from = now - 3 * kHour, .to = now - 2 * kHour};
  const blindlog::Period open{.from = now - kHour};
  const blindlog::Period unbounded{.to = now - 30 * kMinute, .unbounded = true};
  const std::vector<Case> cases = {
      {"none", {}, Time{}},
      {"one ended", {ended}, ended.to + r + Duration(1)},
      {"the earliest", {later, ended}, ended.to + r + Duration(1)},
      {"already past the window", {gone}, Time{}},
      {"open", {open}, Time{}},
      {"unbounded", {unbounded}, Time{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WatchNextFlip(c.periods, r, now), c.want);
  }
}

}  // namespace
}  // namespace kesh::engine
