// The team topic through a real server and a socket client: a page that only
// grew older goes out again only as a heartbeat, a change of content at once.

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "wire/testing/team_page.h"
#include "wire/topics_team.h"

namespace kesh::server {
namespace team_topic_tests {
namespace {

using testing::SocketClient;

constexpr Duration kWait = 3 * kSecond;
constexpr Duration kQuiet = 150 * kMillisecond;

Time At(int s) { return FromUnix(1700000000 + s); }

// The page built `s` seconds after the first, with a title changed when
// `retitled`.
wire::Snapshot PageAt(int s, bool retitled = false) {
  wire::TeamTopic page = wire::testing::SmallTeamPage(s);
  if (retitled) page.teams[0].people[1].root_tasks[0].title = "Lex raw strings and runes";
  wire::Snapshot snap;
  snap.read_at = At(s);
  snap.Set(std::make_shared<const wire::TeamTopic>(std::move(page)));
  return snap;
}

json::Document Line(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  Result<json::Document> doc = json::Document::Parse(line.value_or("{}"));
  EXPECT_TRUE(doc);
  return std::move(*doc);
}

TEST(TeamTopic, AgeingWaitsForTheHeartbeatAndAChangeGoesAtOnce) {
  Settings settings = FastSettings();
  settings.heartbeat = 10 * kSecond;  // of reading time: nothing here sleeps for it
  Served s(settings);
  s.Start();
  s.server().PublishFull(PageAt(0));
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"subscribe","topics":["team"]})"));
  json::Document snap = Line(c.ReadLine(kWait));
  ASSERT_EQ(snap.root().Get("type").String(), "snapshot");
  EXPECT_EQ(snap.root().Get("data").Get("team").Get("teams").At(0).Get("people").At(1).Get("age_s").Int(),
            30);

  // A steady topic owes a fresh rendering to the one just served kept bytes.
  s.server().Broadcast(PageAt(1));
  json::Document owed = Line(c.ReadLine(kWait));
  EXPECT_EQ(owed.root().Get("type").String(), "update");
  const int64_t rev = owed.root().Get("rev").Int().value_or(-1);
  EXPECT_EQ(rev, 1);

  // Only older, before the heartbeat is due: nothing.
  s.server().Broadcast(PageAt(5));
  EXPECT_FALSE(c.ReadLine(kQuiet));
  s.server().Broadcast(PageAt(9));
  EXPECT_FALSE(c.ReadLine(kQuiet));

  // Due: the aged page goes out under the same revision.
  s.server().Broadcast(PageAt(12));
  json::Document beat = Line(c.ReadLine(kWait));
  EXPECT_EQ(beat.root().Get("type").String(), "update");
  EXPECT_EQ(beat.root().Get("topic").String(), "team");
  EXPECT_EQ(beat.root().Get("rev").Int(), rev);
  EXPECT_EQ(beat.root().Get("data").Get("teams").At(0).Get("people").At(1).Get("age_s").Int(), 42);

  // A change of content a second later goes at once, under a new revision.
  s.server().Broadcast(PageAt(13, true));
  json::Document changed = Line(c.ReadLine(kWait));
  EXPECT_EQ(changed.root().Get("type").String(), "update");
  EXPECT_EQ(changed.root().Get("rev").Int(), rev + 1);
  EXPECT_EQ(changed.root()
                .Get("data")
                .Get("teams")
                .At(0)
                .Get("people")
                .At(1)
                .Get("root_tasks")
                .At(0)
                .Get("title")
                .String(),
            "Lex raw strings and runes");

  // And the changed page, only older again, is quiet until its own heartbeat.
  s.server().Broadcast(PageAt(20, true));
  EXPECT_FALSE(c.ReadLine(kQuiet));
}

}  // namespace
}  // namespace team_topic_tests
}  // namespace kesh::server
