#pragma once
// Folding a thread file's lines into the messages the owner sees: one
// message per asked id with its receipts, its answer and follow-ups, whether
// the owner has read it, and a state word ("asked", "delivered", "answered",
// "unanswered") with the sentence that says what the evidence is. Pure: it
// reads no file, and the thread's identity and paging fields stay empty for
// the caller to fill. Safe for concurrent use.

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "messaging/threads.h"
#include "wire/topics_runs.h"

namespace kesh::messaging {

// How long a message may go without an answer before it counts as
// unanswered, for the messages topic and transcript correlation.
inline constexpr Duration kUnansweredAfter = 15 * kMinute;

// The entries in file order, folded at now with the given unanswered span:
// FoldEntries, then StateAt.
wire::MessageThread Fold(const std::vector<Entry>& entries, Time now, Duration span);

// The part of the fold the clock does not touch: the messages with their
// receipts, answers and read marks, unread and last_activity_at. The states
// and the unanswered fields are left for StateAt.
wire::MessageThread FoldEntries(const std::vector<Entry>& entries);
// Sets every message's state at now, and unanswered and
// oldest_unanswered_at from them; a thread already stated at another instant
// is stated afresh.
void StateAt(wire::MessageThread& t, Time now, Duration span);

// Sets state, state_because and evidence of one folded message.
void State(wire::Message& m, Time now, Duration span);
// State gives m the same words at a as at b, so a message stated at one
// need not be stated again for the other.
bool SameState(const wire::Message& m, Time a, Time b, Duration span);

// "less than a minute", "<m>m", "<h>h" (under 48 hours) or "<d>d", each
// rounded down.
std::string HumanGap(Duration d);

// The message's answer or a follow-up has the same instant and the same text.
bool SameAnswerSeen(const wire::Message& m, const wire::MessageAnswer& a);
// A held receipt has the same source, state and instant.
bool SameReceiptSeen(const std::vector<wire::MessageReceipt>& held,
                     const wire::MessageReceipt& r);

}  // namespace kesh::messaging
