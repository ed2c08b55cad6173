// The "messages" sample: four conversations folded from thread-file lines
// the way the daemon folds them, and two threads that could not be read.

#include <utility>

#include "base/duration.h"
#include "cli/dev/contract_sample.h"
#include "messaging/fold.h"
#include "messaging/threads.h"

namespace kesh::cli {
namespace sample_messages {
namespace {

// Builds a fixed messages topic from hand-written thread entries, with every time measured back
// from one frozen instant so that repeated runs give the same values. Ask, Receipt, Answer and
// Read each make one kind of entry, and Live, Queued, Earlier and Archived string them into
// conversations in which the message id ties receipts and answers to their ask. SampleMessages
// folds each list into a thread, labels it with an agent or a mission, and sums the counts last,
// from the finished threads.
const Time kNowMsg = FromCivil(2026, 8, 26, 21, 52, 4);
Time AgoMsg(Duration d) { return kNowMsg - d; }

constexpr std::string_view kCheckout = "/Users/owner/src/kesh";
constexpr std::string_view kStateFolder = "/Users/owner/Library/Application Support/Kesh";

// The agent id and session id are the ones Row1 carries in the runs sample, so a change here alone
// would break the link between the two.
wire::MessageParty Pellam() {
  return {"agt_pellam@skeld-kesh", "ses_d1ecf774de0b", "5c0e8a2f-3b1d-4f7e-9a6c-8d2b4e0f1a3c", "pellam", 23736};
}
wire::MessageParty Tamsel() {
  return {"agt_tamsel@skeld-kesh", "ses_4a01bb92c7de", "9e4b2d7a-6c1f-4a8e-b3d5-7f0c2e9a4b61", "tamsel", 46843};
}
// The same agent name as Pellam(), but an id without the "@skeld-kesh" part. Earlier() uses it,
// and SampleMessages labels that thread "agt_pellam" to match.
wire::MessageParty PellamUnscoped() {
  return {"agt_pellam", "ses_77b0e2c19a40", "2a7d9f1c-8e3b-4c6a-a5f0-1d4b7e2c9f83", "pellam", 0};
}
// Ask() picks the queue channel by this party's agent name, so renaming it here alone would turn
// its asks into socket ones.
wire::MessageParty Lodden() {
  return {"agt_lodden@skeld-kesh", "ses_9b3c07f4a115", "019c7b2e-4f10-7a63-9d88-1c5a0b26e3f1", "lodden", 0};
}

// An ask from the owner: by the session's socket for a Claude Code party,
// by queue for a Codex one.
messaging::Entry Ask(std::string_view id, Time at, std::string_view text, wire::MessageParty to,
                     std::string_view mode = "ask") {
  messaging::Entry e;
  e.kind = "ask";
  e.id = id;
  e.at = at;
  messaging::AskEntry ask;
  ask.from = "owner";
  // The entry's kind stays "ask" even when the mode is "send", as for m3 in Live(), so the two are
  // told apart by this field.
  ask.mode = mode;
  ask.text = text;
  // This must be read before the party is moved into the ask below; after the move the name can no
  // longer be relied on.
  const bool codex = to.agent_name == "lodden";
  ask.to = std::move(to);
  ask.channel = codex ? "queue" : "socket";
  if (!codex) ask.from_mode = "prompting";
  e.ask = std::move(ask);
  return e;
}

messaging::Entry Receipt(std::string_view id, Time at, std::string_view source, std::string_view state,
                         std::string_view sentence) {
  messaging::Entry e;
  e.kind = "receipt";
  e.id = id;
  e.at = at;
  wire::MessageReceipt r;
  r.at = at;
  r.source = source;
  r.state = state;
  r.sentence = sentence;
  // Assumes a line that was understood. A caller with one that was not must clear this on the
  // returned entry, as Live() does for m5.
  r.understood = true;
  e.receipt = std::move(r);
  return e;
}

messaging::Entry Answer(std::string_view id, Time at, wire::MessageParty by, std::string_view text,
                        std::string_view evidence) {
  messaging::Entry e;
  e.kind = "answer";
  e.id = id;
  e.at = at;
  wire::MessageAnswer a;
  a.at = at;
  a.by = std::move(by);
  a.text = text;
  a.evidence = evidence;
  e.answer = std::move(a);
  return e;
}

// Carries a time but no message id, so it speaks for the thread and not for one message. In Live()
// it falls 2h50m ago: after the answer to m1, and before the answer to m2 at 35m.
messaging::Entry Read(Time at) {
  messaging::Entry e;
  e.kind = "read";
  e.at = at;
  return e;
}

constexpr std::string_view kFoundInTranscript = "Kesh found this question in the session's own transcript";

// Six messages that stop at different points: m1 is answered and read, m2 is answered from the
// transcript, m3 is a send with a delivery receipt, m4 has no receipt, m5 is quarantined and m6 is
// only held. The m6 entries stand last although they are the oldest, so list order is not time
// order.
std::vector<messaging::Entry> Live() {
  constexpr std::string_view m1 = "7f3a1c88-2d4e-4b6a-9c1f-3e5a7b9d0c12";
  constexpr std::string_view m2 = "b2c4d6e8-1a3c-4e5f-8a7b-9c0d1e2f3a4b";
  constexpr std::string_view m3 = "c3d5e7f9-2b4d-4f6a-9b8c-0d1e2f3a4b5c";
  constexpr std::string_view m4 = "d4e6f8a0-3c5e-4a7b-8c9d-1e2f3a4b5c6d";
  constexpr std::string_view m5 = "e5f7a9b1-4d6f-4b8c-9d0e-2f3a4b5c6d7e";
  constexpr std::string_view m6 = "f6a8b0c2-5e7a-4c9d-8e1f-3a4b5c6d7e8f";
  const std::string checkout(kCheckout);

  messaging::Entry first = Ask(m1, AgoMsg(3 * kHour), "did the rebase land?", Pellam());
  // Refs are added afterwards because Ask() takes none. The first eight characters of m1 are
  // "7f3a1c88", so the attachment's stored path ends in /messages/store/7f3a1c88/spec.md, while
  // its last field names the file in the checkout.
  first.ask->refs = {
      wire::MessageRef{"path", checkout + "/docs/design/mission-messaging-v1.html", ""},
      wire::MessageRef{"attachment", std::string(kStateFolder) + "/messages/store/" + std::string(m1.substr(0, 8)) + "/spec.md",
                       checkout + "/spec.md"},
  };
  messaging::Entry transcript_answer =
      Answer(m2, AgoMsg(35 * kMinute), Pellam(), "", "transcript");
  // The text is empty although full_bytes is 6104 and truncated is set, so an empty text here does
  // not mean an empty answer.
  transcript_answer.answer->seq = 4907;
  transcript_answer.answer->truncated = true;
  transcript_answer.answer->full_bytes = 6104;

  messaging::Entry quarantined = Receipt(m5, AgoMsg(59 * kSecond), "runtime", "quarantined", "");
  quarantined.receipt->understood = false;
  // The runtime's control line as it arrived, its keys in the runtime's order.
  quarantined.receipt->raw = std::string(R"({"type":"control","action":"peer_message_status","status":"quarantined","orig_msg_id":")") +
                             std::string(m5) + R"(","msgV":2})";

  // The m1 entries trace one message: held 2 seconds after the ask, delivered after 90, found in
  // the transcript after 91, answered after 5 minutes and read after 10.
  return {
      std::move(first),
      Receipt(m1, AgoMsg(2 * kHour + 59 * kMinute + 58 * kSecond), "runtime", "held",
              "The sending session's permission mode class doesn't match this session's"),
      Receipt(m1, AgoMsg(2 * kHour + 58 * kMinute + 30 * kSecond), "runtime", "delivered", "Delivered to the session"),
      Receipt(m1, AgoMsg(2 * kHour + 58 * kMinute + 29 * kSecond), "transcript", "delivered", kFoundInTranscript),
      Answer(m1, AgoMsg(2 * kHour + 55 * kMinute), Pellam(), "rebased; #1784 is green", "declared"),
      Read(AgoMsg(2 * kHour + 50 * kMinute)),
      Ask(m2, AgoMsg(40 * kMinute), "is the messages topic in the golden yet?", Pellam()),
      Receipt(m2, AgoMsg(39 * kMinute), "transcript", "delivered", kFoundInTranscript),
      std::move(transcript_answer),
      Ask(m3, AgoMsg(3 * kMinute), "stop what you are doing and look at the failing build", Pellam(), "send"),
      Receipt(m3, AgoMsg(2 * kMinute + 59 * kSecond), "runtime", "delivered", "Delivered to the session"),
      Ask(m4, AgoMsg(2 * kMinute), "what is the oldest unanswered question on this mission?", Pellam()),
      Ask(m5, AgoMsg(1 * kMinute), "does the reply socket still take receipts?", Pellam()),
      std::move(quarantined),
      Ask(m6, AgoMsg(6 * kHour), "can you take the empty-PDF root cause when you are done?", Pellam()),
      Receipt(m6, AgoMsg(5 * kHour + 59 * kMinute + 57 * kSecond), "runtime", "held",
              "Held for your approval — the sender asserted a different permission mode class"),
  };
}

// The first question is found in the rollout five minutes after it was asked but gets no answer;
// the second has no receipt yet.
std::vector<messaging::Entry> Queued() {
  constexpr std::string_view q1 = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr std::string_view q2 = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
  return {
      Ask(q1, AgoMsg(25 * kMinute), "what is the state of the login-loop triage?", Lodden()),
      Receipt(q1, AgoMsg(20 * kMinute), "transcript", "delivered", "Kesh found this question in the session's own rollout"),
      Ask(q2, AgoMsg(4 * kMinute), "queue the flaky-webhook repro next", Lodden()),
  };
}

std::vector<messaging::Entry> Earlier() {
  constexpr std::string_view id = "2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f";
  // Later entries are offsets from the ask, which keeps them in order if the age changes: answered
  // at 3 minutes, read at 5.
  const Time asked = AgoMsg(10 * 24 * kHour);
  return {
      Ask(id, asked, "which branch is the release cut from?", PellamUnscoped()),
      Answer(id, asked + 3 * kMinute, PellamUnscoped(), "main, at the tag", "declared"),
      Read(asked + 5 * kMinute),
  };
}

std::vector<messaging::Entry> Archived() {
  constexpr std::string_view id = "3d4e5f6a-7b8c-4d9e-9f0a-2b3c4d5e6f7a";
  const Time asked = AgoMsg(30 * 24 * kHour);
  return {
      Ask(id, asked, "did the report go out?", Tamsel()),
      Answer(id, asked + 4 * kMinute, Tamsel(), "sent, and announced as a report", "declared"),
      Read(asked + 10 * kMinute),
  };
}

// One now and one duration for all four threads, so their states are worked out on the same terms.
wire::MessageThread Folded(const std::vector<messaging::Entry>& entries) {
  return messaging::Fold(entries, kNowMsg, 15 * kMinute);
}

}  // namespace
}  // namespace sample_messages

Result<wire::Messages> SampleMessages() {
  using namespace sample_messages;
  wire::MessageThread live = Folded(Live());
  live.agent_id = "agt_pellam@skeld-kesh";
  live.agent = "pellam";

  // This thread gets an agent name but no agent_id, unlike the live and earlier ones.
  wire::MessageThread queued = Folded(Queued());
  queued.agent = "lodden";

  wire::MessageThread earlier = Folded(Earlier());
  earlier.agent_id = "agt_pellam";
  earlier.agent = "pellam";

  // Labelled by mission and title instead of by agent, which is what archived_because explains to
  // the reader.
  wire::MessageThread archived = Folded(Archived());
  archived.mission = "km-0000aa";
  archived.title = "August feedback triage";
  archived.archived = true;
  archived.archived_because =
      "this conversation predates agent-keyed messaging and names no agent Kesh can map it to. "
      "Missions are retired, so it is read-only — its history is complete, and nothing has been lost";
  archived.partial = wire::MessagePartial{
      214,
      "this thread file ends in bytes that are not a complete record — a process died between a write "
      "and its newline, or a line was written by something else. Every complete record above is intact"};

  wire::Messages topic;
  // The order is set by hand and must agree with the rule below: newest activity is 59 seconds, 4
  // minutes, about 10 days and about 30 days ago. A new thread has to be placed accordingly.
  topic.threads = {std::move(live), std::move(queued), std::move(earlier), std::move(archived)};
  topic.rule = "threads by newest activity; messages within a thread oldest first, because a conversation is read forwards";
  // The leading space matters, since the text is appended directly to "this agent's" or "this
  // mission's".
  constexpr std::string_view kNotRead = " thread file: permission denied — the conversation is still on disk; nothing has been lost";
  topic.unreadable = {
      wire::MessageThreadError{"agt_venna@skeld-kesh", "venna", "",
                               "Kesh could not read this agent's" + std::string(kNotRead)},
      wire::MessageThreadError{"", "", "km-9931f2", "Kesh could not read this mission's" + std::string(kNotRead)},
  };
  // Summed from topic.threads because the local threads have been moved from by now. The two
  // unreadable threads are not in that list, so counts.threads gains 4, not 6.
  for (const wire::MessageThread& t : topic.threads) {
    ++topic.counts.threads;
    topic.counts.messages += static_cast<int64_t>(t.messages.size());
    topic.counts.unread += t.unread;
    topic.counts.unanswered += t.unanswered;
  }
  return topic;
}

}  // namespace kesh::cli
