/*
 * Maps the transcript records to JSON through one table per record, pairing each field with its
 * key. The order of the rows is the order in which keys are written, and a row marked kOmitEmpty
 * is skipped when its field is empty. The codec lines at the end build the wire codecs declared in
 * the header from these tables, so a new field travels only once it has a row here.
 */
#include "wire/transcript.h"

namespace kesh::wire {

// from_seq is optional in the struct, so a missing or null key stays distinct from 0; From()
// reports which it was.
KESH_JSON_RECORD(TranscriptRequest,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(from_seq, "from_seq"),
    KESH_F(limit, "limit"),
    KESH_F(ref, "ref"),
    KESH_F(offset, "offset"));

// truncated is written even when false, but the size and reference of the full text appear only
// when set.
KESH_JSON_RECORD(TxText,
    KESH_F(value, "value"),
    KESH_F(truncated, "truncated"),
    KESH_F(full_bytes, "full_bytes", json::kOmitEmpty),
    KESH_F(full_ref, "full_ref", json::kOmitEmpty));

KESH_JSON_RECORD(TxTool,
    KESH_F(name, "name"),
    KESH_F(input, "input"),
    KESH_F(truncated, "truncated"),
    KESH_F(full_bytes, "full_bytes", json::kOmitEmpty),
    KESH_F(full_ref, "full_ref", json::kOmitEmpty),
    KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty));

// runtime_pr has no row, so it stays in memory and a decoded result never carries one. A duration
// of 0 is left out and cannot be told from an unset one.
KESH_JSON_RECORD(TxResult,
    KESH_F(ok, "ok"),
    KESH_F(error_stated, "error_stated", json::kOmitEmpty),
    KESH_F(output, "output"),
    KESH_F(truncated, "truncated"),
    KESH_F(full_bytes, "full_bytes", json::kOmitEmpty),
    KESH_F(full_ref, "full_ref", json::kOmitEmpty),
    KESH_F(tool_use_id, "tool_use_id", json::kOmitEmpty),
    KESH_F(duration_ms, "duration_ms", json::kOmitEmpty));

// thread has no omit flag because its null carries meaning: the event belongs to the main thread.
// An unset time is written as null by kTime.
KESH_JSON_RECORD(TxEvent,
    KESH_F(working_directory, "working_directory", json::kOmitEmpty),
    KESH_F(seq, "seq"),
    KESH_F(at, "at", kTime),
    KESH_F(thread, "thread"),
    KESH_F(kind, "kind"),
    KESH_F(text, "text", json::kOmitEmpty),
    KESH_F(tool, "tool", json::kOmitEmpty),
    KESH_F(result, "result", json::kOmitEmpty),
    KESH_F(usage, "usage", json::kOmitEmpty),
    KESH_F(model, "model", json::kOmitEmpty),
    KESH_F(role, "role", json::kOmitEmpty),
    KESH_F(not_seen, "not_seen", json::kOmitEmpty));

KESH_JSON_RECORD(TxThread,
    KESH_F(id, "id"),
    KESH_F(brief, "brief", json::kOmitEmpty),
    KESH_F(events, "events"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(file, "file", json::kOmitEmpty));

KESH_JSON_RECORD(TxFile,
    KESH_F(path, "path"),
    KESH_F(thread, "thread", json::kOmitEmpty),
    KESH_F(bytes, "bytes"),
    KESH_F(events, "events"),
    KESH_F(readable, "readable"),
    KESH_F(reason, "reason", json::kOmitEmpty));

// events, threads and files are written even when empty, as null, so readers must accept null for
// a list. Only note and blind disappear.
KESH_JSON_RECORD(TranscriptPage,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_F(session, "session"),
    KESH_F(from_seq, "from_seq"),
    KESH_F(next_seq, "next_seq"),
    KESH_F(total, "total"),
    KESH_F(events, "events"),
    KESH_F(threads, "threads"),
    KESH_F(files, "files"),
    KESH_F(complete, "complete"),
    KESH_F(note, "note", json::kOmitEmpty),
    KESH_F(blind, "blind", json::kOmitEmpty));

KESH_JSON_RECORD(FetchResult,
    KESH_F(type, "type"),
    KESH_F(ref, "ref"),
    KESH_F(bytes, "bytes"),
    KESH_F(content, "content"),
    KESH_F(truncated, "truncated"),
    KESH_F(at, "at", kTime),
    KESH_F(offset, "offset"),
    KESH_F(total_bytes, "total_bytes"));

// state and behind_s are optional extras here, unlike in the follow status below, where a zero
// behind_s is still written.
KESH_JSON_RECORD(TranscriptEvent,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(event, "event"),
    KESH_F(at, "at", kTime),
    KESH_F(state, "state", json::kOmitEmpty),
    KESH_F(behind_s, "behind_s", json::kOmitEmpty));

KESH_JSON_RECORD(TranscriptFollowStatus,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(at, "at", kTime),
    KESH_F(state, "state"),
    KESH_F(behind_s, "behind_s"),
    KESH_F(poll_s, "poll_s"),
    KESH_F(detail, "detail"),
    KESH_F(next_seq, "next_seq"),
    KESH_F(total, "total"));

KESH_JSON_RECORD(TranscriptFollowEnded,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(reason, "reason"),
    KESH_F(detail, "detail"),
    KESH_F(at, "at", kTime),
    KESH_F(next_seq, "next_seq"),
    KESH_F(total, "total"));

}  // namespace kesh::wire

// These stand outside the namespace, as do their counterparts in the header, and match them one
// for one. TxRuntimePR and Tail are never written and have none.
KESH_WIRE_CODEC_BY_TABLE(TranscriptRequest);
KESH_WIRE_CODEC_BY_TABLE(TxText);
KESH_WIRE_CODEC_BY_TABLE(TxTool);
KESH_WIRE_CODEC_BY_TABLE(TxResult);
KESH_WIRE_CODEC_BY_TABLE(TxEvent);
KESH_WIRE_CODEC_BY_TABLE(TxThread);
KESH_WIRE_CODEC_BY_TABLE(TxFile);
KESH_WIRE_CODEC_BY_TABLE(TranscriptPage);
KESH_WIRE_CODEC_BY_TABLE(FetchResult);
KESH_WIRE_CODEC_BY_TABLE(TranscriptEvent);
KESH_WIRE_CODEC_BY_TABLE(TranscriptFollowStatus);
KESH_WIRE_CODEC_BY_TABLE(TranscriptFollowEnded);
