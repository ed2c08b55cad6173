#include <gtest/gtest.h>

#include "base/json_read.h"
#include "server/server.h"
#include "server/testing/util.h"
#include "testing/socket_client.h"
#include "wire/topics_scratchpad.h"

namespace kesh::server {
namespace {

using testing::SocketClient;

constexpr Duration kPadWait = 3 * kSecond;
constexpr Duration kPadQuiet = 150 * kMillisecond;

Time PadAt(int s) { return FromUnix(1700000000 + s); }

// One board with one item; `checked` moves the check time and the support
// line that names it.
wire::TopicValue PadValue(uint64_t gen, std::string headline, int checked = 0) {
  wire::ScratchpadItem item;
  item.id = "i1";
  item.kind = "promise";
  item.headline = std::move(headline);
  wire::ScratchpadSection section{.kind = "promise", .title = "Don't forget", .count = 1};
  section.items = {item};
  wire::ScratchpadRepository board;
  board.repository_id = "git:/src/kesh";
  board.short_name = "kesh";
  board.support = "checked " + std::to_string(checked);
  board.checked_at = PadAt(checked);
  board.sections = {section};
  wire::Scratchpad pad;
  pad.schema = 1;
  pad.repositories = {board};
  pad.Gen = gen;
  return wire::TopicValue::Of(std::move(pad));
}

wire::Snapshot PadSnap(int at, wire::TopicValue v) {
  wire::Snapshot s;
  s.read_at = PadAt(at);
  s.scratchpad = std::move(v);
  return s;
}

json::Document PadLine(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  Result<json::Document> doc = json::Document::Parse(line.value_or("{}"));
  EXPECT_TRUE(doc) << line.value_or("");
  return std::move(*doc);
}

TEST(ScratchpadPublish, ACheckAloneSendsNothingAndAnOlderGenerationIsDropped) {
  Served s;
  s.server().Generations["scratchpad"] = wire::ScratchpadGenOf;
  s.Start();
  s.server().PublishFull(PadSnap(0, PadValue(1, "Add the test")));
  SocketClient c = s.Connect();
  ASSERT_TRUE(c.Send(R"({"type":"subscribe","topics":["scratchpad"]})"));
  EXPECT_EQ(PadLine(c.ReadLine(kPadWait)).root().Get("type").String().value_or(""), "snapshot");
  // The same board again, then one where only the check time and its
  // support line moved: no line (the scratchpad owes subscribers no fresh
  // rendering).
  s.server().Broadcast(PadSnap(1, PadValue(2, "Add the test")));
  EXPECT_FALSE(c.ReadLine(kPadQuiet));
  s.server().Broadcast(PadSnap(2, PadValue(3, "Add the test", 2)));
  EXPECT_FALSE(c.ReadLine(kPadQuiet));

  // A changed item is sent.
  s.server().Broadcast(PadSnap(3, PadValue(4, "Add two tests", 3)));
  json::Document up = PadLine(c.ReadLine(kPadWait));
  EXPECT_EQ(up.root().Get("type").String().value_or(""), "update");
  EXPECT_EQ(up.root().Get("topic").String().value_or(""), "scratchpad");
  EXPECT_EQ(up.root().Get("rev").Int().value_or(-1), 2);
  EXPECT_NE(up.root().Get("data").Dump().find("Add two tests"), std::string::npos);

  // A build of an older generation that finishes late is not sent, though
  // its board differs.
  s.server().Broadcast(PadSnap(4, PadValue(3, "Stale build", 4)));
  EXPECT_FALSE(c.ReadLine(kPadQuiet));
  s.server().Broadcast(PadSnap(5, PadValue(5, "Newer build", 5)));
  json::Document newer = PadLine(c.ReadLine(kPadWait));
  EXPECT_EQ(newer.root().Get("rev").Int().value_or(-1), 3);
  EXPECT_NE(newer.root().Get("data").Dump().find("Newer build"), std::string::npos);
}

}  // namespace
}  // namespace kesh::server
