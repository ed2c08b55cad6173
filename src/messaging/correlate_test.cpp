/*
 * Runs Correlate over real thread files in a temporary folder, with a fake transcript source, and
 * checks the lines it appended. CorrelateFixture writes one ask at CAt(0) to session ses_1 and
 * loads that session's events; Run makes one pass at a chosen time and reads the receipts and
 * answers back. The thread files last as long as the fixture, so a test can call Run again with a
 * later time and see what another pass adds.
 */
#include "messaging/correlate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "messaging/fold.h"
#include "messaging/threads.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::TempDir;

const Time kCorrT0 = FromUnix(1767225600);
// Times are seconds from the moment the fixture's question is asked; a negative value lies before
// it, as in CAt(-200).
Time CAt(int64_t seconds) { return kCorrT0 + seconds * kSecond; }

constexpr std::string_view kCorrID = "0d8f6a52-3c1e-4b8a-9f00-2a6c1d7e5b31";
const std::string kCorrMarker = "kesh-msg:" + std::string(kCorrID);

// Serves fixed events per session, from the first at or after the start,
// and counts the calls.
class FixedTranscripts : public Transcripts {
 public:
  std::map<std::string, TranscriptEvents> by_session;
  std::vector<std::string> asked;

  Result<TranscriptEvents> Events(std::string_view session, Time from) override {
    // Noted before the lookup, so a session without a transcript shows up in asked as well. The
    // test of skipped messages relies on that.
    asked.emplace_back(session);
    auto it = by_session.find(std::string(session));
    if (it == by_session.end()) return Fail(Code::kNotFound, "no transcript");
    TranscriptEvents out{.newest = it->second.newest};
    // The start is honoured as the interface demands: for an ask at CAt(0) Correlate passes
    // CAt(-120), so an event at CAt(-200) is not served. The newest time is still that of the
    // whole transcript.
    for (const wire::TxEvent& e : it->second.events)
      if (e.at >= from) out.events.push_back(e);
    return out;
  }
};

wire::TxEvent Ev(int64_t seq, Time at, std::string kind, std::string text) {
  wire::TxEvent e;
  e.seq = seq;
  e.at = at;
  e.kind = std::move(kind);
  e.text = wire::TxText{.value = std::move(text)};
  return e;
}

const wire::MessageParty kCorrTo{.agent = "agt_ostra", .session = "ses_1", .agent_name = "ostra"};

// The mission is left empty, so the entry belongs to an agent thread. Tests that want a legacy
// thread clear the agent fields and set a mission.
Entry CorrAsk(std::string id, Time at, wire::MessageParty to = kCorrTo) {
  Entry e{.kind = "ask", .agent_id = "agt_ostra", .agent = "ostra", .id = std::move(id), .at = at};
  e.ask = AskEntry{.from = "owner", .mode = "ask", .text = "how far along?", .to = to,
                   .channel = "socket"};
  return e;
}

struct Kinds {
  std::vector<Entry> receipts, answers;
};
// Lines of other kinds, such as the ask itself, are passed over, and file order is kept within
// each list.
Kinds LinesOf(const Threads& t, const std::string& key) {
  Result<ThreadRead> r = t.Read(key);
  EXPECT_TRUE(r);
  Kinds k;
  for (const Entry& e : r->entries) {
    if (e.kind == "receipt") k.receipts.push_back(e);
    if (e.kind == "answer") k.answers.push_back(e);
  }
  return k;
}

struct CorrelateFixture {
  // Declared before threads because members are initialised in this order and NewThreads needs the
  // path.
  TempDir state;
  Threads threads = NewThreads(state.path());
  FixedTranscripts tx;

  explicit CorrelateFixture(std::vector<wire::TxEvent> events, Time newest) {
    EXPECT_TRUE(threads.Append(CorrAsk(std::string(kCorrID), CAt(0))));
    tx.by_session["ses_1"] = {std::move(events), newest};
  }
  Kinds Run(Time now) {
    Correlate(threads, &tx, now);
    // An entry with agent id "agt_ostra" and no mission is read back under this key.
    return LinesOf(threads, "agt_ostra@");
  }
};

// The first block has the marker only in the agent's talk and thoughts, which gives nothing even
// after ten minutes. The second has it in a user event, which gives a receipt within seconds.
TEST(Correlate, MarkerOnlyInUserSideEventsIsDelivery) {
  {
    CorrelateFixture f({Ev(1, CAt(1), "assistant", "I saw " + kCorrMarker),
                        Ev(2, CAt(2), "thinking", kCorrMarker)},
                       CAt(2));
    Kinds k = f.Run(CAt(600));
    EXPECT_TRUE(k.receipts.empty());
    EXPECT_TRUE(k.answers.empty());
    // Shows that the transcript was really asked for, so the empty lists come from the kinds of
    // the events and not from a skipped message.
    EXPECT_EQ(f.tx.asked, std::vector<std::string>{"ses_1"});
  }
  // The first event lies outside the 120 second lead, so the receipt must take its time from the
  // second. There the marker sits inside a longer line, which is enough since the text is
  // searched, not compared.
  CorrelateFixture f({Ev(1, CAt(-200), "user", "too early " + kCorrMarker),
                      Ev(2, CAt(1), "user", "[Kesh relay · " + kCorrMarker + "]\nhow far?")},
                     CAt(1));
  Kinds k = f.Run(CAt(10));
  ASSERT_EQ(k.receipts.size(), 1u);
  const Entry& r = k.receipts[0];
  EXPECT_EQ(r.agent_id, "agt_ostra");
  EXPECT_EQ(r.agent, "ostra");
  EXPECT_EQ(r.id, kCorrID);
  EXPECT_EQ(r.at, CAt(1));
  EXPECT_EQ(r.receipt, (wire::MessageReceipt{.at = CAt(1),
                                             .source = "transcript",
                                             .state = "delivered",
                                             .sentence = std::string(kTranscriptReceiptSentence),
                                             .understood = true}));
  EXPECT_TRUE(k.answers.empty()) << "the turn is not over yet";

  // Reads the thread the way its users do: folding the appended receipt has to turn the message's
  // state to "delivered".
  Result<ThreadRead> read = f.threads.Read("agt_ostra@");
  wire::MessageThread t = Fold(read->entries, CAt(10), kUnansweredAfter);
  EXPECT_EQ(t.messages.at(0).state, "delivered");
  EXPECT_EQ(t.messages.at(0).evidence, "transcript");
}

// The user event at CAt(5) ends the turn, so the answer is there one second later with no wait for
// 90 seconds of quiet. The tool call between the texts neither ends the turn nor adds bytes.
TEST(Correlate, ReplyThenUserEventIsAnAnswerAtOnce) {
  CorrelateFixture f({Ev(1, CAt(1), "user", kCorrMarker),
                      Ev(2, CAt(2), "assistant", "Sure, "),
                      Ev(3, CAt(3), "tool_call", "ls"),
                      Ev(4, CAt(3), "assistant", "  \n"),
                      Ev(5, CAt(4), "assistant", "done."),
                      Ev(6, CAt(5), "user", "next thing")},
                     CAt(5));
  Kinds k = f.Run(CAt(6));
  ASSERT_EQ(k.receipts.size(), 1u);
  ASSERT_EQ(k.answers.size(), 1u);
  const Entry& a = k.answers[0];
  // The answer is dated by the first reply text, not by the last one or by the pass at CAt(6).
  EXPECT_EQ(a.at, CAt(2));
  // The size is 6 bytes for "Sure, " plus 5 for "done."; the blank text of event 4 adds none. The
  // words stay out, hence the empty text marked as truncated.
  EXPECT_EQ(a.answer, (wire::MessageAnswer{.at = CAt(2),
                                           .by = kCorrTo,
                                           .text = "",
                                           .truncated = true,
                                           .full_bytes = 11,
                                           .seq = 2,
                                           .evidence = "transcript"}));

  wire::MessageThread t =
      Fold(f.threads.Read("agt_ostra@")->entries, CAt(6), kUnansweredAfter);
  EXPECT_EQ(t.messages.at(0).state, "answered");
  EXPECT_EQ(t.messages.at(0).evidence, "transcript");
}

// Tries both sides of the limit: 89 seconds after the newest event is too early, and exactly 90 is
// enough because the comparison includes the limit.
TEST(Correlate, ReplyWithNothingAfterWaitsForQuietAndIsWrittenOnce) {
  CorrelateFixture f({Ev(1, CAt(1), "user", kCorrMarker), Ev(2, CAt(2), "assistant", "ok")},
                     CAt(2));
  Kinds k = f.Run(CAt(2) + 89 * kSecond);
  EXPECT_EQ(k.receipts.size(), 1u);
  EXPECT_TRUE(k.answers.empty());

  k = f.Run(CAt(2) + 90 * kSecond);
  ASSERT_EQ(k.answers.size(), 1u);
  EXPECT_EQ(k.answers[0].answer->full_bytes, 2);
  EXPECT_EQ(k.answers[0].answer->seq, 2);

  // Once answered, the message is left before its transcript is fetched. It was the pass at 90
  // seconds that had to recognise the earlier receipt and write the answer alone.
  f.Run(CAt(2) + 300 * kSecond);
  k = f.Run(CAt(2) + 400 * kSecond);
  EXPECT_EQ(k.receipts.size(), 1u) << "a second pass writes no second receipt";
  EXPECT_EQ(k.answers.size(), 1u) << "nor a second answer";
}

// Were the first marker used, the user event at CAt(30) would settle its turn and "first" would be
// taken as the answer at once. With the quote as marker, the search starts after event 3 and only
// "second" counts.
TEST(Correlate, LaterQuoteOfTheMarkerIsTheMarkerEvent) {
  CorrelateFixture f({Ev(1, CAt(1), "user", kCorrMarker), Ev(2, CAt(2), "assistant", "first"),
                      Ev(3, CAt(30), "user", "you said: " + kCorrMarker),
                      Ev(4, CAt(31), "assistant", "second")},
                     CAt(31));
  Kinds k = f.Run(CAt(31) + 60 * kSecond);
  ASSERT_EQ(k.receipts.size(), 1u);
  EXPECT_EQ(k.receipts[0].at, CAt(30));
  EXPECT_TRUE(k.answers.empty()) << "the reply after the quote is not over yet";

  k = f.Run(CAt(31) + 90 * kSecond);
  ASSERT_EQ(k.answers.size(), 1u);
  // Event 4 is the first text after the quote, and "second" has 6 bytes.
  EXPECT_EQ(k.answers[0].answer->seq, 4);
  EXPECT_EQ(k.answers[0].answer->full_bytes, 6);
}

// The user event settles the turn before any assistant text, so there is no answer to write, and
// waiting an hour changes nothing.
TEST(Correlate, UserEventStraightAfterTheMarkerIsNoAnswer) {
  CorrelateFixture f({Ev(1, CAt(1), "user", kCorrMarker), Ev(2, CAt(2), "user", "never mind")},
                     CAt(2));
  Kinds k = f.Run(CAt(3600));
  EXPECT_EQ(k.receipts.size(), 1u);
  EXPECT_TRUE(k.answers.empty());
}

TEST(Correlate, LongFirstReplyStillAnswers) {
  const std::string long_text(20 * 1024, 'x');
  CorrelateFixture f({Ev(1, CAt(1), "user", kCorrMarker), Ev(2, CAt(2), "assistant", long_text),
                      Ev(3, CAt(3), "assistant", "and more"), Ev(4, CAt(9), "user", "thanks")},
                     CAt(9));
  Kinds k = f.Run(CAt(10));
  ASSERT_EQ(k.answers.size(), 1u);
  // All of the reply is counted although none is kept: 20480 bytes and the 8 of "and more" make
  // 20488.
  EXPECT_EQ(k.answers[0].answer->full_bytes, 20 * 1024 + 8);
  EXPECT_EQ(k.answers[0].answer->text, "");
}

// The three asks fail at different points: "old" is 25 hours old, past the 24 hour horizon;
// "nosession" names no session; "gone" gets as far as Events, which returns an error.
TEST(Correlate, OldMessagesSessionlessOnesAndUnreadableTranscriptsAreLeft) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  const Time now = CAt(25 * 3600);
  ASSERT_TRUE(threads.Append(CorrAsk("old", CAt(0))));
  wire::MessageParty nobody = kCorrTo;
  nobody.session.clear();
  ASSERT_TRUE(threads.Append(CorrAsk("nosession", now - kMinute, nobody)));
  wire::MessageParty gone = kCorrTo;
  gone.session = "ses_gone";
  ASSERT_TRUE(threads.Append(CorrAsk("gone", now - kMinute, gone)));
  FixedTranscripts tx;
  // Markers for the two skipped asks are put in a readable transcript, so a pass that wrongly
  // looked there would leave a receipt.
  tx.by_session["ses_1"] = {{Ev(1, CAt(1), "user", "kesh-msg:old"),
                             Ev(2, now - 30 * kSecond, "user", "kesh-msg:nosession")},
                            now};
  Correlate(threads, &tx, now);
  EXPECT_EQ(tx.asked, std::vector<std::string>{"ses_gone"});
  Kinds k = LinesOf(threads, "agt_ostra@");
  EXPECT_TRUE(k.receipts.empty());
  EXPECT_TRUE(k.answers.empty());

  // Neither call may reach a transcript: one has no source, the other no threads folder. The count
  // therefore stays at the single request made above.
  Correlate(threads, nullptr, now);
  Correlate(Threads{}, &tx, now);
  EXPECT_EQ(tx.asked.size(), 1u);
}

TEST(Correlate, LegacyMissionThreadsToo) {
  TempDir state;
  Threads threads = NewThreads(state.path());
  Entry ask = CorrAsk(std::string(kCorrID), CAt(0));
  // With both agent fields empty and a mission set, Append puts the ask in the mission's legacy
  // thread, which ReadLegacy reads.
  ask.agent_id.clear();
  ask.agent.clear();
  ask.mission = "harbour";
  ASSERT_TRUE(threads.Append(ask));
  FixedTranscripts tx;
  tx.by_session["ses_1"] = {{Ev(1, CAt(1), "user", kCorrMarker), Ev(2, CAt(2), "assistant", "yes"),
                             Ev(3, CAt(3), "user", "ok")},
                            CAt(3)};
  Correlate(threads, &tx, CAt(10));
  Result<ThreadRead> r = threads.ReadLegacy("harbour");
  ASSERT_TRUE(r);
  // The ask, then the receipt, then the answer: a single pass appends both lines, the receipt
  // first.
  ASSERT_EQ(r->entries.size(), 3u);
  EXPECT_EQ(r->entries[1].kind, "receipt");
  EXPECT_EQ(r->entries[1].mission, "harbour");
  EXPECT_EQ(r->entries[1].agent_id, "");
  EXPECT_EQ(r->entries[2].kind, "answer");
  EXPECT_TRUE(threads.Agents().empty()) << "nothing went into an agent thread";
}

}  // namespace
}  // namespace kesh::messaging
