/*
 * Pins the exact bytes of envelope lines: key order, which empty members are omitted, escaping,
 * and where topic data is spliced in. The tests compare whole strings, since a reordered key or a
 * missing brace would still look plausible piece by piece. Two of them go the other way and decode
 * a line back into an Envelope, one of these taking its line from SnapshotLine.
 */
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include "wire/lines.h"

namespace kesh::wire {
namespace {

// One fixed time, so each expected line can spell out its "at" text.
const Time kAt = FromCivil(2026, 5, 1, 9, 30, 0);

TEST(EnvelopeTest, KeysInTableOrderWithOmitRules) {
  Envelope full;
  full.type = "update";
  full.protocol = 3;
  full.at = kAt;
  full.topic = "agents";
  full.rev = Rev::One(4);
  // A zero time inside a set optional counts as present, so it is written as null; only an unset
  // optional drops the key.
  full.read_at = Time{};
  full.cause = "click-1";
  full.id = "req-1";
  // The space after the colon is deliberate: the expected text has none, showing that the encoder
  // compacts raw JSON.
  full.data = json::Raw{R"({"agents": []})"};
  full.error = "x";
  EXPECT_EQ(*json::Encode(full),
            R"({"type":"update","protocol":3,"at":"2026-05-01T09:30:00Z","topic":"agents",)"
            R"("rev":4,"read_at":null,"cause":"click-1","id":"req-1","data":{"agents":[]},)"
            R"("error":"x"})");

  // With nothing but a type set, "at" still appears, as null, because it has no omit rule in the
  // table.
  Envelope bare;
  bare.type = "pong";
  EXPECT_EQ(*json::Encode(bare), R"({"type":"pong","at":null})");
}

TEST(EnvelopeTest, DecodesWhatItWrites) {
  Result<Envelope> got = DecodeLine<Envelope>(
      R"({"type":"snapshot","protocol":2,"at":"2026-05-01T09:30:00Z",)"
      R"("rev":{"agents":3,"sessions":0},"id":42,"data":{"agents":{"agents":null}}})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->type, "snapshot");
  EXPECT_EQ(got->protocol, 2);
  EXPECT_EQ(got->at, kAt);
  ASSERT_TRUE(got->rev.has_value());
  EXPECT_EQ(got->rev->Of("agents"), std::make_pair(int64_t{3}, true));
  // A topic listed at revision 0 reads back as {0, false}, unlike agents at 3, which gives true.
  EXPECT_EQ(got->rev->Of("sessions"), std::make_pair(int64_t{0}, false));
  EXPECT_TRUE(got->id.empty());  // a number is no id
  EXPECT_EQ(got->data.bytes, R"({"agents":{"agents":null}})");
}

TEST(LinesTest, PongCarriesOnlyTypeAndAt) {
  EXPECT_EQ(PongLine(kAt), "{\"type\":\"pong\",\"at\":\"2026-05-01T09:30:00Z\"}\n");
}

TEST(LinesTest, ErrorLineNamesTheRequestType) {
  EXPECT_EQ(ErrorLine(kAt, "subscribe", "the snapshot could not be built: <x>"),
            R"({"type":"error","at":"2026-05-01T09:30:00Z","topic":"subscribe",)"
            R"("error":"the snapshot could not be built: \u003cx\u003e"})"
            "\n");
  // An empty topic drops its key, and the id, when given, stands before the error.
  EXPECT_EQ(ErrorLine(kAt, "", "bad request: x", "r-9"),
            R"({"type":"error","at":"2026-05-01T09:30:00Z","id":"r-9","error":"bad request: x"})"
            "\n");
}

TEST(LinesTest, UpdateLinePutsDataLastAndHeadSplices) {
  const std::string data = R"({"agents":[{"id":"agt_a"}]})";
  const std::string line = UpdateLine(kAt, "agents", 7, "", data);
  EXPECT_EQ(line,
            R"({"type":"update","at":"2026-05-01T09:30:00Z","topic":"agents","rev":7,)"
            R"("data":{"agents":[{"id":"agt_a"}]}})"
            "\n");
  // Head, data, brace and line feed must equal UpdateLine byte for byte, or a line assembled from
  // a head and a shared tail would differ from one built whole.
  EXPECT_EQ(UpdateHead(kAt, "agents", 7, "") + data + "}\n", line);

  const std::string caused = UpdateHead(kAt, "outputs", 2, "c<1>");
  EXPECT_EQ(caused,
            R"({"type":"update","at":"2026-05-01T09:30:00Z","topic":"outputs","rev":2,)"
            R"("cause":"c\u003c1\u003e","data":)");
  // In "{}}\n" the first two characters are the data and the third closes the envelope.
  EXPECT_EQ(caused + "{}}\n", UpdateLine(kAt, "outputs", 2, "c<1>", "{}"));
}

TEST(LinesTest, LineOfIgnoresDataHeldInTheEnvelope) {
  Envelope env;
  env.type = "update";
  env.at = kAt;
  env.topic = "team";
  env.rev = Rev::One(3);
  env.read_at = FromCivil(2026, 5, 1, 9, 29, 58);
  // Must not reach the output: only the bytes passed to LineOf may follow "data".
  env.data = json::Raw{"[1]"};
  EXPECT_EQ(LineOf("{\"x\":1}", env),
            R"({"type":"update","at":"2026-05-01T09:30:00Z","topic":"team","rev":3,)"
            R"("read_at":"2026-05-01T09:29:58Z","data":{"x":1}})"
            "\n");
  // The last character is the quote ending read_at, which shows that both the held data and the
  // closing brace are gone.
  EXPECT_EQ(EnvelopeHead(env).back(), '"');
}

// Topics are given out of order in the cases with two. "runs" sorts before "runtimes" because they
// first differ at the fourth byte, where s is below t. Protocols 1 and 0 both leave the key out,
// and empty revs leave out rev, while data stays as {}.
TEST(LinesTest, SnapshotLineSortsTopicsAndOmitsWhatIsEmpty) {
  struct Case {
    const char* name;
    Revs revs;
    std::vector<TopicBytes> topics;
    int protocol;
    const char* want;
  };
  const Case cases[] = {
      {"two topics at protocol 3",
       {{"work", 2}, {"agents", 5}},
       {{"work", R"({"work":[]})"}, {"agents", R"({"agents":null})"}},
       3,
       R"({"type":"snapshot","protocol":3,"at":"2026-05-01T09:30:00Z",)"
       R"("rev":{"agents":5,"work":2},"data":{"agents":{"agents":null},"work":{"work":[]}}})"},
      {"nothing published", {}, {}, 1,
       R"({"type":"snapshot","at":"2026-05-01T09:30:00Z","data":{}})"},
      {"byte order of names",
       {{"runs", 1}, {"runtimes", 1}},
       {{"runtimes", "{}"}, {"runs", "{}"}},
       0,
       R"({"type":"snapshot","at":"2026-05-01T09:30:00Z","rev":{"runs":1,"runtimes":1},)"
       R"("data":{"runs":{},"runtimes":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SnapshotLine(kAt, c.revs, c.topics, c.protocol), std::string(c.want) + "\n");
  }
}

TEST(LinesTest, SnapshotLinePiecesLeaveTheTopicsOutOfTheGlue) {
  const std::vector<TopicBytes> topics = {{"work", R"({"work":[]})"}, {"agents", R"({"agents":null})"}};
  const SnapshotPieces p = SnapshotLinePieces(kAt, {{"work", 2}, {"agents", 5}}, topics, 3);
  // Output position 0 takes topics[1], agents, and position 1 takes topics[0], work.
  EXPECT_EQ(p.order, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(p.glue, (std::vector<std::string>{
                        R"({"type":"snapshot","protocol":3,"at":"2026-05-01T09:30:00Z",)"
                        R"("rev":{"agents":5,"work":2},"data":{"agents":)",
                        R"(,"work":)", "}}\n"}));
  // Without topics the head and the closing braces merge into one piece, so a writer sends glue[0]
  // and nothing else.
  const SnapshotPieces none = SnapshotLinePieces(kAt, {}, {}, 1);
  EXPECT_TRUE(none.order.empty());
  EXPECT_EQ(none.glue, std::vector<std::string>{R"({"type":"snapshot","at":"2026-05-01T09:30:00Z","data":{}})" "\n"});
}

TEST(LinesTest, SnapshotLineReadsBackAsAnEnvelope) {
  std::vector<TopicBytes> topics = {{"health", R"({"cards":[]})"}};
  std::string line = SnapshotLine(kAt, {{"health", 9}}, topics, 2);
  // Drops the line feed, leaving just the JSON object to decode.
  line.pop_back();
  Result<Envelope> env = DecodeLine<Envelope>(line);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->rev->Of("health"), std::make_pair(int64_t{9}, true));
  // The spliced bytes come back unchanged under their topic's name.
  EXPECT_EQ(env->data.bytes, R"({"health":{"cards":[]}})");
}

}  // namespace
}  // namespace kesh::wire
