/*
 * Checks the fold, the wording of the states and the steps of the gap. The table cases go through
 * FoldWrittenThread, which appends the entries to a thread in a temporary directory and folds what
 * it reads back, so they cover the stored form of an entry as well as the fold. The SameState test
 * folds in memory and compares the prediction with what State really writes at two instants. The
 * last test puts a cut-off line at the end of the file and expects the whole lines before it to
 * fold as usual.
 */
#include "messaging/fold.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messaging/threads.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using ::kesh::testing::TempDir;

// Instants are offsets from this fixed one and now is passed in, so no expectation depends on when
// the tests run.
const Time kFoldT0 = FromUnix(1767225600);
Time FAt(int64_t seconds) { return kFoldT0 + seconds * kSecond; }

// The builders share one agent_id because FoldWrittenThread reads back a single thread; an entry
// for another agent would be missing from the result. Both kind and the ask payload are set, as
// FoldEntries skips an ask without its payload.
Entry FAsk(std::string id, Time at, std::string text = "q") {
  Entry e{.kind = "ask", .agent_id = "agt_ostra", .agent = "ostra", .id = std::move(id), .at = at};
  e.ask = AskEntry{.from = "owner",
                   .mode = "ask",
                   .text = std::move(text),
                   .to = {.session = "ses_1", .agent_name = "ostra"},
                   .channel = "socket"};
  return e;
}

// The time goes into the entry and into the answer. The fold takes the gap, the read mark and the
// last activity from the answer's own time, so a test that changed just the entry's would see no
// difference.
Entry FAnswer(std::string id, Time at, std::string evidence, std::string text) {
  Entry e{.kind = "answer", .agent_id = "agt_ostra", .id = std::move(id), .at = at};
  e.answer = wire::MessageAnswer{
      .at = at, .by = {.agent_name = "ostra"}, .text = std::move(text), .evidence = std::move(evidence)};
  return e;
}

// State treats the source "transcript" specially and words any other source as the runtime's. With
// the defaults, an understood receipt without a sentence, it falls back to its plain wording.
Entry FReceipt(std::string id, Time at, std::string source, std::string state,
              bool understood = true, std::string sentence = "") {
  Entry e{.kind = "receipt", .agent_id = "agt_ostra", .id = std::move(id), .at = at};
  e.receipt = wire::MessageReceipt{.at = at,
                                   .source = std::move(source),
                                   .state = std::move(state),
                                   .sentence = std::move(sentence),
                                   .understood = understood};
  return e;
}

// A read line has no id and no payload: its time alone moves the mark, for the whole thread.
Entry FRead(Time at) { return {.kind = "read", .agent_id = "agt_ostra", .at = at}; }

// Writes the entries through the threads' append and folds what reads back.
wire::MessageThread FoldWrittenThread(const std::vector<Entry>& entries, Time now) {
  TempDir dir;
  Threads t = NewThreads(dir.path());
  for (const Entry& e : entries) EXPECT_TRUE(t.Append(e));
  Result<ThreadRead> read = t.Read("agt_ostra@");
  EXPECT_TRUE(read);
  // This unread is the number of bytes in an incomplete last line, as the torn-line test shows,
  // and not the count of unread messages in the folded thread.
  EXPECT_EQ(read->unread, 0);
  return Fold(read->entries, now, kUnansweredAfter);
}

// The comparison with these texts is exact, dashes included, so a change of wording in State has
// to be made here too.
constexpr std::string_view kFoldNoReceiptYet =
    "written to the session's socket; nothing has come back yet, which is what an accepted "
    "message and a lost one both look like";
constexpr std::string_view kFoldTranscriptBecause =
    "the question is in the addressee's own transcript, so the model was given it — stronger "
    "than a receipt, which only says the gate opened";

TEST(Fold, LinesToMessages) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    Time now;
    // Each check is a function of its own, so a failed ASSERT inside it leaves that check alone
    // and the remaining cases still run.
    std::function<void(const wire::MessageThread&)> check;
  };
  const Case cases[] = {
      {"two asks with one id make one message from the first",
       {FAsk("m1", FAt(0), "first"), FAsk("m1", FAt(1), "second")},
       FAt(60),
       [](const wire::MessageThread& t) {
         // The size is asserted before the first element is used, since indexing an empty vector
         // is undefined. The second ask differs in text and time, which shows that nothing of it
         // was merged in.
         ASSERT_EQ(t.messages.size(), 1u);
         EXPECT_EQ(t.messages[0].text, "first");
         EXPECT_EQ(t.messages[0].at, FAt(0));
         EXPECT_EQ(t.messages[0].to.session, "ses_1");
         EXPECT_EQ(t.messages[0].state, "asked");
         EXPECT_EQ(t.messages[0].state_because, kFoldNoReceiptYet);
         EXPECT_EQ(t.messages[0].evidence, "");
       }},
      {"an answer before its ask is ignored, the same after it counts",
       {FAnswer("m1", FAt(90), "declared", "yes"), FReceipt("m1", FAt(5), "runtime", "delivered"),
        FAsk("m1", FAt(0)), FAnswer("m1", FAt(90), "declared", "yes")},
       FAt(120),
       [](const wire::MessageThread& t) {
         // The first two entries find no m1 in the index and are dropped for good; they are not
         // kept back until the ask comes. Had the early answer or receipt been held, the message
         // would show a receipt below.
         ASSERT_EQ(t.messages.size(), 1u);
         const wire::Message& m = t.messages[0];
         ASSERT_TRUE(m.answer);
         EXPECT_EQ(m.answer->text, "yes");
         EXPECT_TRUE(m.follow_ups.empty());
         EXPECT_TRUE(m.receipts.empty());
         EXPECT_EQ(m.state, "answered");
         EXPECT_EQ(m.evidence, "declared");
         // 90 s divided by a minute gives 1, hence 1m.
         EXPECT_EQ(m.state_because, "ostra answered 1m after it");
         EXPECT_EQ(t.last_activity_at, FAt(90));
       }},
      {"a transcript answer alone",
       {FAsk("m1", FAt(0)), FAnswer("m1", FAt(120), "transcript", "")},
       FAt(130),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // The state here is still "answered"; the evidence and the sentence are what set a
         // transcript answer apart from a declared one.
         EXPECT_EQ(m.evidence, "transcript");
         EXPECT_EQ(m.state_because,
                   "ostra went on talking 2m after it, in its own transcript — Kesh did not read "
                   "that as the answer, because only ostra can say which part of it was");
       }},
      {"a declared answer replaces a transcript one; a transcript one after it is ignored",
       {FAsk("m1", FAt(0)), FAnswer("m1", FAt(60), "transcript", ""),
        FAnswer("m1", FAt(120), "declared", "done"), FAnswer("m1", FAt(180), "transcript", "")},
       FAt(200),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // The answer at 60 s fills the slot, the declared one at 120 s replaces it, and the one
         // at 180 s is dropped because its evidence is not declared. The replaced answer is not
         // kept as a follow-up.
         ASSERT_TRUE(m.answer);
         EXPECT_EQ(m.answer->evidence, "declared");
         EXPECT_EQ(m.answer->text, "done");
         EXPECT_TRUE(m.follow_ups.empty());
       }},
      {"two declared answers make an answer and a follow-up, each held once",
       {FAsk("m1", FAt(0)), FAnswer("m1", FAt(60), "declared", "a"),
        FAnswer("m1", FAt(120), "declared", "b"), FAnswer("m1", FAt(120), "declared", "b"),
        FAnswer("m1", FAt(60), "declared", "a"), FAnswer("m1", FAt(60), "declared", "c")},
       FAt(200),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         EXPECT_EQ(m.answer->text, "a");
         // "a" at 60 s is the answer and "b" at 120 s the first follow-up. The repeated "b"
         // matches that follow-up and the repeated "a" matches the answer, so both are dropped.
         // "c" has the time of "a" but another text and is kept, which makes two.
         ASSERT_EQ(m.follow_ups.size(), 2u);
         EXPECT_EQ(m.follow_ups[0].text, "b");
         EXPECT_EQ(m.follow_ups[1].text, "c");
         EXPECT_EQ(t.last_activity_at, FAt(60)) << "the answer's time, not a follow-up's";
       }},
      {"receipts with one source, state and time are held once",
       {FAsk("m1", FAt(0)), FReceipt("m1", FAt(1), "runtime", "held"),
        FReceipt("m1", FAt(1), "runtime", "held"), FReceipt("m1", FAt(2), "runtime", "held"),
        FReceipt("m1", FAt(2), "transcript", "held")},
       FAt(60),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // Of four receipts the second repeats the first and is dropped. The third differs in time
         // and the fourth in source, and either difference is enough to be kept.
         EXPECT_EQ(m.receipts.size(), 3u);
         EXPECT_EQ(m.state, "asked");
         EXPECT_EQ(m.state_because,
                   "held — that is the recipient's consent model working, not a failure: the "
                   "message is in their inbox, visible to them and to nobody else");
       }},
      {"a runtime delivered receipt, then a transcript one",
       {FAsk("m1", FAt(0)), FReceipt("m1", FAt(1), "runtime", "delivered"),
        FReceipt("m1", FAt(30), "transcript", "delivered")},
       FAt(60),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // The first receipt sets the evidence to "receipt"; the loop goes on and the transcript
         // one overwrites it.
         EXPECT_EQ(m.state, "delivered");
         EXPECT_EQ(m.evidence, "transcript");
         EXPECT_EQ(m.state_because, kFoldTranscriptBecause);
       }},
      {"a transcript receipt is not weakened by a later runtime one",
       {FAsk("m1", FAt(0)), FReceipt("m1", FAt(30), "transcript", "delivered"),
        FReceipt("m1", FAt(40), "runtime", "delivered", true, "the gate opened")},
       FAt(60),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // The loop stops at the transcript receipt, so the sentence "the gate opened" from the
         // later one is not reached.
         EXPECT_EQ(m.evidence, "transcript");
         EXPECT_EQ(m.state_because, kFoldTranscriptBecause);
       }},
      {"a runtime receipt's own sentence, or the plain one",
       {FAsk("m1", FAt(0)), FReceipt("m1", FAt(1), "runtime", "delivered", true, "in the inbox"),
        FAsk("m2", FAt(0)), FReceipt("m2", FAt(1), "runtime", "delivered")},
       FAt(60),
       [](const wire::MessageThread& t) {
         // Two asks in one thread, each with a receipt under its own id, also show that a receipt
         // lands on the message it names.
         EXPECT_EQ(t.messages.at(0).evidence, "receipt");
         EXPECT_EQ(t.messages.at(0).state_because, "in the inbox");
         EXPECT_EQ(t.messages.at(1).state_because, "the recipient's runtime said it was delivered");
       }},
      {"what the last receipt said while the span runs",
       {FAsk("m1", FAt(0)), FReceipt("m1", FAt(1), "runtime", "dropped", true, "the queue was full"),
        FAsk("m2", FAt(0)), FReceipt("m2", FAt(1), "runtime", "expired"),
        FAsk("m3", FAt(0)), FReceipt("m3", FAt(1), "runtime", "teleported", false)},
       FAt(60),
       [](const wire::MessageThread& t) {
         ASSERT_EQ(t.messages.size(), 3u);
         // One message for each wording of a receipt that is neither delivered nor held: with a
         // sentence, without one, and in a state that was not understood.
         EXPECT_EQ(t.messages[0].state_because,
                   "the recipient's runtime said dropped — the queue was full");
         EXPECT_EQ(t.messages[1].state_because, "the recipient's runtime said expired");
         EXPECT_EQ(t.messages[2].state_because,
                   "the recipient's runtime answered in a vocabulary Kesh does not know "
                   "(teleported) — the channel is alive and its protocol has moved");
         for (const auto& m : t.messages) EXPECT_EQ(m.state, "asked");
       }},
      {"14 minutes without a receipt is still asked",
       {FAsk("m1", FAt(0))},
       FAt(14 * 60),
       [](const wire::MessageThread& t) {
         // 840 s is below the span of 900 s.
         EXPECT_EQ(t.messages.at(0).state, "asked");
         EXPECT_EQ(t.unanswered, 0);
         EXPECT_FALSE(t.oldest_unanswered_at);
       }},
      {"exactly 15 minutes is unanswered",
       {FAsk("m1", FAt(0))},
       FAt(15 * 60),
       [](const wire::MessageThread& t) {
         const wire::Message& m = t.messages.at(0);
         // 900 s is not less than the span, so the boundary itself belongs to unanswered.
         EXPECT_EQ(m.state, "unanswered");
         EXPECT_EQ(m.evidence, "");
         EXPECT_EQ(m.state_because,
                   "asked 15m ago; nothing came back at all — not a receipt, not an answer. The "
                   "runtime answers only when something HAPPENS to a message, so silence is also "
                   "what a delivered one looks like");
         EXPECT_EQ(t.unanswered, 1);
         EXPECT_EQ(t.oldest_unanswered_at, FAt(0));
       }},
      {"unanswered after a receipt, delivered or not",
       {FAsk("m1", FAt(600)), FReceipt("m1", FAt(601), "runtime", "delivered"),
        FAsk("m2", FAt(0)), FReceipt("m2", FAt(1), "runtime", "dropped"),
        FAsk("m3", FAt(1800))},
       FAt(3 * 3600),
       [](const wire::MessageThread& t) {
         ASSERT_EQ(t.messages.size(), 3u);
         // m1 was asked at 600 s and now is 10800 s, so its age is 10200 s, or 2 h 50 m, and reads
         // 2h. Its evidence survives the change from delivered to unanswered.
         EXPECT_EQ(t.messages[0].evidence, "receipt");
         EXPECT_EQ(t.messages[0].state_because,
                   "it reached the session 2h ago and nothing has been said back");
         // A dropped receipt is no proof of arrival, so the evidence stays empty and the sentence
         // quotes the receipt's state instead.
         EXPECT_EQ(t.messages[1].evidence, "");
         EXPECT_EQ(t.messages[1].state_because,
                   "asked 3h ago; the recipient's runtime said dropped and there has been no "
                   "answer");
         EXPECT_EQ(t.unanswered, 3);
         EXPECT_EQ(t.oldest_unanswered_at, FAt(0)) << "the earliest, not the first listed";
         // The latest ask, that of m3, is the last activity.
         EXPECT_EQ(t.last_activity_at, FAt(1800));
       }},
      {"an answer is unread until a read line at or after its time",
       {FAsk("m1", FAt(0)), FAnswer("m1", FAt(60), "declared", "a"), FRead(FAt(59)),
        FAsk("m2", FAt(0)), FAnswer("m2", FAt(30), "declared", "b"), FAsk("m3", FAt(0))},
       FAt(100),
       [](const wire::MessageThread& t) {
         ASSERT_EQ(t.messages.size(), 3u);
         // The mark is 59 s. The answer at 60 s is past it and stays unread, while the one at 30 s
         // is read although its line comes after the read line: times are compared, not positions
         // in the file.
         EXPECT_FALSE(t.messages[0].read);
         EXPECT_TRUE(t.messages[1].read);
         EXPECT_FALSE(t.messages[2].read) << "no answer, nothing to read";
         EXPECT_EQ(t.unread, 1) << "a message without an answer is not counted";
       }},
      {"a read line at the answer's very time",
       {FAsk("m1", FAt(0)), FAnswer("m1", FAt(60), "declared", "a"), FRead(FAt(10)), FRead(FAt(60)),
        FRead(FAt(20))},
       FAt(100),
       [](const wire::MessageThread& t) {
         // The marks come as 10, 60 and 20 s, and the maximum, 60, equals the answer's time, which
         // counts as read.
         EXPECT_TRUE(t.messages.at(0).read) << "the latest read line is the mark";
         EXPECT_EQ(t.unread, 0);
       }},
      {"read lines alone fold to no messages",
       {FRead(FAt(1)), FRead(FAt(2))},
       FAt(100),
       [](const wire::MessageThread& t) {
         EXPECT_TRUE(t.messages.empty());
         EXPECT_EQ(t.unread, 0);
         EXPECT_EQ(t.unanswered, 0);
         // Only messages move the last activity, so read lines leave it at zero.
         EXPECT_TRUE(IsZero(t.last_activity_at));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(FoldWrittenThread(c.entries, c.now));
  }
}

// The pairs sit on both sides of each change of unit: 59 and 60 s, 3599 s and one hour, one second
// under 48 hours and 48 hours. The last one shows that hours beyond whole days are dropped.
TEST(Fold, HumanGap) {
  struct Case {
    Duration gap;
    std::string_view want;
  } cases[] = {
      {-5 * kSecond, "less than a minute"}, {59 * kSecond, "less than a minute"},
      {60 * kSecond, "1m"},                 {3599 * kSecond, "59m"},
      {kHour, "1h"},                        {48 * kHour - kSecond, "47h"},
      {48 * kHour, "2d"},                   {30 * 24 * kHour + kHour, "30d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HumanGap(c.gap), c.want);
  }
}

TEST(Fold, SameStateHoldsExactlyWhileTheWordsStay) {
  // Around every instant at which the words can turn: the span running out
  // and each step of the gap's minutes, hours and days.
  const Duration ages[] = {-kSecond, Duration{0}, kUnansweredAfter - kNanosecond,
                           kUnansweredAfter, 16 * kMinute - kNanosecond, 16 * kMinute,
                           kHour - kNanosecond, kHour, 2 * kHour, 48 * kHour - kNanosecond,
                           48 * kHour, 72 * kHour - kNanosecond, 72 * kHour};
  const std::vector<Entry> asked = {FAsk("m1", FAt(0))};
  // The four lists take State through different branches: no receipt, delivered, held, and an
  // answer, where the age must make no difference at all.
  const std::vector<Entry> delivered = {FAsk("m1", FAt(0)),
                                        FReceipt("m1", FAt(1), "runtime", "delivered")};
  const std::vector<Entry> held = {FAsk("m1", FAt(0)), FReceipt("m1", FAt(1), "runtime", "held")};
  const std::vector<Entry> answered = {FAsk("m1", FAt(0)),
                                       FAnswer("m1", FAt(90), "declared", "yes")};
  for (const auto* entries : {&asked, &delivered, &held, &answered}) {
    // FoldEntries leaves the state fields unset, so the two copies below can differ only in what
    // State writes into them.
    const wire::Message m = FoldEntries(*entries).messages.at(0);
    for (Duration a : ages) {
      for (Duration b : ages) {
        SCOPED_TRACE(fmt::format("{} entries, ages {} and {}", entries->size(), a.count(), b.count()));
        wire::Message at_a = m, at_b = m;
        State(at_a, FAt(0) + a, kUnansweredAfter);
        State(at_b, FAt(0) + b, kUnansweredAfter);
        // The equality is checked in both directions: claiming sameness where the words differ
        // fails, and so does claiming a difference where they agree.
        EXPECT_EQ(SameState(m, FAt(0) + a, FAt(0) + b, kUnansweredAfter), at_a == at_b)
            << at_a.state_because << " | " << at_b.state_because;
      }
    }
  }
}

TEST(Fold, TornLastLineFoldsTheWholeLines) {
  TempDir dir;
  Threads t = NewThreads(dir.path());
  ASSERT_TRUE(t.Append(FAsk("m1", FAt(0))));
  ASSERT_TRUE(t.Append(FAnswer("m1", FAt(60), "declared", "yes")));
  // The text breaks off inside the time and has no newline. It goes in through AppendLocked
  // because Append takes an Entry and could not write half of one.
  const std::string torn = R"({"kind":"answer","agent_id":"agt_ostra","id":"m1","at":"2026-01-)";
  ASSERT_TRUE(AppendLocked(t.KeyPath("agt_ostra@"), torn));
  Result<ThreadRead> read = t.Read("agt_ostra@");
  ASSERT_TRUE(read);
  // The whole cut-off piece is reported as unread, byte for byte, and yields no entry.
  EXPECT_EQ(read->unread, static_cast<int64_t>(torn.size()));
  wire::MessageThread folded = Fold(read->entries, FAt(100), kUnansweredAfter);
  ASSERT_EQ(folded.messages.size(), 1u);
  // The torn line was a second answer to m1; the state and text come from the complete one.
  EXPECT_EQ(folded.messages[0].state, "answered");
  EXPECT_EQ(folded.messages[0].answer->text, "yes");
}

}  // namespace
}  // namespace kesh::messaging
