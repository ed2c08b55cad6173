// `kesh contract-sample` through the real binary (names, refusals, bytes in
// any zone), and the samples' derived fields as the daemon's operations
// give them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/zone.h"
#include "cli/dev/contract_sample.h"
#include "outputs/row_class.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {
namespace {

// Runs the built binary, not the in-process functions, with the verb placed ahead of the caller's
// words: {"2b"} becomes KESH_BINARY, "contract-sample", "2b". The home directory is static, so it
// is made on the first call and shared by every later one. TZ is the one variable a caller can
// change, which lets a test vary the zone and hold the rest of the listed environment still.
testing::ProgramResult RunSampleVerb(std::vector<std::string> args, std::string tz = "UTC") {
  static testing::TempDir home;
  args.insert(args.begin(), {KESH_BINARY, "contract-sample"});
  return testing::RunProgram(args, {"PATH=/usr/bin:/bin", "HOME=" + home.path(),
                                    "KESH_STATE_DIR=" + home.Sub("state"), "TZ=" + tz});
}

TEST(ContractSampleVerb, NamesRefusalsAndBytes) {
  const testing::ProgramResult plain = RunSampleVerb({});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(plain.out.starts_with("{\n  \"type\": \"snapshot\",\n  \"at\": \"2026-08-19T00:22:27Z\",\n"));
  // Together with the next check this pins exactly one newline after the closing brace.
  EXPECT_TRUE(plain.out.ends_with("}\n"));
  EXPECT_FALSE(plain.out.ends_with("\n\n"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The error text is compared whole, so wording, the list of sample names and the final newline
  // are all part of the contract. In the second case the argument holds a real tab, while the
  // expected text holds a backslash and a "t": the name has to be escaped before it is printed.
  const Case refusals[] = {
      {"unknown sample", {"snapshot"}, 2, "kesh contract-sample: no sample \"snapshot\" (2b | messages | runs)\n"},
      {"quoted name", {"a\tb"}, 2, "kesh contract-sample: no sample \"a\\tb\" (2b | messages | runs)\n"},
      {"a flag", {"--utc"}, 2, "kesh contract-sample: flag provided but not defined: --utc\nRun \"kesh contract-sample --help\" for the usage.\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const testing::ProgramResult r = RunSampleVerb(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    // A refusal keeps stdout empty, so a caller that pipes the document never reads an error as
    // JSON.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // Every document is the same bytes on every run and in every zone; the
  // hour of 2b's now falls in the long fresh window in Kolkata.
  for (const std::string name : {"2b", "messages", "runs"}) {
    SCOPED_TRACE(name);
    const testing::ProgramResult first = RunSampleVerb({name});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // UTC is the default zone of the first run, so that pass checks plain repetition; the other
    // two move the local clock to either side of it. The 2b instant, 00:22 UTC, is 05:52 in
    // Kolkata and 17:22 on the day before in Los Angeles.
    for (const std::string tz : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
      SCOPED_TRACE(tz);
      const testing::ProgramResult again = RunSampleVerb({name}, tz);
      EXPECT_EQ(again.exit_code, 0);
      EXPECT_EQ(again.out, first.out);
    }
    // Two spaces per level: the first nested key stands two in.
    EXPECT_NE(first.out.find("{\n  \""), std::string::npos);
  }
  // With no name given, the verb prints the 2b sample.
  EXPECT_EQ(RunSampleVerb({"2b"}).out, plain.out);
  // A word past the sample's name is refused, never dropped.
  const testing::ProgramResult extra = RunSampleVerb({"2b", "extra"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.out, "");
  EXPECT_TRUE(extra.err.starts_with("kesh contract-sample: unexpected \"extra\"")) << extra.err;
}

// Turns one member of a parsed document back into text and decodes it as T. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void; on failure the error is
// recorded and an empty T is returned, so the caller runs on to its byte comparison. T must
// therefore be default constructible.
template <class T>
T DecodeSampleMember(const nlohmann::json& j) {
  Result<T> v = json::Decode<T>(j.dump());
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : T{};
}

// Each document decodes into the contract's records, and those encode back
// to the very bytes printed.
TEST(ContractSampleVerb, DocumentsDecodeIntoWireRecordsAndBackToTheSameBytes) {
  {
    // The 2b document is an envelope around several records, so it is rebuilt member by member. A
    // member that is printed but not carried over here would be absent from the second text and
    // fail the comparison. The "type" member is not copied: it has to come from Sample2bDoc itself
    // or from its encoding.
    const std::string out = RunSampleVerb({"2b"}).out;
    const nlohmann::json j = nlohmann::json::parse(out);
    Sample2bDoc doc;
    Result<Time> at = ParseRFC3339(j["at"].get<std::string>());
    ASSERT_TRUE(at);
    doc.at = *at;
    // Just two topics are set below, so a third one under "data" has to be noticed here and then
    // added to the rebuild.
    EXPECT_EQ(j["data"].size(), 2u);
    doc.data.Set(std::make_shared<const wire::Agents>(DecodeSampleMember<wire::Agents>(j["data"]["agents"])));
    doc.data.Set(std::make_shared<const wire::Outputs>(DecodeSampleMember<wire::Outputs>(j["data"]["outputs"])));
    doc.transcript_page = DecodeSampleMember<wire::TranscriptPage>(j["transcript_page"]);
    doc.transcript_event = DecodeSampleMember<wire::TranscriptEvent>(j["transcript_event"]);
    doc.transcript_follow_status = DecodeSampleMember<wire::TranscriptFollowStatus>(j["transcript_follow_status"]);
    doc.transcript_follow_ended = DecodeSampleMember<wire::TranscriptFollowEnded>(j["transcript_follow_ended"]);
    doc.fetch_result = DecodeSampleMember<wire::FetchResult>(j["fetch_result"]);
    Result<std::string> again = IndentedText(doc);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, out);
  }
  {
    // Messages and runs are each a single record, so the printed text is decoded directly, with no
    // envelope to take apart.
    const std::string out = RunSampleVerb({"messages"}).out;
    Result<wire::Messages> m = json::Decode<wire::Messages>(out);
    ASSERT_TRUE(m) << m.error().text();
    Result<std::string> again = IndentedText(*m);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, out);
  }
  {
    const std::string out = RunSampleVerb({"runs"}).out;
    Result<wire::Runs> r = json::Decode<wire::Runs>(out);
    ASSERT_TRUE(r) << r.error().text();
    Result<std::string> again = IndentedText(*r);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, out);
  }
}

// Calls Sample2b in process and checks the values worked out for each row, then the totals over
// the rows and the agent's state that follows from them.
TEST(ContractSample, TwoBDerivedFields) {
  Result<Sample2bDoc> doc = Sample2b();
  ASSERT_TRUE(doc) << doc.error().text();
  const wire::Outputs* outs = doc->data.Get<wire::Outputs>();
  const wire::Agents* agents = doc->data.Get<wire::Agents>();
  ASSERT_NE(outs, nullptr);
  ASSERT_NE(agents, nullptr);
  EXPECT_EQ(doc->data.size(), 2u);
  EXPECT_EQ(outs->fresh_window_hours, 4);

  struct Row {
    std::string cls;
    bool fresh;
    // Three states, not two: true, false, and no value at all. Row 1 expects false and row 2
    // expects no value, so the two must not be folded together.
    std::optional<bool> in_review;
    std::string not_in_review_because;
  };
  // The order is part of the expectation, since rows are compared by index; the trace counts from
  // 1.
  const Row want[] = {
      {"review", true, false, ""},
      {"routine", true, std::nullopt, ""},
      {"review", true, false, "Kesh cannot find it on disk"},
      {"review", true, std::nullopt, ""},
      {"routine", true, std::nullopt, ""},
      {"routine", false, std::nullopt, ""},
      {"working", true, std::nullopt, ""},
      {"review", true, true, ""},
  };
  ASSERT_EQ(outs->outputs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    const wire::Output& r = outs->outputs[i];
    EXPECT_EQ(r.class_, want[i].cls);
    EXPECT_EQ(r.fresh, want[i].fresh);
    EXPECT_EQ(r.in_review, want[i].in_review);
    EXPECT_EQ(r.not_in_review_because, want[i].not_in_review_because);
    EXPECT_EQ(r.whose, "yours");
    EXPECT_EQ(r.teammate, "");
    EXPECT_FALSE(r.family.has_value());
  }
  // The totals follow from the table above: "review" on rows 1, 3, 4 and 8, "working" on row 7,
  // "routine" on rows 2, 5 and 6. Row 3 still counts under needs_review although its in_review is
  // false, so the count goes by class.
  EXPECT_EQ(outs->counts.needs_review, 4);
  EXPECT_EQ(outs->counts.working, 1);
  EXPECT_EQ(outs->counts.routine, 3);
  EXPECT_EQ(outs->counts.documents, 0);
  EXPECT_EQ(outs->rule, wire::OutputOrderRuleFor(100, 50));

  ASSERT_EQ(agents->agents.size(), 1u);
  const wire::Agent& a = agents->agents[0];
  EXPECT_EQ(a.status.state, "idle");
  ASSERT_TRUE(a.status.evidence.pending_work.has_value());
  // An idle agent stays visible because of this pending work, as shown_because says below. The
  // item count has to agree with the four refs, and the refs are compared in order.
  EXPECT_EQ(a.status.evidence.pending_work->items, 4);
  EXPECT_EQ(a.status.evidence.pending_work->refs,
            (std::vector<std::string>{"out_5d10a7e33c92", "out_71ff0c85ab26", "out_8a3d5e6710bc",
                                      "out_4b8e2d6f19a0"}));
  EXPECT_TRUE(a.visibility.shown);
  EXPECT_EQ(a.visibility.shown_because, "quiet, but it has work pending");
  // The single event repeats the page's second one, so the two parts of the document must be
  // changed together.
  EXPECT_EQ(doc->transcript_event.event, doc->transcript_page.events[1]);
}

// The sample reads its hours in UTC and leaves the rows' zone as it was.
TEST(ContractSample, TwoBLeavesTheRowsZoneAsItFoundIt) {
  Result<TimeZone> kolkata = TimeZone::Load("Asia/Kolkata");
  ASSERT_TRUE(kolkata) << kolkata.error().text();
  // RowsZone hands back a reference to shared state, so the assignment below changes the zone for
  // the whole process. The old function is kept here to be put back at the end.
  outputs::ZoneFn saved = outputs::RowsZone();
  // The zone is captured by value, so the function does not depend on the local result staying
  // alive.
  outputs::RowsZone() = [z = *kolkata] { return z; };
  const Time now = FromCivil(2026, 8, 19, 0, 22, 27);
  // 05:52 in Kolkata: the long window, had the sample used this zone.
  EXPECT_EQ(outputs::FreshWindowAt(now), 12 * kHour);
  Result<Sample2bDoc> doc = Sample2b();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->data.Get<wire::Outputs>()->fresh_window_hours, 4);
  // The 4 above shows the sample did not read its hours in Kolkata; this second 12 shows the zone
  // was still Kolkata afterwards. Either check alone would miss half of the rule.
  EXPECT_EQ(outputs::FreshWindowAt(now), 12 * kHour);
  outputs::RowsZone() = std::move(saved);
}

TEST(ContractSample, MessagesDerivedFields) {
  Result<wire::Messages> m = SampleMessages();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->counts, (wire::MessageCounts{4, 10, 1, 2}));
  ASSERT_EQ(m->threads.size(), 4u);
  const wire::MessageThread& live = m->threads[0];
  ASSERT_EQ(live.messages.size(), 6u);
  const std::vector<std::string> states = {"answered", "answered", "delivered", "asked", "asked", "unanswered"};
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(live.messages[i].state, states[i]);
    // Just the first message has read set, though the thread's unread is 1 and not 5: unread is
    // not a plain count of the messages whose flag is false.
    EXPECT_EQ(live.messages[i].read, i == 0);
  }
  EXPECT_EQ(live.messages[5].text, "can you take the empty-PDF root cause when you are done?");
  // Both of the first two messages are "answered", and evidence tells apart how that is known.
  EXPECT_EQ(live.messages[0].evidence, "declared");
  EXPECT_EQ(live.messages[1].evidence, "transcript");
  EXPECT_NE(live.messages[4].state_because.find("(quarantined)"), std::string::npos);
  EXPECT_EQ(live.unread, 1);
  EXPECT_EQ(live.unanswered, 1);
  EXPECT_EQ(live.oldest_unanswered_at, FromCivil(2026, 8, 26, 15, 52, 4));
  EXPECT_EQ(live.last_activity_at, FromCivil(2026, 8, 26, 21, 51, 4));

  const wire::MessageThread& queued = m->threads[1];
  EXPECT_EQ(queued.agent, "lodden");
  // A thread can name its agent and still have no agent id.
  EXPECT_EQ(queued.agent_id, "");
  ASSERT_EQ(queued.messages.size(), 2u);
  EXPECT_EQ(queued.messages[0].state, "unanswered");
  EXPECT_EQ(queued.messages[1].state, "asked");
  for (const wire::Message& msg : queued.messages) {
    EXPECT_EQ(msg.channel, "queue");
    EXPECT_EQ(msg.from_mode, "");
  }
  EXPECT_EQ(m->threads[3].mission, "km-0000aa");
  EXPECT_TRUE(m->threads[3].partial.has_value());

  // Only the quarantined receipt is not understood, and only it keeps its raw line.
  int not_understood = 0;
  for (const wire::MessageThread& t : m->threads) {
    for (const wire::Message& msg : t.messages) {
      for (const wire::MessageReceipt& r : msg.receipts) {
        if (r.understood) {
          EXPECT_EQ(r.raw, "");
          continue;
        }
        ++not_understood;
        EXPECT_EQ(r.state, "quarantined");
        // The expected line is built from the id of the message that holds the receipt, so a
        // receipt filed under the wrong message fails here.
        EXPECT_EQ(r.raw, R"({"type":"control","action":"peer_message_status","status":"quarantined","orig_msg_id":")" +
                             msg.id + R"(","msgV":2})");
      }
    }
  }
  // Without this count the loop would also pass if no receipt were quarantined.
  EXPECT_EQ(not_understood, 1);
}

TEST(ContractSample, RunsDerivedFields) {
  Result<wire::Runs> runs = SampleRuns();
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->runs.size(), 20u);
  EXPECT_EQ(runs->rows, 20);
  ASSERT_TRUE(runs->authority.has_value());
  EXPECT_EQ(runs->authority->declared, 34);
  EXPECT_EQ(runs->authority->observed, 3);
  EXPECT_EQ(runs->authority->derived, 0);
  EXPECT_EQ(runs->authority->unknown, 23);
  // The ratio is the share that is not unknown: 34 + 3 = 37 out of 34 + 3 + 0 + 23 = 60, about
  // 0.617. As derived is 0 here, this sample does not show how derived values would weigh in.
  EXPECT_DOUBLE_EQ(runs->authority->ratio, 37.0 / 60.0);
  // Rows are numbered from 1, so row(9) is runs[8]. The size asserted above keeps row(1) to
  // row(20) in range.
  auto row = [&](int n) -> const wire::Run& { return runs->runs[static_cast<size_t>(n - 1)]; };

  // Row 9 started 14 minutes before its reading: "no plan declared"; row 10
  // (8 minutes) has no plan block yet.
  ASSERT_TRUE(row(9).plan.has_value());
  EXPECT_EQ(row(9).plan->why, "no plan declared");
  EXPECT_FALSE(row(10).plan.has_value());

  struct ETACase {
    int row;
    std::string state, line;
  };
  const ETACase etas[] = {
      {11, "past", "past ETA, revising"}, {12, "waiting", "waiting on you"}, {6, "none", "no ETA"},
      {9, "none", "no ETA"},              {10, "none", "no ETA"},           {13, "none", "no ETA"},
      {14, "none", "no ETA"},
  };
  for (const ETACase& c : etas) {
    SCOPED_TRACE("row " + std::to_string(c.row));
    // An ETA is present even where there is none to give: the state "none" says so, and the
    // optional itself stays filled.
    ASSERT_TRUE(row(c.row).eta.has_value());
    EXPECT_EQ(row(c.row).eta->state, c.state);
    EXPECT_EQ(row(c.row).eta->line, c.line);
  }
  EXPECT_FALSE(row(12).live);
  EXPECT_EQ(row(12).live_by, "its session is waiting");

  // Sixteen parts, the first nine closed in a row by commits: folded at 9.
  ASSERT_TRUE(row(14).plan.has_value());
  // The total still counts the folded parts: 16, not the 7 left after the fold.
  EXPECT_EQ(row(14).plan->total, 16);
  EXPECT_EQ(row(14).plan->fold, 9);
  EXPECT_EQ(row(14).observed->ahead_count, 9);

  // The helpers' briefs are whole; row 16's long one is cut.
  EXPECT_EQ(row(18).lineage->brief.size(), 204u);
  EXPECT_FALSE(row(18).lineage->brief_truncated);
  EXPECT_EQ(row(20).lineage->brief.size(), 134u);
  EXPECT_FALSE(row(20).lineage->brief_truncated);
  EXPECT_TRUE(row(16).lineage->brief_truncated);
  ASSERT_TRUE(row(18).plan.has_value());
  EXPECT_EQ(row(18).plan->by, "brief");
  EXPECT_EQ(row(18).plan->total, 4);

  // Row 20's block breaks a rule, and says which.
  ASSERT_TRUE(row(20).plan.has_value());
  // A plan that could not be read still has a value, with the reason in why; who declared it and
  // when are kept too. That differs from row 10, where the optional is empty.
  EXPECT_EQ(row(20).plan->why, "plan not read: duplicate key 2");
  EXPECT_EQ(row(20).plan->by, "brief");
  EXPECT_EQ(row(20).plan->declared_at, FromCivil(2026, 8, 27, 19, 6, 0));
}

}  // namespace
}  // namespace kesh::cli
