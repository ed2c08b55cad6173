/*
 * Turns a thread's entries into messages with a state, in two stages. FoldEntries walks the
 * entries once, finding each message by the id of its ask, and then works out read marks and last
 * activity, which need the whole list. StateAt runs State on each message and counts the
 * unanswered ones. The clock enters in that second stage alone, so a folded thread can be stated
 * again at another instant. SameState predicts whether that would change the words, so it has to
 * follow any change to State or GapStep.
 */
#include "messaging/fold.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace kesh::messaging {
namespace {

constexpr std::string_view kDeclared = "declared";
constexpr std::string_view kTranscript = "transcript";

wire::Message FromAsk(const Entry& e) {
  const AskEntry& a = *e.ask;
  wire::Message m;
  m.mission = e.mission;
  m.id = e.id;
  m.at = e.at;
  m.from = a.from;
  m.mode = a.mode;
  m.text = a.text;
  m.refs = a.refs;
  m.to = a.to;
  m.channel = a.channel;
  m.from_mode = a.from_mode;
  return m;
}

// The first answer fills the slot whatever its evidence. After that a transcript answer is
// dropped, a declared one replaces a transcript one, and a further declared one becomes a
// follow-up unless it is already held. Transcript at 60 s, declared at 120 s, transcript at 180 s
// leaves the one at 120 s and no follow-ups.
void TakeAnswer(wire::Message& m, const wire::MessageAnswer& a) {
  if (!m.answer) {
    m.answer = a;
    return;
  }
  if (a.evidence != kDeclared) return;
  if (m.answer->evidence != kDeclared) {
    m.answer = a;  // the agent's own word outranks a reading of its transcript
  } else if (!SameAnswerSeen(m, a)) {
    m.follow_ups.push_back(a);
  }
}

// The unit and count HumanGap writes: two gaps with the same step read the
// same.
std::pair<int, int64_t> GapStep(Duration d) {
  // A negative gap, from an answer stamped before its ask, also lands here. Above this the
  // division drops the remainder: 3599 s gives {1, 59}, and 47 h 59 m is still {2, 47}.
  if (d < kMinute) return {0, 0};
  if (d < kHour) return {1, d / kMinute};
  if (d < 48 * kHour) return {2, d / kHour};
  return {3, d / (24 * kHour)};
}

}  // namespace

std::string HumanGap(Duration d) {
  const auto [unit, n] = GapStep(d);
  switch (unit) {
    case 0: return "less than a minute";
    case 1: return fmt::format("{}m", n);
    case 2: return fmt::format("{}h", n);
    default: return fmt::format("{}d", n);
  }
}

bool SameAnswerSeen(const wire::Message& m, const wire::MessageAnswer& a) {
  auto same = [&](const wire::MessageAnswer& b) { return b.at == a.at && b.text == a.text; };
  if (m.answer && same(*m.answer)) return true;
  return std::any_of(m.follow_ups.begin(), m.follow_ups.end(), same);
}

bool SameReceiptSeen(const std::vector<wire::MessageReceipt>& held,
                     const wire::MessageReceipt& r) {
  return std::any_of(held.begin(), held.end(), [&](const wire::MessageReceipt& h) {
    return h.source == r.source && h.state == r.state && h.at == r.at;
  });
}

void State(wire::Message& m, Time now, Duration span) {
  // The tests further down read state and evidence as this call has set them, so what an earlier
  // call left must go first.
  m.state.clear();
  m.state_because.clear();
  m.evidence.clear();
  if (m.answer) {
    const wire::MessageAnswer& a = *m.answer;
    m.state = "answered";
    m.evidence = a.evidence;
    const std::string& speaker = a.by.agent_name.empty() ? a.by.session : a.by.agent_name;
    const std::string gap = HumanGap(a.at - m.at);
    if (a.evidence == kDeclared) {
      m.state_because = fmt::format("{} answered {} after it", speaker, gap);
    } else {
      m.state_because = fmt::format(
          "{} went on talking {} after it, in its own transcript — Kesh did not read that as the "
          "answer, because only {} can say which part of it was",
          speaker, gap, speaker);
    }
    return;
  }
  // Without a transcript receipt the last delivered one in the list decides the sentence, because
  // each overwrites the one before.
  for (const wire::MessageReceipt& r : m.receipts) {
    if (r.state != "delivered") continue;
    m.state = "delivered";
    if (r.source == kTranscript) {
      m.evidence = kTranscript;
      m.state_because =
          "the question is in the addressee's own transcript, so the model was given it — "
          "stronger than a receipt, which only says the gate opened";
      break;  // nothing later can weaken what the transcript shows
    }
    m.evidence = "receipt";
    m.state_because =
        r.sentence.empty() ? "the recipient's runtime said it was delivered" : r.sentence;
  }
  const Duration age = now - m.at;
  // An age equal to the span is already past it: with 15 minutes, 14 is asked and 15 is
  // unanswered. A message stamped later than now has a negative age and counts as within the span.
  if (age < span) {
    if (m.state == "delivered") return;
    m.state = "asked";
    m.evidence.clear();
    if (m.receipts.empty()) {
      m.state_because =
          "written to the session's socket; nothing has come back yet, which is what an accepted "
          "message and a lost one both look like";
      return;
    }
    // No receipt in the list says delivered here, or the function would have returned above. The
    // last one is the last in file order, which need not be the latest in time.
    const wire::MessageReceipt& last = m.receipts.back();
    if (!last.understood) {
      m.state_because = "the recipient's runtime answered in a vocabulary Kesh does not know (" +
                        last.state + ") — the channel is alive and its protocol has moved";
    } else if (last.state == "held") {
      m.state_because =
          "held — that is the recipient's consent model working, not a failure: the message is "
          "in their inbox, visible to them and to nobody else";
    } else {
      m.state_because = "the recipient's runtime said " + last.state;
      if (!last.sentence.empty()) m.state_because += " — " + last.sentence;
    }
    return;
  }
  // This overwrites a "delivered" set by the loop, but evidence keeps its value, and that is how
  // the next test knows the message arrived.
  m.state = "unanswered";
  const std::string gap = HumanGap(age);
  if (m.evidence == "receipt" || m.evidence == kTranscript) {
    m.state_because = "it reached the session " + gap + " ago and nothing has been said back";
  } else if (!m.receipts.empty()) {
    m.state_because = "asked " + gap + " ago; the recipient's runtime said " +
                      m.receipts.back().state + " and there has been no answer";
  } else {
    m.state_because = "asked " + gap +
                      " ago; nothing came back at all — not a receipt, not an answer. The runtime "
                      "answers only when something HAPPENS to a message, so silence is also what "
                      "a delivered one looks like";
  }
}

bool SameState(const wire::Message& m, Time a, Time b, Duration span) {
  // Only an unanswered message reads the clock: whether its age is under the
  // span, and past it the gap in words.
  if (m.answer) return true;
  const Duration age_a = a - m.at, age_b = b - m.at;
  if ((age_a < span) != (age_b < span)) return false;
  // Within the span no sentence quotes the age, so 3 and 9 minutes match. Past it both unit and
  // count must agree: 61 and 119 minutes both read 1h, while 2h and 2d share a count but not a
  // unit.
  return age_a < span || GapStep(age_a) == GapStep(age_b);
}

wire::MessageThread FoldEntries(const std::vector<Entry>& entries) {
  wire::MessageThread t;
  std::vector<wire::Message>& msgs = t.messages;
  // Holds positions in msgs rather than pointers, since push_back may move the messages.
  std::unordered_map<std::string, size_t> by_id;
  Time read_mark{};
  for (const Entry& e : entries) {
    if (e.kind == "ask") {
      if (e.id.empty() || !e.ask) continue;
      // emplace refuses an id it already has, so a repeated ask changes nothing and the first one
      // stands.
      if (by_id.emplace(e.id, msgs.size()).second) msgs.push_back(FromAsk(e));
    } else if (e.kind == "read") {
      read_mark = std::max(read_mark, e.at);
    } else if (e.kind == "answer" || e.kind == "receipt") {
      auto it = by_id.find(e.id);
      if (it == by_id.end()) continue;  // before its ask, or of no ask at all
      wire::Message& m = msgs[it->second];
      if (e.kind == "answer" && e.answer) {
        TakeAnswer(m, *e.answer);
      } else if (e.kind == "receipt" && e.receipt && !SameReceiptSeen(m.receipts, *e.receipt)) {
        m.receipts.push_back(*e.receipt);
      }
    }
  }
  // A second pass, because a read line may stand before or after the answer it covers; the mark
  // and the final answer are known only now.
  for (wire::Message& m : msgs) {
    if (m.answer) {
      m.read = m.answer->at <= read_mark;
      if (!m.read) t.unread++;
    } else {
      m.read = false;
    }
    // Receipts and follow-ups do not move the last activity; the ask and the main answer do.
    t.last_activity_at = std::max(t.last_activity_at, m.at);
    if (m.answer) t.last_activity_at = std::max(t.last_activity_at, m.answer->at);
  }
  return t;
}

void StateAt(wire::MessageThread& t, Time now, Duration span) {
  t.unanswered = 0;
  t.oldest_unanswered_at.reset();
  for (wire::Message& m : t.messages) {
    State(m, now, span);
    if (m.state == "unanswered") {
      t.unanswered++;
      // Messages stand in the order of their asks in the file, not by time, so the earliest has to
      // be searched for.
      if (!t.oldest_unanswered_at || m.at < *t.oldest_unanswered_at) t.oldest_unanswered_at = m.at;
    }
  }
}

wire::MessageThread Fold(const std::vector<Entry>& entries, Time now, Duration span) {
  wire::MessageThread t = FoldEntries(entries);
  StateAt(t, now, span);
  return t;
}

}  // namespace kesh::messaging
