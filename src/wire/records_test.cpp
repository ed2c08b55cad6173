/*
 * Pins the exact JSON text of the shared wire records: key order, which empty values are omitted
 * and which are written as null or zero, and how characters are escaped. Most tests build a record
 * by position, pass it through the JSON helper and compare the whole string, so reordering a
 * struct's fields or a table's keys shows up here. Several also decode the text again to check
 * that reading mirrors writing. The status and visibility tests call the rule functions directly,
 * with one table row per case. Row, Placed and Reply are small local records that show how inlined
 * and optional parts sit inside a larger one.
 */
#include "wire/records.h"

#include <gtest/gtest.h>

#include "wire/lines.h"

namespace kesh::wire {
namespace {

// Carries half a second on purpose. The expected texts end in "09:30:00Z", so they also check that
// the fraction is dropped on writing. A record holding this time therefore does not compare equal
// after a round trip.
const Time kRecordsT = FromCivil(2026, 5, 1, 9, 30, 0, 500'000'000);

// Encodes any record that has a codec. A failed encode is reported with its error text and yields
// an empty string, so the caller's comparison fails too instead of reading a missing value.
template <class T>
std::string JSON(const T& v) {
  Result<std::string> got = json::Encode(v);
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not compile
  // in a function returning a string.
  EXPECT_TRUE(got) << got.error().text();
  return got ? *got : std::string();
}

TEST(TokensTest, AddsEachCountAndWritesAllFour) {
  Tokens a{1, 2, 3, 4};
  Tokens b{10, 20, 30, 40};
  EXPECT_EQ(a + b, (Tokens{11, 22, 33, 44}));
  a += b;
  EXPECT_EQ(a, (Tokens{11, 22, 33, 44}));
  // Zero counts are written, so a reader finds all four keys even when nothing was used.
  EXPECT_EQ(JSON(Tokens{}), R"({"input":0,"output":0,"cache_read":0,"cache_write":0})");
}

TEST(CostTest, WritesEveryKey) {
  Cost c{12.5, "USD", "computed", "list <2026>", true, "unknown",
         "no plan was read, so it is not known whether these tokens are billed"};
  EXPECT_EQ(JSON(c),
            R"({"amount":12.5,"currency":"USD","basis":"computed",)"
            R"("price_source":"list \u003c2026\u003e","price_verified":true,)"
            R"("billing_basis":"unknown","billing_note":"no plan was read, so it is not known)"
            R"( whether these tokens are billed"})");
  // A double is written with enough digits to read back as the same value: 0.1 + 0.2 gives
  // 0.30000000000000004. The cut at 30 covers the 10 characters of {"amount":, the 19 of the
  // number and the comma, leaving the other keys out of the check.
  EXPECT_EQ(JSON(Cost{0.1 + 0.2}).substr(0, 30), R"({"amount":0.30000000000000004,)");
}

TEST(StatusTest, EmptyEvidenceWritesAnEmptyObject) {
  // A zero time becomes null and empty evidence stays as {}; neither key disappears. "quiet" is
  // used because encoding a status also applies its rules, and this state passes with no evidence.
  EXPECT_EQ(JSON(Status{"quiet", Time{}, {}}), R"({"state":"quiet","since":null,"evidence":{}})");
}

// For the optional evidence fields, being set decides whether the key appears, not the value. A
// set zero time is written as null, a set 0 as 0 and a set false as false, which keeps "known to
// be zero" apart from "not known".
TEST(StatusTest, PresentOptionalsAreWrittenWhateverTheyHold) {
  Evidence ev;
  ev.last_event_at = Time{};
  ev.expected_gap_s = 0;
  ev.at_turn_boundary = false;
  ev.rare.Edit().next_wake_at = kRecordsT;
  ev.pid_alive = true;
  ev.quiet_for_s = 0;
  // A second Edit continues on the same rare part: next_wake_at, set through the first one, is
  // still in the expected text beside sessions.
  ev.rare.Edit().sessions = 2;
  ev.detail = "quiet for 5m";
  ev.source = "transcripts:codex";
  // The empty second field is tool_use_id. It is a plain string, not an optional, so being empty
  // leaves its key out of the text below.
  ev.in_flight = InFlight{"Bash", "", kRecordsT, 42, "th-1"};
  // An items count of 0 is still written, while the empty summary and refs are omitted.
  ev.pending_work = PendingWork{0, "", {}, "work"};
  EXPECT_EQ(JSON(Status{"working", kRecordsT, ev}),
            R"({"state":"working","since":"2026-05-01T09:30:00Z","evidence":{)"
            R"("last_event_at":null,"expected_gap_s":0,"at_turn_boundary":false,)"
            R"("next_wake_at":"2026-05-01T09:30:00Z","pid_alive":true,"quiet_for_s":0,)"
            R"("sessions":2,"detail":"quiet for 5m","source":"transcripts:codex",)"
            R"("in_flight":{"tool":"Bash","since":"2026-05-01T09:30:00Z","for_s":42,)"
            R"("thread_id":"th-1"},"pending_work":{"items":0,"source":"work"}}})");
}

// Sets every evidence field so that the full key order is fixed. The fields of the rare part do
// not form a group of their own in the output: next_wake_at and schedule, for instance, come
// between at_turn_boundary and pid_alive.
TEST(StatusTest, EveryEvidenceKeyInTableOrder) {
  // Filled by position; the {} before InFlight is the rare part, which the next statement fills.
  // The numbers 1 to 6 differ from one another, so two swapped fields would change the text.
  Evidence ev{Time{}, 1, true, false, "pid_gone", 4, 5, "d", "hook", "s", {},
              InFlight{"t", "tu", Time{}, 0, ""}, PendingWork{2, "two", {"T-1", "T-2"}, "w"}};
  ev.rare.Edit() = EvidenceRare{Time{}, "daily", 3, "lk", "a.toml", 6, "q?", "usage_cap", Time{}};
  EXPECT_EQ(JSON(ev),
            R"({"last_event_at":null,"expected_gap_s":1,"at_turn_boundary":true,)"
            R"("next_wake_at":null,"schedule":"daily","pid_alive":false,"threshold_s":3,)"
            R"("lock":"lk","ended_by_rule":"pid_gone","quiet_for_s":4,"ends_after_s":5,)"
            R"("declared_in":"a.toml","sessions":6,"question":"q?","signal":"usage_cap",)"
            R"("detail":"d","link_lost_at":null,"observer":"hook","source":"s",)"
            R"("in_flight":{"tool":"t","tool_use_id":"tu","since":null,"for_s":0},)"
            R"("pending_work":{"items":2,"summary":"two","refs":["T-1","T-2"],"source":"w"}})");
}

// The times here are whole seconds, unlike kRecordsT, because the closing comparison covers the
// entire status and a fraction would be lost on the way.
TEST(StatusTest, ReadsBackWhatItWrites) {
  Evidence ev;
  ev.pid_alive = false;
  ev.quiet_for_s = 0;
  ev.rare.Edit().next_wake_at = FromCivil(2026, 5, 2, 0, 0, 0);
  // One pending item is needed for more than coverage: an idle status without work is refused by
  // the encoder, and there would be nothing to read back.
  ev.pending_work = PendingWork{1, "", {"T-9"}, "work"};
  Status s{"idle", FromCivil(2026, 5, 1, 9, 30, 0), ev};
  Result<Status> back = json::Decode<Status>(JSON(s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);

  // A string where a boolean belongs fails the decode, and the error must name the key at fault.
  // The test searches for the key instead of matching the full message, so the wording may change.
  Result<Status> bad = json::Decode<Status>(R"({"state":"idle","evidence":{"pid_alive":"yes"}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("pid_alive"), std::string::npos) << bad.error().text();
}

// Runs one table through three views of the same rules: BrokenRule, which names the rule,
// CheckStatus, which turns it into an error, and the encoder, which must refuse the same statuses
// with the same text.
TEST(StatusCheckTest, EachRuleInOrder) {
  // Builds a status with the given state and lets fill change its evidence in place. The auto
  // parameter accepts a different lambda type in each row.
  auto with = [](std::string state, auto fill) {
    Status s{std::move(state), kRecordsT, {}};
    fill(s.evidence);
    return s;
  };
  auto nothing = [](Evidence&) {};
  struct Case {
    const char* name;
    Status status;
    // Unset means that the status keeps the rules and must encode.
    std::optional<StatusRule> broken;
  };
  const Case cases[] = {
      {"asleep without wake", with("asleep", nothing), StatusRule::kAsleepNeedsWake},
      {"asleep with zero wake",
       with("asleep", [](Evidence& e) { e.rare.Edit().next_wake_at = Time{}; }),
       StatusRule::kAsleepNeedsWake},
      {"asleep with wake", with("asleep", [](Evidence& e) { e.rare.Edit().next_wake_at = kRecordsT; }),
       std::nullopt},
      {"stalled without pid", with("stalled", nothing), StatusRule::kStalledNeedsAlive},
      {"stalled with pid dead", with("stalled", [](Evidence& e) { e.pid_alive = false; }),
       StatusRule::kStalledNeedsAlive},
      {"stalled alive", with("stalled", [](Evidence& e) { e.pid_alive = true; }),
       std::nullopt},
      {"stalled alive in a tool call",
       with("stalled",
            [](Evidence& e) {
              // The live pid satisfies the first stalled rule, so the check goes on to the second
              // one and fails on the tool call. The next row leaves the pid unset and stops at the
              // first rule, although it has a tool call too.
              e.pid_alive = true;
              e.in_flight = InFlight{"Bash", "", kRecordsT, 30, ""};
            }),
       StatusRule::kStalledNotInFlight},
      {"stalled dead in a tool call: first rule wins",
       with("stalled", [](Evidence& e) { e.in_flight = InFlight{"Bash", "", kRecordsT, 30, ""}; }),
       StatusRule::kStalledNeedsAlive},
      {"idle without pending", with("idle", nothing), StatusRule::kIdleNeedsWork},
      {"idle with no items",
       with("idle", [](Evidence& e) { e.pending_work = PendingWork{0, "", {}, "work"}; }),
       StatusRule::kIdleNeedsWork},
      {"idle with work",
       with("idle", [](Evidence& e) { e.pending_work = PendingWork{1, "", {}, "work"}; }),
       std::nullopt},
      {"disconnected without source", with("disconnected", nothing),
       StatusRule::kDisconnectedNeedsSource},
      {"disconnected with source",
       with("disconnected", [](Evidence& e) { e.source = "transcripts:claude_code"; }),
       std::nullopt},
      {"working needs nothing", with("working", nothing), std::nullopt},
      {"an unknown word needs nothing", with("paused", nothing), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BrokenRule(c.status), c.broken);
    ::kesh::Status checked = CheckStatus(c.status);
    // Encodes without relying on the check above, which shows that a caller cannot write a broken
    // status by skipping CheckStatus.
    Result<std::string> json = json::Encode(c.status);
    if (c.broken) {
      // Fatal, because the error is read next. It leaves the whole test, so the rows after a
      // failing one are not run.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code(), Code::kInvalidArgument);
      EXPECT_EQ(checked.error().text(), StatusRuleText(*c.broken));
      ASSERT_FALSE(json);
      EXPECT_EQ(json.error().text(), StatusRuleText(*c.broken));
    } else {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(json);
    }
  }
}

// The wording is compared in full because these sentences reach a reader: the same text comes back
// as the error from CheckStatus and from the encoder.
TEST(StatusCheckTest, RuleTextsAsTheOwnerReadsThem) {
  EXPECT_EQ(StatusRuleText(StatusRule::kAsleepNeedsWake),
            "wire: an \"asleep\" status must carry evidence.next_wake_at — without one nothing "
            "promises the agent is coming back");
  EXPECT_EQ(StatusRuleText(StatusRule::kStalledNotInFlight),
            "wire: a \"stalled\" status must not carry evidence.in_flight — a session inside a "
            "running tool call is busy, not silent");
  EXPECT_EQ(StatusRuleText(StatusRule::kDisconnectedNeedsSource),
            "wire: a \"disconnected\" status must name the SOURCE it came from — disconnected "
            "is a statement about a source, never about one session");
}

TEST(StatusCheckTest, ABadStatusFailsTheRecordThatHoldsIt) {
  // The first status is valid and the second lacks a source. The whole list must fail with the
  // inner rule's text, with no partial array returned.
  std::vector<Status> list = {Status{"working", kRecordsT, {}}, Status{"disconnected", kRecordsT, {}}};
  Result<std::string> got = json::Encode(list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), StatusRuleText(StatusRule::kDisconnectedNeedsSource));
}

// Checks the order in which reasons to show a row are tried. An answer the user owes comes first,
// so a quiet row with needs_you set is shown with that text. Pending work comes before the hidden
// outcomes, so "ended" with two items is shown and "ended" without any is hidden.
TEST(VisibleTest, FirstRuleThatApplies) {
  const PendingWork two{2, "", {}, "work"};
  // A pending record with zero items must behave like no record at all; the two quiet rows that
  // are hidden, one with this and one with nullptr, expect the same sentence.
  const PendingWork none{0, "", {}, "work"};
  struct Case {
    const char* state;
    const PendingWork* pending;
    const char* needs_you;
    bool shown;
    std::string because;
  };
  const Case cases[] = {
      {"quiet", nullptr, "it needs your answer", true, "it needs your answer"},
      {"idle", nullptr, "", true, "quiet, but it has work pending"},
      {"capped", nullptr, "", true, "it cannot work, a limit is reached"},
      {"stalled", nullptr, "", true, "should be producing, is not"},
      {"waiting", nullptr, "", true, "it asked you something"},
      {"working", nullptr, "", true, "running and producing"},
      {"disconnected", nullptr, "", true, "Kesh cannot see the source this session comes from"},
      {"quiet", &two, "", true, "quiet, but it has work pending"},
      {"ended", &two, "", true, "quiet, but it has work pending"},
      {"quiet", &none, "", false, "quiet, and Kesh cannot show it is stuck; nothing pending"},
      {"quiet", nullptr, "", false, "quiet, and Kesh cannot show it is stuck; nothing pending"},
      {"ended", nullptr, "", false, "finished with nothing pending"},
      {"asleep", nullptr, "", false, "scheduled, ran, finished, nothing pending"},
      {"paused", nullptr, "", true,
       "state paused is not one this daemon can classify, so it is shown rather than hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.pending ? " with pending" : ""));
    Visibility v = Visible(c.state, c.pending, c.needs_you);
    EXPECT_EQ(v.shown, c.shown);
    // A visibility has a field for each outcome. The expected reason must be in the one that
    // matches shown, and the next check requires the other to be empty.
    EXPECT_EQ(c.shown ? v.shown_because : v.hidden_because, c.because);
    EXPECT_EQ(c.shown ? v.hidden_because : v.shown_because, "");
    EXPECT_FALSE(v.wake_at.has_value());
    // A fixed sentence is held once for every row that gets it.
    if (*c.needs_you == 0 && std::string_view(c.state) != "paused") {
      const Visibility again = Visible(c.state, c.pending, c.needs_you);
      // Compares addresses, not text: two separate calls must hand out the same stored characters.
      // Rows with needs_you and the "paused" row are excluded, as their reasons depend on the
      // input.
      EXPECT_EQ((c.shown ? v.shown_because : v.hidden_because).data(),
                (c.shown ? again.shown_because : again.hidden_because).data());
    }

    // For a named agent the same inputs can only change the reason. Where Visible would show the
    // row its reason is kept; where it would hide it, as for "asleep", a fixed sentence takes its
    // place.
    Visibility a = VisibleAgent(c.state, c.pending, c.needs_you);
    EXPECT_TRUE(a.shown);
    EXPECT_EQ(a.shown_because, c.shown ? c.because : "a named agent is always shown");
  }
}

// An empty reason is omitted while shown is written even when false. An unset wake_at is omitted,
// but one set to a zero time is written as null.
TEST(VisibilityTest, OmitRules) {
  EXPECT_EQ(JSON(Visibility{true, "running and producing", "", std::nullopt}),
            R"({"shown":true,"shown_because":"running and producing"})");
  EXPECT_EQ(JSON(Visibility{false, "", "quiet", Time{}}),
            R"({"shown":false,"hidden_because":"quiet","wake_at":null})");
}

// Puts a visibility between two plain fields, so the test can see where its keys land.
struct Row {
  std::string id;
  Visibility vis;
  std::string source;
};
// KESH_INLINE writes the keys of vis straight into the row, at this position, with no "vis" key
// around them.
KESH_JSON_RECORD(Row, KESH_F(id, "id"), KESH_INLINE(vis), KESH_F(source, "source"));

TEST(VisibilityTest, StandsInlineInItsRow) {
  Row r{"ses_1", Visibility{false, "", "ended", kRecordsT}, "transcripts:codex"};
  EXPECT_EQ(JSON(r),
            R"({"id":"ses_1","shown":false,"hidden_because":"ended",)"
            R"("wake_at":"2026-05-01T09:30:00Z","source":"transcripts:codex"})");
  Result<Row> back = json::Decode<Row>(JSON(r));
  ASSERT_TRUE(back) << back.error().text();
  // Fields are compared singly because Row declares no equality. Finding source as well shows that
  // reading goes on properly after the inlined keys.
  EXPECT_EQ(back->vis.hidden_because, "ended");
  EXPECT_EQ(back->source, "transcripts:codex");
}

// A blind period that has not ended keeps its "to" key with null. An empty cause is written too,
// while unbounded appears only when true.
TEST(BlindRefTest, OpenPeriodWritesNullEnd) {
  EXPECT_EQ(JSON(BlindRef{"b1", kRecordsT, Time{}, "asleep <lid>", false}),
            R"({"id":"b1","from":"2026-05-01T09:30:00Z","to":null,"cause":"asleep \u003clid\u003e"})");
  EXPECT_EQ(JSON(BlindRef{"b2", kRecordsT, kRecordsT, "", true}),
            R"({"id":"b2","from":"2026-05-01T09:30:00Z","to":"2026-05-01T09:30:00Z","cause":"",)"
            R"("unbounded":true})");
}

// An empty name is left out. The optional last has three outcomes across these tests' rules: unset
// gives no key, a zero time gives null, and a real time would give text.
TEST(RowRepositoryTest, OmitsNameAndAbsentLast) {
  EXPECT_EQ(JSON(RowRepository{"git:/src/a", "", "worked_in", std::nullopt}),
            R"({"id":"git:/src/a","relation":"worked_in"})");
  EXPECT_EQ(JSON(RowRepository{"remote:https://x/y.git", "y", "started_in", Time{}}),
            R"({"id":"remote:https://x/y.git","name":"y","relation":"started_in","last":null})");
}

// The two lists differ when empty: keys is written as null, not as [], and unplaced is omitted.
TEST(RowWhereTest, KeysAreNullWithoutAListUnplacedOmitted) {
  EXPECT_EQ(JSON(RowWhere{"nowhere known", {}, {}}), R"({"text":"nowhere known","keys":null})");
  EXPECT_EQ(JSON(RowWhere{"a & b", {"git:/a"}, {"/tmp/x"}}),
            R"({"text":"a \u0026 b","keys":["git:/a"],"unplaced":["/tmp/x"]})");
}

struct Placed {
  std::string id;
  std::vector<RowRepository> repositories;
  std::optional<RowWhere> where;
};
// Both parts are marked to be omitted when empty, which for the optional where means unset, not
// blank inside.
KESH_JSON_RECORD(Placed,
    KESH_F(id, "id"),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty));

TEST(RowWhereTest, ARowWithoutRepositoriesOrPlaceOmitsBoth) {
  EXPECT_EQ(JSON(Placed{"r1", {}, std::nullopt}), R"({"id":"r1"})");
  // A place that is set but has no lists is still written, with its text and a null keys.
  EXPECT_EQ(JSON(Placed{"r2", {}, RowWhere{"here", {}, {}}}),
            R"({"id":"r2","where":{"text":"here","keys":null}})");
}

// Here a zero time removes its key, unlike the status and blind records, where it becomes null.
// The state and line keys remain even when there is no estimate.
TEST(RunETATest, ZeroTimesAreLeftOut) {
  RunETA none{"none", Time{}, Time{}, Time{}, "", "", "no estimate", "", ""};
  EXPECT_EQ(JSON(none), R"({"state":"none","line":"no estimate"})");
  RunETA standing{"standing", kRecordsT, kRecordsT, Time{}, "agent", "step 2", "done by 09:30", "soon",
                  "later"};
  EXPECT_EQ(JSON(standing),
            R"({"state":"standing","at":"2026-05-01T09:30:00Z","stated_at":"2026-05-01T09:30:00Z",)"
            R"("by":"agent","for":"step 2","line":"done by 09:30","word":"soon",)"
            R"("first_word":"later"})");
  Result<RunETA> back = json::Decode<RunETA>(JSON(standing));
  ASSERT_TRUE(back);
  // The member ends in an underscore because "for" is a C++ keyword; the JSON key is plain "for".
  EXPECT_EQ(back->for_, "step 2");
  // Equals the whole second and not kRecordsT, since the half second was dropped when the text was
  // written.
  EXPECT_EQ(back->at, FromCivil(2026, 5, 1, 9, 30, 0));
}

struct Reply {
  std::string type;
  bool ok = false;
  Correlated corr;
};
// The correlation part is inlined last, so an echoed id follows the reply's own keys, and without
// one no id key is written.
KESH_JSON_RECORD(Reply, KESH_F(type, "type"), KESH_F(ok, "ok"), KESH_INLINE(corr));

TEST(CorrelatedTest, EchoNamesTheRequestLast) {
  Reply r{"mark_read_result", true, {}};
  EXPECT_EQ(JSON(r), R"({"type":"mark_read_result","ok":true})");
  r.corr.Echo("req-7");
  EXPECT_EQ(JSON(r), R"({"type":"mark_read_result","ok":true,"id":"req-7"})");
  // Echoing an empty id must not erase the one already held; "req-7" stays.
  r.corr.Echo(RequestID{});
  EXPECT_EQ(r.corr.id.value, "req-7");

  // An id that is not a string does not make the line unreadable: the number 42 leaves the id
  // empty and the rest of the request is still decoded.
  Result<Reply> req = DecodeLine<Reply>(R"({"type":"mark_read","id":42})");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->corr.id.empty());
}

}  // namespace
}  // namespace kesh::wire
