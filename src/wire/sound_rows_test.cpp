#include "wire/sound_rows.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "wire/snapshot.h"

namespace kesh::wire {
namespace {

struct StandInSession {
  std::string id;
  Status status;
  int64_t age_s = 0;  // moves with the clock
};
KESH_JSON_RECORD(StandInSession,
    KESH_F(id, "id"),
    KESH_F(status, "status"),
    KESH_F(age_s, "age_s"));

struct StandInSessions {
  static constexpr std::string_view kTopic = "sessions";
  std::vector<StandInSession> sessions;
  int64_t total = 0;
  // Zeroes the ages on a copy, so two topics that differ only in age_s give the same key and the
  // topic itself keeps its ages.
  Result<std::string> SteadyKey() const {
    StandInSessions copy = *this;
    for (StandInSession& s : copy.sessions) s.age_s = 0;
    return json::Encode(copy);
  }
};
KESH_JSON_RECORD(StandInSessions, KESH_F(sessions, "sessions"), KESH_F(total, "total"));

StandInSession SoundRow(std::string id, std::string state) {
  StandInSession s{std::move(id), Status{std::move(state), FromUnix(100), {}}, 7};
  // A stalled row gets the evidence that makes it sound; idle and disconnected rows get none,
  // which is how the tests obtain bad rows.
  if (s.status.state == "stalled") s.status.evidence.pid_alive = true;
  return s;
}

std::vector<std::string> Ids(const std::vector<StandInSession>& rows) {
  std::vector<std::string> ids;
  for (const StandInSession& s : rows) ids.push_back(s.id);
  return ids;
}

TEST(KeepSoundRowsTest, OneBadRowNoLongerFailsItsTopic) {
  LogCapture logs;
  BadRowLog seen;
  // The second and fourth rows break a rule. The total of 4 is a plain member that KeepSoundRows
  // never sees, so it is still 4 in the output below.
  StandInSessions topic{{SoundRow("ses_a", "working"), SoundRow("ses_b", "idle"), SoundRow("ses_c", "stalled"),
                  SoundRow("ses_d", "disconnected")},
                 4};
  ASSERT_FALSE(TopicValue::Of(topic).JSON());  // as built, the topic cannot be written

  EXPECT_EQ(KeepSoundRows("sessions", topic.sessions, &StandInSession::status, &StandInSession::id, seen), 2u);
  EXPECT_EQ(Ids(topic.sessions), (std::vector<std::string>{"ses_a", "ses_c"}));

  TopicValue v = TopicValue::Of(topic);
  Result<std::string> json = v.JSON();
  Result<std::string> key = v.ChangeKey();
  ASSERT_TRUE(json) << json.error().text();
  ASSERT_TRUE(key) << key.error().text();
  // The JSON and the change key hold the same rows in the same order.
  EXPECT_EQ(*json,
            R"({"sessions":[{"id":"ses_a","status":{"state":"working","since":"1970-01-01T00:01:40Z",)"
            R"("evidence":{}},"age_s":7},{"id":"ses_c","status":{"state":"stalled",)"
            R"("since":"1970-01-01T00:01:40Z","evidence":{"pid_alive":true}},"age_s":7}],"total":4})");
  // Same text as the JSON except that age_s is 0 where the JSON has 7.
  EXPECT_EQ(*key,
            R"({"sessions":[{"id":"ses_a","status":{"state":"working","since":"1970-01-01T00:01:40Z",)"
            R"("evidence":{}},"age_s":0},{"id":"ses_c","status":{"state":"stalled",)"
            R"("since":"1970-01-01T00:01:40Z","evidence":{"pid_alive":true}},"age_s":0}],"total":4})");

  std::vector<std::string> msgs = logs.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], std::string("kesh: sessions: row \"ses_b\" left out: ") +
                         std::string(StatusRuleText(StatusRule::kIdleNeedsWork)));
  EXPECT_EQ(msgs[1], std::string("kesh: sessions: row \"ses_d\" left out: ") +
                         std::string(StatusRuleText(StatusRule::kDisconnectedNeedsSource)));
}

TEST(KeepSoundRowsTest, LogsEachBadRowOnceWhileItStaysBad) {
  LogCapture logs;
  BadRowLog seen;
  // Every call builds fresh rows but shares the one log, as repeated passes of a topic builder
  // would.
  auto build = [&](std::string b_state) {
    std::vector<StandInSession> rows = {SoundRow("ses_a", "working"), SoundRow("ses_b", std::move(b_state))};
    KeepSoundRows("sessions", rows, &StandInSession::status, &StandInSession::id, seen);
    return rows;
  };
  build("idle");
  build("idle");
  build("idle");
  EXPECT_EQ(logs.Messages().size(), 1u);

  build("asleep");  // another rule: said again
  EXPECT_EQ(logs.Messages().size(), 2u);

  // This pass calls Sound for ses_b, which erases its entry; the same "asleep" that was already
  // logged is then new again.
  EXPECT_EQ(build("working").size(), 2u);  // sound again
  build("asleep");                         // and bad again: said again
  EXPECT_EQ(logs.Messages().size(), 3u);

  // The same id in another topic is another row.
  std::vector<StandInSession> agents = {SoundRow("ses_b", "idle")};
  KeepSoundRows("agents", agents, &StandInSession::status, &StandInSession::id, seen);
  EXPECT_TRUE(agents.empty());
  EXPECT_EQ(logs.Messages().size(), 4u);
  EXPECT_TRUE(logs.Contains("kesh: agents: row \"ses_b\" left out: wire: an \"idle\""));
}

TEST(KeepSoundRowsTest, TakesCallableProjections) {
  LogCapture logs;
  BadRowLog seen;
  struct Wrapped {
    StandInSession s;
  };
  std::vector<Wrapped> rows = {{SoundRow("x", "idle")}, {SoundRow("y", "quiet")}};
  // The id lambda names its return type for a reason: returning the std::string by value would
  // leave the string_view inside KeepSoundRows pointing into a destroyed temporary.
  size_t removed = KeepSoundRows(
      "agents", rows, [](const Wrapped& w) -> const Status& { return w.s.status; },
      [](const Wrapped& w) -> std::string_view { return w.s.id; }, seen);
  EXPECT_EQ(removed, 1u);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].s.id, "y");
}

}  // namespace
}  // namespace kesh::wire
