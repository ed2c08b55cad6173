/*
 * Checks the transcript records against exact JSON lines: which keys an event leaves out, how a
 * request tells a missing from_seq from zero, and what the follow and page lines look like.
 * Records are encoded straight from structs, while requests are decoded from text, including one
 * that must fail with an error naming its field.
 */
#include "wire/transcript.h"

#include <gtest/gtest.h>

#include "base/json_record.h"
#include "wire/lines.h"

namespace kesh::wire {
namespace {

const Time kTxT = FromUnix(1767261600);  // 2026-01-01T10:00:00Z

TEST(TranscriptRecords, EventsWriteTheirKeysInOrderAndLeaveEmptyOnesOut) {
  // Only seq and kind are set, yet at and thread are still written as null.
  TxEvent bare;
  bare.seq = 3;
  bare.kind = "user";
  EXPECT_EQ(json::Encode(bare).value(), R"({"seq":3,"at":null,"thread":null,"kind":"user"})");

  TxEvent full;
  full.working_directory = "/w";
  full.seq = 7;
  full.at = kTxT;
  full.thread = "a1";
  full.kind = "tool_result";
  // Filled by position: ok true, error_stated false, duration 12. The trailing pull request record
  // must leave no trace in the JSON.
  full.result = TxResult{true, false, "<ok>", false, 0, "", "tu", 12,
                         TxRuntimePR{5, "https://x/5", "created", "/p", 9, "/root"}};
  full.usage = Tokens{1, 2, 3, 4};
  full.model = "m";
  EXPECT_EQ(json::Encode(full).value(),
            R"({"working_directory":"/w","seq":7,"at":"2026-01-01T10:00:00Z","thread":"a1",)"
            R"("kind":"tool_result","result":{"ok":true,"output":"\u003cok\u003e","truncated":false,)"
            R"("tool_use_id":"tu","duration_ms":12},"usage":{"input":1,"output":2,"cache_read":3,)"
            R"("cache_write":4},"model":"m"})");

  TxEvent cut;
  cut.kind = "tool_call";
  // Input cut short is no longer valid JSON by itself, so it is held as a JSON string of the cut
  // text. The 40 is the full size, not the length kept.
  cut.tool = TxTool{"Write", json::Raw::Trusted(R"("{\"a\":")"), true, 40, "tx:s:0:input", ""};
  EXPECT_EQ(json::Encode(cut).value(),
            R"({"seq":0,"at":null,"thread":null,"kind":"tool_call","tool":{"name":"Write",)"
            R"("input":"{\"a\":","truncated":true,"full_bytes":40,"full_ref":"tx:s:0:input"}})");
}

TEST(TranscriptRecords, RequestTellsAnAbsentFromSeqFromZero) {
  // A missing key and an explicit null both give {0, false}; an explicit 0 gives {0, true}.
  const struct {
    std::string line;
    int64_t from;
    bool given;
  } cases[] = {
      {R"({"type":"transcript_follow","session":"s"})", 0, false},
      {R"({"type":"transcript_follow","session":"s","from_seq":null})", 0, false},
      {R"({"type":"transcript_follow","session":"s","from_seq":0})", 0, true},
      {R"({"type":"transcript","session":"s","from_seq":40,"limit":5})", 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result<TranscriptRequest> r = DecodeLine<TranscriptRequest>(c.line);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->From(), std::make_pair(c.from, c.given));
  }
  // A string where a number belongs must fail the whole decode, and the error must name both
  // record and field.
  Result<TranscriptRequest> bad = DecodeLine<TranscriptRequest>(R"({"type":"fetch","offset":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("TranscriptRequest.offset"), std::string::npos) << bad.error().text();
}

TEST(TranscriptRecords, FollowLines) {
  TranscriptFollowStatus st;
  st.session = "s";
  st.at = kTxT;
  st.state = "live";
  st.poll_s = 0.5;
  st.detail = "d";
  st.next_seq = 4;
  st.total = 4;
  EXPECT_EQ(json::Encode(st).value(),
            R"({"type":"transcript_follow_status","session":"s","at":"2026-01-01T10:00:00Z",)"
            R"("state":"live","behind_s":0,"poll_s":0.5,"detail":"d","next_seq":4,"total":4})");
  // Aggregate initialisation by position has to spell out the type too, since it replaces the
  // member's default.
  TranscriptFollowEnded end{"transcript_follow_ended", "s", "error", "why", kTxT, 2, 3};
  EXPECT_EQ(json::Encode(end).value(),
            R"({"type":"transcript_follow_ended","session":"s","reason":"error","detail":"why",)"
            R"("at":"2026-01-01T10:00:00Z","next_seq":2,"total":3})");
  // state and behind_s stay unset and are left out. The outer time is the line's own, separate
  // from the event's, which is null here.
  TranscriptEvent ev;
  ev.session = "s";
  ev.event.kind = "user";
  ev.at = kTxT;
  EXPECT_EQ(json::Encode(ev).value(),
            R"({"type":"transcript_event","session":"s","event":{"seq":0,"at":null,"thread":null,)"
            R"("kind":"user"},"at":"2026-01-01T10:00:00Z"})");
  // The three untouched lists come out as null, while note and blind are missing entirely.
  TranscriptPage page;
  page.at = kTxT;
  page.session = "s";
  page.complete = true;
  EXPECT_EQ(json::Encode(page).value(),
            R"({"type":"transcript_page","at":"2026-01-01T10:00:00Z","session":"s","from_seq":0,)"
            R"("next_seq":0,"total":0,"events":null,"threads":null,"files":null,"complete":true})");
}

}  // namespace
}  // namespace kesh::wire
