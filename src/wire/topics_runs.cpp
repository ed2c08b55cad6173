/*
 * Gives the runs and messages records their JSON form and computes the tally of a run list. Each
 * record has a table pairing its fields with keys, and a nested record goes through its own table,
 * from Messages down to the refs, receipts and answers of one message. The order of a table is the
 * order of the keys in the output. Runs::Tally belongs after the last change to the run list,
 * because it stores its result and later edits to the list don't reach it.
 */
#include "wire/topics_runs.h"

namespace kesh::wire {

// tree has no entry here, which is what keeps it out of the JSON. An empty run list is still
// written, as null, while a total, rows or window of 0 drops its key.
KESH_JSON_RECORD(Runs,
    KESH_F(runs, "runs"),
    KESH_F(authority, "authority", json::kOmitEmpty),
    KESH_F(total, "total", json::kOmitEmpty),
    KESH_F(rows, "rows", json::kOmitEmpty),
    KESH_F(window, "window", json::kOmitEmpty),
    KESH_F(rule, "rule", json::kOmitEmpty));

KESH_JSON_RECORD(MessageParty,
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(session, "session"),
    KESH_F(native_session_id, "native_session_id", json::kOmitEmpty),
    KESH_F(agent_name, "agent_name", json::kOmitEmpty),
    KESH_F(pid, "pid", json::kOmitEmpty));

// by is written through the MessageParty table, so an answer that knows just the session gives an
// object with that single key.
KESH_JSON_RECORD(MessageAnswer,
    KESH_F(at, "at", kTime),
    KESH_F(by, "by"),
    KESH_F(text, "text"),
    KESH_F(truncated, "truncated", json::kOmitEmpty),
    KESH_F(full_bytes, "full_bytes", json::kOmitEmpty),
    KESH_F(seq, "seq", json::kOmitEmpty),
    KESH_F(evidence, "evidence"));

KESH_JSON_RECORD(MessageReceipt,
    KESH_F(at, "at", kTime),
    KESH_F(source, "source"),
    KESH_F(state, "state"),
    KESH_F(sentence, "sentence", json::kOmitEmpty),
    KESH_F(drop_reason, "drop_reason", json::kOmitEmpty),
    KESH_F(understood, "understood"),
    KESH_F(raw, "raw", json::kOmitEmpty));

KESH_JSON_RECORD(MessageRef,
    KESH_F(kind, "kind"),
    KESH_F(path, "path"),
    KESH_F(origin, "origin", json::kOmitEmpty));

KESH_JSON_RECORD(Message,
    KESH_F(mission, "mission"),
    KESH_F(id, "id"),
    KESH_F(at, "at", kTime),
    KESH_F(from, "from"),
    KESH_F(mode, "mode"),
    KESH_F(text, "text"),
    KESH_F(refs, "refs", json::kOmitEmpty),
    KESH_F(to, "to"),
    KESH_F(channel, "channel"),
    KESH_F(from_mode, "from_mode", json::kOmitEmpty),
    KESH_F(state, "state"),
    KESH_F(state_because, "state_because"),
    KESH_F(evidence, "evidence", json::kOmitEmpty),
    KESH_F(receipts, "receipts", json::kOmitEmpty),
    KESH_F(answer, "answer", json::kOmitEmpty),
    KESH_F(follow_ups, "follow_ups", json::kOmitEmpty),
    KESH_F(read, "read"));

KESH_JSON_RECORD(MessagePartial,
    KESH_F(bytes, "bytes"),
    KESH_F(detail, "detail"));

// unread and unanswered are written even at 0, but omitted_messages is left out then, so a missing
// key there means 0.
KESH_JSON_RECORD(MessageThread,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(archived, "archived"),
    KESH_F(archived_because, "archived_because", json::kOmitEmpty),
    KESH_F(omitted_messages, "omitted_messages", json::kOmitEmpty),
    KESH_F(unread, "unread"),
    KESH_F(unanswered, "unanswered"),
    KESH_F(oldest_unanswered_at, "oldest_unanswered_at", kTime, json::kOmitEmpty),
    KESH_F(last_activity_at, "last_activity_at", kTime),
    KESH_F(messages, "messages"),
    KESH_F(partial, "partial", json::kOmitEmpty));

KESH_JSON_RECORD(MessageThreadError,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(because, "because"));

KESH_JSON_RECORD(MessageCounts,
    KESH_F(threads, "threads"),
    KESH_F(messages, "messages"),
    KESH_F(unread, "unread"),
    KESH_F(unanswered, "unanswered"));

KESH_JSON_RECORD(Messages,
    KESH_F(threads, "threads"),
    KESH_F(counts, "counts"),
    KESH_F(rule, "rule"),
    KESH_F(unreadable, "unreadable", json::kOmitEmpty));

void Runs::Tally() {
  // Counting starts from a fresh tally, so a second call replaces the first result instead of
  // adding to it. The loop reads runs and not All(), so runs held just in tree are not counted. An
  // empty list still sets authority.
  Authority tally;
  for (const Run& r : runs) tally.AddRun(r);
  authority = tally;
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(Runs);
KESH_WIRE_CODEC_BY_TABLE(MessageParty);
KESH_WIRE_CODEC_BY_TABLE(MessageAnswer);
KESH_WIRE_CODEC_BY_TABLE(MessageReceipt);
KESH_WIRE_CODEC_BY_TABLE(MessageRef);
KESH_WIRE_CODEC_BY_TABLE(Message);
KESH_WIRE_CODEC_BY_TABLE(MessagePartial);
KESH_WIRE_CODEC_BY_TABLE(MessageThread);
KESH_WIRE_CODEC_BY_TABLE(MessageThreadError);
KESH_WIRE_CODEC_BY_TABLE(MessageCounts);
KESH_WIRE_CODEC_BY_TABLE(Messages);
