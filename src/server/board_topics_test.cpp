// The work, flowcharts and plans topics through a real server and socket
// clients: what their change keys keep quiet and how a flowcharts or plans
// change travels.

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "wire/topics_flowcharts.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_work.h"

namespace kesh::server {
namespace board_topics_tests {
namespace {

using testing::SocketClient;

// kWait bounds a line that must come, so a passing read returns early. kQuiet is how long silence
// must last to count as nothing sent, and a passing quiet check spends all of it.
constexpr Duration kWait = 3 * kSecond;
constexpr Duration kQuiet = 150 * kMillisecond;

// Seconds past a fixed base, so runs do not depend on the clock: At(61) is one minute after At(1).
Time At(int s) { return FromUnix(1700000000 + s); }

// The key comes from the value itself, so the topic name and its data cannot disagree.
wire::Snapshot SnapOf(Time at, const wire::TopicValue& v) {
  wire::Snapshot s;
  s.read_at = at;
  s.SetTopic(v.topic(), v);
  return s;
}

// A missing line fails the test but is parsed as an empty object, so the caller's field checks
// still run instead of reading an empty optional.
json::Document Line(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  Result<json::Document> doc = json::Document::Parse(line.value_or("{}"));
  EXPECT_TRUE(doc);
  return std::move(*doc);
}

// Protocol 0 leaves the key out of the request. With "plans" and 4 the line sent is
// {"type":"subscribe","topics":["plans"],"protocol":4}; the closing brace is added only at the
// send.
SocketClient Subscribe(Served& s, std::string_view topic, int protocol) {
  SocketClient c = s.Connect();
  std::string line = R"({"type":"subscribe","topics":[")" + std::string(topic) + R"("])";
  if (protocol) line += ",\"protocol\":" + std::to_string(protocol);
  EXPECT_TRUE(c.Send(line + "}"));
  return c;
}

// Row("b", "t0") gives agent "b" with id "agt_b". The time of the check sits inside the absence
// record, so a test can move it without touching the rest of the row.
wire::FlowchartRow Row(std::string id, std::string checked_at) {
  wire::FlowchartRow r;
  r.agent = id;
  r.id = "agt_" + id;
  r.tier = "none";
  r.absent = wire::FlowchartAbsence{"/x", "/x/c.json", "/x/AGENTS.md", "no steps", std::move(checked_at)};
  return r;
}

// Takes the rows by value: a test keeps its own vector, edits it and passes it again for the next
// broadcast.
wire::TopicValue Charts(std::vector<wire::FlowchartRow> rows) {
  wire::Flowcharts f;
  f.flowcharts = std::move(rows);
  return wire::TopicValue::Of(std::move(f));
}

TEST(FlowchartsTopic, RecheckSendsNothingAndAChangedRowIsAPatchAtProtocolThree) {
  Served s;
  s.Start();
  std::vector<wire::FlowchartRow> rows = {Row("a", "t0"), Row("b", "t0"), Row("c", "t0")};
  s.server().PublishFull(SnapOf(At(0), Charts(rows)));
  SocketClient p3 = Subscribe(s, "flowcharts", 3);
  SocketClient p2 = Subscribe(s, "flowcharts", 2);
  EXPECT_EQ(Line(p3.ReadLine(kWait)).root().Get("type").String(), "snapshot");
  // Each client's line is read before the next broadcast; one left unread would be taken for the
  // answer to a later step and would break the quiet checks.
  Line(p2.ReadLine(kWait));

  // Records are kept once a patch client is there: the first change goes out whole.
  rows[0].purpose = "warm";
  s.server().Broadcast(SnapOf(At(1), Charts(rows)));
  EXPECT_EQ(Line(p3.ReadLine(kWait)).root().Get("type").String(), "update");
  Line(p2.ReadLine(kWait));

  // Only checked again: no line for anyone.
  for (auto& r : rows) r.absent->checked_at = "t2";
  s.server().Broadcast(SnapOf(At(2), Charts(rows)));
  EXPECT_FALSE(p3.ReadLine(kQuiet));
  EXPECT_FALSE(p2.ReadLine(kQuiet));

  rows[1].purpose = "reviews";
  rows[1].chart = json::Raw{R"({"nodes":[]})"};
  s.server().Broadcast(SnapOf(At(3), Charts(rows)));
  json::Document patch = Line(p3.ReadLine(kWait));
  EXPECT_EQ(patch.root().Get("type").String(), "patch");
  EXPECT_EQ(patch.root().Get("topic").String(), "flowcharts");
  // The first change made revision 2 and this one makes 3, so the silent recheck between them used
  // up no revision.
  EXPECT_EQ(patch.root().Get("base_rev").Int(), 2);
  EXPECT_EQ(patch.root().Get("rev").Int(), 3);
  json::Value up = patch.root().Get("data").Get("upsert");
  // Stops the test here, since the checks below read element 0.
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up.At(0).Get("id").String(), "agt_b");
  EXPECT_EQ(up.At(0).Get("chart").Dump(), R"({"nodes":[]})");
  // The row sent carries the latest check, though that alone moved nothing.
  EXPECT_EQ(up.At(0).Get("absent").Get("checked_at").String(), "t2");
  // Protocol 2 does not take flowcharts patches.
  json::Document full = Line(p2.ReadLine(kWait));
  EXPECT_EQ(full.root().Get("type").String(), "update");
  EXPECT_EQ(full.root().Get("rev").Int(), 3);
}

// One agent with one ready task. The age goes into both the task and the agent's oldest ready
// time, so a new age moves both fields and nothing else.
wire::TopicValue WorkOf(int64_t age, std::vector<wire::MirelItem> items) {
  wire::WorkTask t;
  t.id = "T-1";
  t.title = "t";
  t.state = "ready";
  t.age_s = age;
  wire::WorkAgent a;
  a.agent = "builder";
  a.ready = 1;
  a.oldest_ready_s = age;
  a.tasks = {t};
  wire::Work w;
  w.agents = {a};
  w.for_mirel = std::move(items);
  return wire::TopicValue::Of(std::move(w));
}

TEST(WorkTopic, AgeingSendsNothingAndMirelItemsAloneSendTheSameData) {
  Settings settings = FastSettings();
  settings.heartbeat = 10 * kMillisecond;  // a heartbeat would show if the topic took one
  Served s(settings);
  s.Start();
  s.server().PublishFull(SnapOf(At(0), WorkOf(10, {})));
  SocketClient c = Subscribe(s, "work", 0);
  Line(c.ReadLine(kWait));
  // A steady topic owes its subscribers one fresh rendering.
  s.server().Broadcast(SnapOf(At(1), WorkOf(11, {})));
  json::Document first = Line(c.ReadLine(kWait));
  EXPECT_EQ(first.root().Get("type").String(), "update");
  const int64_t rev = first.root().Get("rev").Int().value_or(-1);

  // The ages jump from 11 to 71 seconds and still nothing goes out; the next broadcast keeps 71
  // and moves only the read time.
  s.server().Broadcast(SnapOf(At(61), WorkOf(71, {})));
  EXPECT_FALSE(c.ReadLine(kQuiet));
  s.server().Broadcast(SnapOf(At(62), WorkOf(71, {})));
  EXPECT_FALSE(c.ReadLine(kQuiet));

  // The age stays at 71, so the item is the only difference from the broadcast before.
  s.server().Broadcast(SnapOf(At(63), WorkOf(71, {{"mirel", "remote:x", "D-1", ""}})));
  std::optional<std::string> raw = c.ReadLine(kWait);
  json::Document up = Line(raw);
  EXPECT_EQ(up.root().Get("type").String(), "update");
  // One step past the earlier update: the two quiet broadcasts took no revision.
  EXPECT_EQ(up.root().Get("rev").Int(), rev + 1);
  // The items are not sent: the data is the board's JSON as it stood.
  Result<std::string> board = WorkOf(71, {}).JSON();
  ASSERT_TRUE(board);
  // Compared as bytes at the end of the raw line, so this also requires data to be the last key.
  const std::string tail = "\"data\":" + *board + "}";
  // Without this a shorter line would wrap the unsigned subtraction below and make substr throw.
  ASSERT_GE(raw->size(), tail.size());
  EXPECT_EQ(raw->substr(raw->size() - tail.size()), tail);
}


// PlanRowOf(4, "steady") gives id "P-4", title "plan 4" and hash "h4". The hash follows the number
// alone, so changing the lead leaves it as it was.
wire::PlanRow PlanRowOf(int i, std::string lead) {
  wire::PlanRow r;
  r.id = "P-" + std::to_string(i);
  r.title = "plan " + std::to_string(i);
  r.state = "in_motion";
  r.state_line = "In motion.";
  r.repository = "remote:x";
  r.lead = std::move(lead);
  r.hash = "h" + std::to_string(i);
  return r;
}

wire::TopicValue PlansOf(std::vector<wire::PlanRow> rows) {
  wire::Plans p;
  p.plans = std::move(rows);
  return wire::TopicValue::Of(std::move(p));
}

TEST(PlansTopic, ARowChangeIsAPatchAtProtocolFourAndTheNoteAloneGoesOutWhole) {
  Served s;
  s.Start();
  std::vector<wire::PlanRow> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back(PlanRowOf(i, "steady"));
  s.server().PublishFull(SnapOf(At(0), PlansOf(rows)));
  SocketClient p4 = Subscribe(s, "plans", 4);
  SocketClient p3 = Subscribe(s, "plans", 3);
  EXPECT_EQ(Line(p4.ReadLine(kWait)).root().Get("type").String(), "snapshot");
  Line(p3.ReadLine(kWait));

  rows[0].lead = "moved";
  s.server().Broadcast(SnapOf(At(1), PlansOf(rows)));
  EXPECT_EQ(Line(p4.ReadLine(kWait)).root().Get("type").String(), "update");
  Line(p3.ReadLine(kWait));

  // Rows are numbered from 1, so index 3 is P-4. The first row keeps its earlier change, which
  // leaves this one as the only difference from the last broadcast.
  rows[3].lead = "moved too";
  s.server().Broadcast(SnapOf(At(2), PlansOf(rows)));
  json::Document patch = Line(p4.ReadLine(kWait));
  EXPECT_EQ(patch.root().Get("type").String(), "patch");
  EXPECT_EQ(patch.root().Get("topic").String(), "plans");
  json::Value up = patch.root().Get("data").Get("upsert");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up.At(0).Get("id").String(), "P-4");
  EXPECT_EQ(up.At(0).Get("lead").String(), "moved too");
  // Below protocol 4 the plans topic is never patched.
  EXPECT_EQ(Line(p3.ReadLine(kWait)).root().Get("type").String(), "update");

  // A value with a note and no rows, sent to a client that has just taken a patch.
  wire::Plans note;
  note.note = "the work store is unavailable on this machine";
  s.server().Broadcast(SnapOf(At(3), wire::TopicValue::Of(note)));
  json::Document whole = Line(p4.ReadLine(kWait));
  EXPECT_EQ(whole.root().Get("type").String(), "update");
  // The exact match also shows that no plans key is sent, not even as an empty list.
  EXPECT_EQ(whole.root().Get("data").Dump(),
            R"({"note":"the work store is unavailable on this machine"})");
}

}  // namespace
}  // namespace board_topics_tests
}  // namespace kesh::server
