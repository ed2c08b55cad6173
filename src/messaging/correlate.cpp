/*
 * Folds threads into messages and looks for traces of the unanswered ones in the addressee's
 * transcript. Control runs from Correlate through CorrelateThread to CorrelateOne, which finds the
 * marker event, appends a receipt line unless the transcript already gave one, and hands the
 * events behind the marker to ReplyAfter. Messages share nothing but the thread files and the
 * transcript source, so an early return for one leaves the next to be tried.
 */
#include "messaging/correlate.h"

#include <string>

#include "base/strings.h"
#include "messaging/fold.h"

namespace kesh::messaging {
namespace {

constexpr std::string_view kMarker = "kesh-msg:";

// Tool calls and other kinds count as user side too. An agent that repeats the marker in its own
// talk or thoughts proves no delivery.
bool UserSide(const wire::TxEvent& e) { return e.kind != "assistant" && e.kind != "thinking"; }

std::string_view TextOf(const wire::TxEvent& e) {
  return e.text ? std::string_view(e.text->value) : std::string_view();
}

bool HasTranscriptReceipt(const wire::Message& m) {
  for (const wire::MessageReceipt& r : m.receipts)
    if (r.source == "transcript") return true;
  return false;
}

// The identity is copied so that Append files the line in the thread the message came from; with
// only a mission set, that is the legacy thread.
Entry Line(const Entry& identity, std::string_view kind, std::string_view id, Time at) {
  Entry e;
  e.kind = std::string(kind);
  e.agent_id = identity.agent_id;
  e.agent = identity.agent;
  e.mission = identity.mission;
  e.id = std::string(id);
  e.at = at;
  return e;
}

void CorrelateThread(const Threads& threads, Transcripts& tx, const Result<ThreadRead>& read,
                     const Entry& identity, Time now) {
  if (!read) return;
  wire::MessageThread t = Fold(read->entries, now, kUnansweredAfter);
  for (const wire::Message& m : t.messages) CorrelateOne(threads, tx, m, now, identity);
}

}  // namespace

ReplyFound ReplyAfter(std::span<const wire::TxEvent> events, Time newest, Time now) {
  ReplyFound out;
  std::optional<wire::MessageAnswer> first;
  int64_t total = 0;
  for (const wire::TxEvent& e : events) {
    if (e.kind == "user") {
      out.settled = true;
      break;
    }
    if (e.kind != "assistant" || TrimSpace(TextOf(e)).empty()) continue;
    if (!first) {
      first.emplace();
      first->at = e.at;
      first->seq = e.seq;
    }
    // Bytes are counted untrimmed: "Sure, " and "done." give 6 + 5 = 11.
    total += static_cast<int64_t>(TextOf(e).size());
  }
  // A zero newest means unknown; without the check it would pass for a very long quiet and settle
  // a running turn.
  if (!out.settled) out.settled = !IsZero(newest) && now - newest >= kTurnQuiet;
  if (first) {
    // The words stay out: only the agent can say which part was the answer.
    first->evidence = "transcript";
    first->truncated = true;
    first->full_bytes = total;
    out.answer = std::move(first);
  }
  return out;
}

void CorrelateOne(const Threads& threads, Transcripts& tx, const wire::Message& m, Time now,
                  const Entry& identity) {
  // These tests come before Events, so no transcript is fetched for a message that can't gain a
  // line. One exactly 24 hours old still passes.
  if (m.answer || m.to.session.empty() || now - m.at > kCorrelateHorizon) return;
  Result<TranscriptEvents> got = tx.Events(m.to.session, m.at - kCorrelateLead);
  if (!got || got->events.empty()) return;
  const std::vector<wire::TxEvent>& events = got->events;

  // The last user-side event that holds the marker: a later quote of the
  // question moves the point the reply is looked for after.
  const std::string marker = std::string(kMarker) + m.id;
  std::optional<size_t> at;
  for (size_t i = 0; i < events.size(); i++)
    if (UserSide(events[i]) && Contains(TextOf(events[i]), marker)) at = i;
  if (!at) return;

  if (!HasTranscriptReceipt(m)) {
    // Dated by the marker event, not by now, so a late pass still records when the question
    // arrived.
    Entry r = Line(identity, "receipt", m.id, events[*at].at);
    r.receipt = wire::MessageReceipt{.at = events[*at].at,
                                     .source = "transcript",
                                     .state = "delivered",
                                     .sentence = std::string(kTranscriptReceiptSentence),
                                     .understood = true};
    (void)threads.Append(std::move(r));
  }

  // The marker event is left out: being a user event as a rule, it would settle the reply at once
  // with no answer.
  ReplyFound reply =
      ReplyAfter(std::span<const wire::TxEvent>(events).subspan(*at + 1), got->newest, now);
  // The receipt stays written; a later pass comes back here for the answer.
  if (!reply.settled || !reply.answer) return;
  // Must come before the move below, which empties reply.answer of its contents.
  reply.answer->by = m.to;
  Entry a = Line(identity, "answer", m.id, reply.answer->at);
  a.answer = std::move(reply.answer);
  (void)threads.Append(std::move(a));
}

void Correlate(const Threads& threads, Transcripts* transcripts, Time now) {
  if (threads.Dir.empty() || transcripts == nullptr) return;
  for (const std::string& key : threads.Agents())
    CorrelateThread(threads, *transcripts, threads.Read(key), KeyEntry(key), now);
  for (const std::string& mission : KeysIn(threads.Dir)) {
    Entry identity;
    identity.mission = mission;
    CorrelateThread(threads, *transcripts, threads.ReadLegacy(mission), identity, now);
  }
}

}  // namespace kesh::messaging
