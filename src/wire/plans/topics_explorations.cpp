/*
 * Turns the explorations topic and its nested records into JSON and back. A KESH_JSON_RECORD table
 * pairs members with their keys, and the order of its lines is the order of the keys written; the
 * codec lines after the namespace put the tables to use. The topic record alone has a hand-written
 * Encode, which chooses between the note by itself and the whole table, while its reading stays
 * with the table.
 */
#include "wire/plans/topics_explorations.h"

#include "wire/internal/exploration_row_table.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(ExplorationDocument,
    KESH_F(ref, "ref"),
    KESH_F(round, "round"),
    KESH_F(version, "version"),
    KESH_F(merged, "merged"),
    KESH_F(merged_at, "merged_at", kTime, json::kOmitEmpty),
    KESH_F(line, "line"));

KESH_JSON_RECORD(ExplorationHanded,
    KESH_F(ref, "ref"),
    KESH_F(plan, "plan", json::kOmitEmpty),
    KESH_F(plan_title, "plan_title", json::kOmitEmpty),
    KESH_F(plan_state, "plan_state", json::kOmitEmpty),
    KESH_F(line, "line"));

// Zero counts are dropped: {1, 0, 0, 0} is written as {"open":1}, so a missing key means 0.
KESH_JSON_RECORD(ExplorationHeaderCounts,
    KESH_F(open, "open", json::kOmitEmpty),
    KESH_F(handed, "handed", json::kOmitEmpty),
    KESH_F(planned, "planned", json::kOmitEmpty),
    KESH_F(shelved, "shelved", json::kOmitEmpty));

KESH_JSON_RECORD(ExplorationHeader,
    KESH_F(scope, "scope"),
    KESH_F(lead, "lead"),
    KESH_F(counts, "counts"),
    KESH_F(line, "line"));

KESH_JSON_RECORD(ExplorationLive,
    KESH_F(session, "session"),
    KESH_F(round, "round"),
    KESH_F(since, "since", kTime));

KESH_JSON_RECORD(ExplorationPR,
    KESH_F(url, "url"));

KESH_JSON_RECORD(ExplorationSession,
    KESH_F(session, "session"),
    KESH_F(round, "round"));

KESH_JSON_RECORD(ExplorationWaiting,
    KESH_F(step, "step"),
    KESH_F(round, "round"),
    KESH_F(since, "since", kTime),
    KESH_F(asked_by, "asked_by"),
    KESH_F(question, "question", json::kOmitEmpty));

KESH_JSON_RECORD(UntiedSession,
    KESH_F(session, "session"),
    KESH_F(repository, "repository"),
    KESH_F(started_at, "started_at", kTime));

KESH_JSON_RECORD(Explorations,
    KESH_F(note, "note"),
    KESH_F(explorations, "explorations", json::kAlwaysArray),
    KESH_F(headers, "headers", json::kAlwaysArray),
    KESH_F(untied_sessions, "untied_sessions", json::kOmitEmpty));

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(ExplorationDocument);
KESH_WIRE_CODEC_BY_TABLE(ExplorationHanded);
KESH_WIRE_CODEC_BY_TABLE(ExplorationHeaderCounts);
KESH_WIRE_CODEC_BY_TABLE(ExplorationHeader);
KESH_WIRE_CODEC_BY_TABLE(ExplorationLive);
KESH_WIRE_CODEC_BY_TABLE(ExplorationPR);
KESH_WIRE_CODEC_BY_TABLE(ExplorationSession);
KESH_WIRE_CODEC_BY_TABLE(ExplorationWaiting);
KESH_WIRE_CODEC_BY_TABLE(ExplorationRow);
KESH_WIRE_CODEC_BY_TABLE(UntiedSession);

// The note stands in for a missing list: written alone, even with headers.
void kesh::json::Codec<::kesh::wire::Explorations>::Encode(
    Writer& w, const ::kesh::wire::Explorations& v) {
  // Both tests matter. An empty list beside a note is a real answer and keeps its keys, and a
  // record with neither list nor note falls through to {"note":"","explorations":[],"headers":[]}.
  if (!v.explorations && !v.note.empty()) {
    ::kesh::wire::internal::EncodeNoteAlone(w, v.note);
    // Without this return a second object would follow the first in the same writer.
    return;
  }
  internal::EncodeRecord(w, v);
}
KESH_WIRE_CODEC_READ_BY_TABLE(Explorations);
