#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/log.h"
#include "server/testing/fake_topics.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "wire/envelope.h"

namespace kesh::server {
namespace {

using testing::SocketClient;

constexpr Duration kPublishWait = 3 * kSecond;
constexpr Duration kPublishQuiet = 150 * kMillisecond;

Time T(int s) { return FromUnix(1700000000 + s); }

wire::Snapshot Snap(Time at, std::initializer_list<wire::TopicValue> topics) {
  wire::Snapshot s;
  s.read_at = at;
  for (const wire::TopicValue& v : topics) s.SetTopic(v.topic(), v);
  return s;
}

wire::TopicValue HealthOf(std::string text) { return wire::TopicValue::Of(fakes::Health{text, 1}); }
wire::TopicValue AgentsOf(std::vector<fakes::Row> rows) {
  return wire::TopicValue::Of(fakes::Agents{std::move(rows), "n"});
}

// A parsed line.
json::Document Parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  Result<json::Document> doc = json::Document::Parse(line.value_or("{}"));
  EXPECT_TRUE(doc) << *line;
  return std::move(*doc);
}
std::string Str(const json::Document& d, std::string_view key) {
  return std::string(d.root().Get(key).String().value_or(""));
}
int64_t Int(const json::Document& d, std::string_view key) {
  return d.root().Get(key).Int().value_or(-1);
}

SocketClient Subscribed(Served& s, std::string_view topics, int protocol = 0) {
  SocketClient c = s.Connect();
  std::string line = std::string(R"({"type":"subscribe","topics":)") + std::string(topics);
  if (protocol) line += ",\"protocol\":" + std::to_string(protocol);
  line += "}";
  EXPECT_TRUE(c.Send(line));
  return c;
}

TEST(Subscribe, BeforeTheFirstFullPublicationWaitsThenGetsOneSnapshot) {
  Served s;
  std::atomic<int> cold{0}, warm{0};
  s.server().OnSnapshotServed = [&](bool c) { (c ? cold : warm).fetch_add(1); };
  s.Start();
  SocketClient c = Subscribed(s, R"(["health","agents"])");
  auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  while (cold.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(cold.load(), 1);
  EXPECT_FALSE(c.ReadLine(kPublishQuiet));
  s.server().PublishFull(Snap(T(0), {HealthOf("ok")}));
  json::Document snap = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(snap, "type"), "snapshot");
  EXPECT_EQ(snap.root().Get("data").Dump(), R"({"health":{"text":"ok","value":1}})");
  EXPECT_EQ(snap.root().Get("rev").Dump(), R"({"health":1})");
  EXPECT_FALSE(c.ReadLine(kPublishQuiet));
  EXPECT_EQ(cold.load(), 1);
  EXPECT_EQ(warm.load(), 0);
}

// A subscription that asks for the current state waits for the catch-up;
// one that ran past its bound gets the last publication marked behind, so
// the reader can say it may trail its writes. A plain subscription is not
// made to wait, and is never marked.
TEST(Subscribe, ACatchUpPastItsBoundMarksTheSnapshotBehind) {
  struct Case {
    const char* name;
    bool current;
    bool caught_up;
    int asked;    // catch-ups asked for
    bool behind;  // the snapshot is marked
  };
  const Case cases[] = {
      {"current, caught up", true, true, 1, false},
      {"current, past the bound", true, false, 1, true},
      {"not current", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    std::atomic<int> asked{0};
    s.server().CatchUp = [&](Duration) {
      asked.fetch_add(1);
      return c.caught_up;
    };
    s.Start();
    s.server().PublishFull(Snap(T(0), {HealthOf("ok")}));
    SocketClient cl = s.Connect();
    ASSERT_TRUE(cl.Send(std::string(R"({"type":"subscribe","topics":["health"])") +
                        (c.current ? R"(,"current":true})" : "}")));
    json::Document snap = Parse(cl.ReadLine(kPublishWait));
    EXPECT_EQ(Str(snap, "type"), "snapshot");
    EXPECT_EQ(snap.root().Get("data").Dump(), R"({"health":{"text":"ok","value":1}})");
    EXPECT_EQ(snap.root().Get("behind").Bool().value_or(false), c.behind);
    EXPECT_EQ(snap.root().Get("behind").valid(), c.behind) << "the mark is left out when not behind";
    EXPECT_EQ(asked.load(), c.asked);
  }
}

TEST(Subscribe, WithoutOnSnapshotServedBuildsAndPublishesOnce) {
  Served s;
  std::atomic<int> builds{0};
  s.Start([&] {
    builds.fetch_add(1);
    return Snap(T(0), {HealthOf("built"), wire::TopicValue::Of(fakes::Runtimes{"r", 2})});
  });
  SocketClient c = Subscribed(s, "null");  // runtimes, spend and health
  json::Document snap = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(snap.root().Get("data").Dump(),
            R"({"health":{"text":"built","value":1},"runtimes":{"text":"r","value":2}})");
  // Later subscribers are served from the kept bytes: no more builds, and the
  // last snapshot of a burst holds every topic it asked for.
  SocketClient d = s.Connect();
  // One write, so the burst reaches the reader together however loaded the
  // machine is.
  std::string burst;
  for (const char* t : {R"(["health"])", R"(["runtimes"])", R"(["spend"])"}) {
    burst += std::string(R"({"type":"subscribe","topics":)") + t + "}\n";
  }
  d.SendRaw(burst);
  int snaps = 0;
  std::string last;
  for (std::optional<std::string> line = d.ReadLine(kPublishWait); line; line = d.ReadLine(kPublishQuiet)) {
    ++snaps;
    last = *line;
  }
  // Each subscribe that finds no request waiting asks for one snapshot, so a
  // burst of three costs at most three; how many coalesce depends on how fast
  // the snapshot thread runs beside the reader, which no test can fix.
  EXPECT_GE(snaps, 1);
  EXPECT_LE(snaps, 3);
  EXPECT_NE(last.find(R"("runtimes":{)"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("health":{)"), std::string::npos) << last;
  EXPECT_EQ(builds.load(), 1);
}

TEST(Publish, EqualReadingSendsNothingAndAChangeRaisesTheRevision) {
  Served s;
  s.Start();
  s.server().PublishFull(Snap(T(0), {HealthOf("a")}));
  SocketClient c = Subscribed(s, R"(["health"])");
  Parse(c.ReadLine(kPublishWait));
  s.server().Broadcast(Snap(T(1), {HealthOf("a")}));
  EXPECT_FALSE(c.ReadLine(kPublishQuiet));
  s.server().Broadcast(Snap(T(2), {HealthOf("b")}));
  json::Document up = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(up, "type"), "update");
  EXPECT_EQ(Str(up, "topic"), "health");
  EXPECT_EQ(Int(up, "rev"), 2);
  EXPECT_EQ(up.root().Get("data").Dump(), R"({"text":"b","value":1})");
}

TEST(Publish, HeartbeatGoesToClientsThatTakeNoPatches) {
  Settings settings = FastSettings();
  settings.heartbeat = 30 * kSecond;
  Served s(settings);
  s.Start();
  s.server().PublishFull(Snap(T(0), {AgentsOf(fakes::Rows(3))}));
  SocketClient plain = Subscribed(s, R"(["agents"])");
  SocketClient patch = Subscribed(s, R"(["agents"])", 2);
  Parse(plain.ReadLine(kPublishWait));
  Parse(patch.ReadLine(kPublishWait));
  // Subscribers of a steady topic are owed one fresh rendering.
  auto aged = [](int quiet) {
    std::vector<fakes::Row> rows = fakes::Rows(3);
    for (auto& r : rows) r.quiet_s = quiet;
    return AgentsOf(rows);
  };
  s.server().Broadcast(Snap(T(1), {aged(1)}));
  EXPECT_EQ(Int(Parse(plain.ReadLine(kPublishWait)), "rev"), 1);
  // Only the clock moved: nothing until the heartbeat interval has passed.
  s.server().Broadcast(Snap(T(20), {aged(20)}));
  EXPECT_FALSE(plain.ReadLine(kPublishQuiet));
  s.server().Broadcast(Snap(T(31), {aged(31)}));
  json::Document beat = Parse(plain.ReadLine(kPublishWait));
  EXPECT_EQ(Str(beat, "type"), "update");
  EXPECT_EQ(Int(beat, "rev"), 1);
  EXPECT_NE(beat.root().Get("data").Dump().find(R"("quiet_s":31)"), std::string::npos);
  EXPECT_FALSE(patch.ReadLine(kPublishQuiet));
}

TEST(Publish, ProtocolTwoClientGetsPatchesAndOthersFullLines) {
  Served s;
  s.Start();
  std::vector<fakes::Row> rows = fakes::Rows(10, 200);
  s.server().PublishFull(Snap(T(0), {AgentsOf(rows)}));
  SocketClient p2 = Subscribed(s, R"(["agents"])", 2);
  SocketClient p0 = Subscribed(s, R"(["agents"])");
  EXPECT_EQ(Parse(p2.ReadLine(kPublishWait)).root().Get("protocol").Int(), 2);
  Parse(p0.ReadLine(kPublishWait));
  // Records are kept only while a patch client is connected: the first
  // change after it came goes out whole.
  rows[9].name = "warm";
  s.server().Broadcast(Snap(T(1), {AgentsOf(rows)}));
  EXPECT_EQ(Str(Parse(p2.ReadLine(kPublishWait)), "type"), "update");
  Parse(p0.ReadLine(kPublishWait));

  // r3 changes, r5 goes, r10 comes.
  rows[3].name = "renamed";
  rows.erase(rows.begin() + 5);
  rows.push_back(fakes::Row{"r10", "new", 0, std::string(200, 'p')});
  s.server().Broadcast(Snap(T(2), {AgentsOf(rows)}));
  json::Document patch = Parse(p2.ReadLine(kPublishWait));
  EXPECT_EQ(Str(patch, "type"), "patch");
  EXPECT_EQ(Int(patch, "base_rev"), 2);
  EXPECT_EQ(Int(patch, "rev"), 3);
  json::Value data = patch.root().Get("data");
  EXPECT_EQ(data.Get("head").Dump(), R"({"note":"n"})");
  ASSERT_EQ(data.Get("upsert").size(), 2u);
  EXPECT_EQ(data.Get("upsert").At(0).Get("name").String(), "renamed");
  EXPECT_EQ(data.Get("upsert").At(1).Get("id").String(), "r10");
  EXPECT_EQ(data.Get("remove").Dump(), R"(["r5"])");
  EXPECT_EQ(data.Get("order").size(), 10u);
  json::Document full = Parse(p0.ReadLine(kPublishWait));
  EXPECT_EQ(Str(full, "type"), "update");
  EXPECT_EQ(Int(full, "rev"), 3);

  // A swap: nothing upserted or removed, only the order.
  std::swap(rows[0], rows[1]);
  s.server().Broadcast(Snap(T(3), {AgentsOf(rows)}));
  json::Document swap = Parse(p2.ReadLine(kPublishWait));
  EXPECT_EQ(Str(swap, "type"), "patch");
  EXPECT_EQ(swap.root().Get("data").Get("upsert").Dump(), "[]");
  EXPECT_EQ(swap.root().Get("data").Get("remove").Dump(), "[]");
  EXPECT_EQ(swap.root().Get("data").Get("order").At(0).String(), "r1");

  // After a resync the next line is a full one.
  p2.Send(R"({"type":"resync","topics":["agents"]})");
  json::Document again = Parse(p2.ReadLine(kPublishWait));
  EXPECT_EQ(Str(again, "type"), "update");
  EXPECT_EQ(Int(again, "rev"), 4);
  EXPECT_EQ(again.root().Get("read_at").String(), "2023-11-14T22:13:23Z");
  rows[0].name = "again";
  s.server().Broadcast(Snap(T(4), {AgentsOf(rows)}));
  json::Document after = Parse(p2.ReadLine(kPublishWait));
  EXPECT_EQ(Str(after, "type"), "patch");  // it holds rev 4 from the resync line
  EXPECT_EQ(Int(after, "base_rev"), 4);
}

TEST(Publish, FullPublicationWithoutATopicClearsItAndItsRevisionGoesOn) {
  Served s;
  s.Start();
  s.server().PublishFull(Snap(T(0), {HealthOf("a"), wire::TopicValue::Of(fakes::Spend{"s", 1})}));
  s.server().Broadcast(Snap(T(1), {HealthOf("b")}));
  SocketClient c = Subscribed(s, R"(["health","spend"])");
  EXPECT_EQ(Parse(c.ReadLine(kPublishWait)).root().Get("rev").Dump(), R"({"health":2,"spend":1})");
  s.server().PublishFull(Snap(T(2), {wire::TopicValue::Of(fakes::Spend{"s", 1})}));
  EXPECT_FALSE(c.ReadLine(kPublishQuiet));
  // A new subscriber no longer gets the forgotten topic.
  SocketClient late = Subscribed(s, R"(["health"])");
  json::Document empty = Parse(late.ReadLine(kPublishWait));
  EXPECT_EQ(empty.root().Get("data").Dump(), "{}");
  EXPECT_FALSE(empty.root().Get("rev").valid());
  // The same reading as before it was forgotten is sent again, one revision up.
  s.server().Broadcast(Snap(T(3), {HealthOf("b")}));
  json::Document up = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Int(up, "rev"), 3);
}

TEST(Publish, CausesRideOnTheOutputsTopicOrAreReportedLost) {
  Served s;
  s.server().CausesTopic = "outputs";  // as the outputs family declares
  std::vector<std::string> lost;
  std::mutex mu;
  s.server().OnCausesLost = [&](const std::vector<std::string>& c) {
    std::lock_guard l(mu);
    lost.insert(lost.end(), c.begin(), c.end());
  };
  s.Start();
  auto outputs = [](std::string t) { return wire::TopicValue::Of(fakes::Outputs{t, 1}); };
  s.server().PublishFull(Snap(T(0), {outputs("a")}));
  SocketClient c = Subscribed(s, R"(["outputs"])");
  Parse(c.ReadLine(kPublishWait));
  wire::Snapshot with = Snap(T(1), {outputs("a")});
  with.causes = {"k1", "k2"};
  s.server().Broadcast(with);
  for (const char* k : {"k1", "k2"}) {
    json::Document line = Parse(c.ReadLine(kPublishWait));
    EXPECT_EQ(Str(line, "cause"), k);
    EXPECT_EQ(Int(line, "rev"), 1);
    EXPECT_EQ(line.root().Get("data").Dump(), R"({"text":"a","value":1})");
  }
  wire::Snapshot without = Snap(T(2), {HealthOf("x")});
  without.causes = {"k3"};
  s.server().Broadcast(without);
  std::lock_guard l(mu);
  EXPECT_EQ(lost, (std::vector<std::string>{"k3"}));
}

// The data goes out after the line's head from the kept bytes: what the
// subscriber reads is the line built whole, for a plain and a caused line.
TEST(Publish, UpdateAndCausedLinesAreTheBytesOfTheLineBuiltWhole) {
  Served s;
  s.server().CausesTopic = "outputs";  // as the outputs family declares
  s.Start();
  auto outputs = [](std::string t) { return wire::TopicValue::Of(fakes::Outputs{t, 1}); };
  s.server().PublishFull(Snap(T(0), {outputs("a")}));
  SocketClient c = Subscribed(s, R"(["outputs"])");
  Parse(c.ReadLine(kPublishWait));
  const wire::TopicValue b = outputs("b \u2028 <&>");
  const Result<std::string> data = b.JSON();
  ASSERT_TRUE(data);
  auto whole = [&](Time at, std::string_view cause) {
    std::string line = wire::UpdateLine(at, "outputs", 2, cause, *data);
    line.pop_back();  // the reader's line ends before its newline
    return line;
  };
  s.server().Broadcast(Snap(T(1), {b}));
  EXPECT_EQ(c.ReadLine(kPublishWait), whole(T(1), ""));
  wire::Snapshot with = Snap(T(2), {b});
  with.causes = {"k1"};
  s.server().Broadcast(with);
  EXPECT_EQ(c.ReadLine(kPublishWait), whole(T(2), "k1"));
  EXPECT_FALSE(c.ReadLine(kPublishQuiet));
}

TEST(Subscribe, FailingTopicIsLeftOutThenNamedAndTheConnectionStays) {
  LogCapture log;
  Served s;
  s.Start();
  s.server().PublishFull(Snap(T(0), {HealthOf("ok"), wire::TopicValue::Of(fakes::Runtimes{"bad", std::nan("")})}));
  SocketClient c = Subscribed(s, R"(["health","runtimes"])");
  json::Document snap = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(snap, "type"), "snapshot");
  EXPECT_EQ(snap.root().Get("data").Dump(), R"({"health":{"text":"ok","value":1}})");
  json::Document err = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(err, "type"), "error");
  EXPECT_EQ(Str(err, "topic"), "subscribe");
  EXPECT_EQ(Str(err, "error"), "the snapshot could not be built: json: unsupported value: NaN");
  EXPECT_TRUE(log.Contains("kesh: runtimes not sent: json: unsupported value: NaN"));
  c.Send(R"({"type":"ping"})");
  EXPECT_EQ(Str(Parse(c.ReadLine(kPublishWait)), "type"), "pong");
  // A later good reading is sent even though nothing was sent before.
  s.server().Broadcast(Snap(T(1), {wire::TopicValue::Of(fakes::Runtimes{"good", 1})}));
  json::Document up = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(up, "topic"), "runtimes");
  EXPECT_EQ(Int(up, "rev"), 1);
}

TEST(Subscribe, ProtocolCountsFollowTheLatestSubscribe) {
  Served s;
  s.Start();
  s.server().PublishFull(Snap(T(0), {AgentsOf(fakes::Rows(10, 200))}));
  SocketClient c = Subscribed(s, R"(["agents"])", 3);
  Parse(c.ReadLine(kPublishWait));
  // A subscribe without protocol sets the level back to 0: full lines only.
  c.Send(R"({"type":"subscribe","topics":["agents"]})");
  Parse(c.ReadLine(kPublishWait));
  std::vector<fakes::Row> rows = fakes::Rows(10, 200);
  rows[0].name = "x";
  s.server().Broadcast(Snap(T(1), {AgentsOf(rows)}));
  EXPECT_EQ(Str(Parse(c.ReadLine(kPublishWait)), "type"), "update");
}

}  // namespace
}  // namespace kesh::server

// A steady page whose rendering reports whether the server still keeps the
// bytes of its reading before: a large page must not be held twice while
// its next reading is made.
namespace kesh::server::kept_test {
struct Probe {
  friend bool operator==(const Probe&, const Probe&) = default;
};
std::function<void()> on_render;
int renders = 0;
}  // namespace kesh::server::kept_test

namespace kesh::json {
template <>
struct Codec<server::kept_test::Probe> {
  static constexpr std::string_view kTypeName = "probe";
  static void Encode(Writer& w, const server::kept_test::Probe&) {
    ++server::kept_test::renders;
    if (server::kept_test::on_render) server::kept_test::on_render();
    w.Null();
  }
  static Status Decode(DecodeState&, const Value&, server::kept_test::Probe&) { return Ok(); }
  static bool IsEmpty(const server::kept_test::Probe&) { return false; }
};
}  // namespace kesh::json

namespace kesh::server::kept_test {

struct Page {
  static constexpr std::string_view kTopic = "team";
  std::string text;
  Probe probe;
  Result<std::string> SteadyKey() const { return text; }
};
KESH_JSON_RECORD(Page,
    KESH_F(text, "text"),
    KESH_F(probe, "probe"));

namespace {

wire::TopicValue PageOf(std::string text) { return wire::TopicValue::Of(Page{std::move(text), {}}); }

TEST(Publish, ASteadyTopicsKeptBytesGoBeforeItsNextReadingIsRendered) {
  Settings settings = FastSettings();
  settings.heartbeat = 30 * kSecond;
  Served s(settings);
  s.Start();
  s.server().PublishFull(Snap(T(0), {PageOf("a")}));
  std::weak_ptr<const std::string> old = s.server().KeptOf("team");
  ASSERT_FALSE(old.expired());
  // A moved key and a heartbeat alike render with nothing of the reading before held.
  struct Case {
    std::string text;
    Time at;
  };
  for (const Case& c : {Case{"b", T(1)}, Case{"b", T(32)}}) {
    bool held = true;
    const int before = renders;
    on_render = [&] { held = !old.expired(); };
    s.server().Broadcast(Snap(c.at, {PageOf(c.text)}));
    on_render = nullptr;
    EXPECT_EQ(renders, before + 1) << c.text;
    EXPECT_FALSE(held) << "rendered at " << FormatRFC3339(c.at);
    Bytes kept = s.server().KeptOf("team");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, R"({"text":"b","probe":null})");
    old = kept;
  }
  // An unchanged reading renders nothing and keeps its bytes.
  const int before = renders;
  s.server().Broadcast(Snap(T(2), {PageOf("b")}));
  EXPECT_EQ(renders, before);
  EXPECT_FALSE(old.expired());
  // A client that subscribes now is served the newest reading.
  SocketClient c = Subscribed(s, R"(["team"])");
  json::Document snap = Parse(c.ReadLine(kPublishWait));
  EXPECT_EQ(Str(snap, "type"), "snapshot");
  EXPECT_NE(snap.root().Dump().find(R"("text":"b")"), std::string::npos) << snap.root().Dump();
}

}  // namespace
}  // namespace kesh::server::kept_test
