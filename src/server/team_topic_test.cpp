// The team topic through a real server and a socket client: a page that only
// grew older goes out again only as a heartbeat, a change of content at once.

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_record.h"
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

// The same page as the engine hands it on, to be written once as it is
// let go of; `json` is set to the page's own encoding.
wire::Snapshot ToWriteAt(int s, std::string& json, bool retitled = false) {
  wire::TeamTopic page = wire::testing::SmallTeamPage(s);
  if (retitled) page.teams[0].people[1].root_tasks[0].title = "Lex raw strings and runes";
  json = json::Encode(page).value_or("");
  auto key = std::make_shared<const std::string>(page.SteadyKey().value_or(""));
  auto held = std::make_shared<wire::TeamTopic>(std::move(page));
  wire::Snapshot snap;
  snap.read_at = At(s);
  snap.Set(std::make_shared<const wire::TeamPageToWrite>(wire::TeamPageToWrite{held, key}));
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

// A page handed on to be written once reaches a first subscriber in its
// snapshot, byte for byte, and so does a later one after a change; an aged
// page waits for its heartbeat as the page itself does.
TEST(TeamTopic, APageWrittenOnceIsInTheSnapshotsAndItsChangesFollow) {
  Settings settings = FastSettings();
  settings.heartbeat = 10 * kSecond;
  Served s(settings);
  s.Start();
  std::string page;
  s.server().PublishFull(ToWriteAt(0, page));
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"subscribe","topics":["team"]})"));
  std::optional<std::string> first = c.ReadLine(kWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(Line(first).root().Get("type").String(), "snapshot");
  EXPECT_NE(first->find(R"("team":)" + page), std::string::npos) << *first;

  // Owed a fresh rendering, then quiet while it only ages.
  s.server().Broadcast(ToWriteAt(1, page));
  std::optional<std::string> owed = c.ReadLine(kWait);
  ASSERT_TRUE(owed);
  EXPECT_NE(owed->find(R"("data":)" + page), std::string::npos) << *owed;
  const int64_t rev = Line(owed).root().Get("rev").Int().value_or(-1);
  s.server().Broadcast(ToWriteAt(5, page));
  EXPECT_FALSE(c.ReadLine(kQuiet));

  // A change goes at once, and a subscriber that comes after it is served it.
  s.server().Broadcast(ToWriteAt(6, page, true));
  std::optional<std::string> changed = c.ReadLine(kWait);
  ASSERT_TRUE(changed);
  EXPECT_EQ(Line(changed).root().Get("rev").Int(), rev + 1);
  EXPECT_NE(changed->find(R"("data":)" + page), std::string::npos) << *changed;
  SocketClient later = s.Connect();
  ASSERT_TRUE(later.Send(R"({"type":"subscribe","topics":["team"]})"));
  std::optional<std::string> snap = later.ReadLine(kWait);
  ASSERT_TRUE(snap);
  EXPECT_EQ(Line(snap).root().Get("type").String(), "snapshot");
  EXPECT_NE(snap->find(R"("team":)" + page), std::string::npos) << *snap;
}

}  // namespace
}  // namespace team_topic_tests
}  // namespace kesh::server
