#pragma once
// The table of the exploration row, which an exploration's detail inlines.
// Inlining needs the table where the outer record's table is; only the wire
// sources include this.

#include "wire/scalars.h"
#include "wire/plans/topics_explorations.h"

namespace kesh::wire {

KESH_JSON_RECORD(ExplorationRow,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(question, "question"),
    KESH_F(repository, "repository"),
    KESH_F(state, "state"),
    KESH_F(state_line, "state_line"),
    KESH_F(trail, "trail"),
    KESH_F(trail_short, "trail_short"),
    KESH_F(lead, "lead", json::kOmitEmpty),
    KESH_F(idle, "idle", json::kOmitEmpty),
    KESH_F(rounds, "rounds"),
    KESH_F(research, "research"),
    KESH_F(opened_at, "opened_at", kTime, json::kOmitEmpty),
    KESH_F(last_round_at, "last_round_at", kTime, json::kOmitEmpty),
    KESH_F(shelved_at, "shelved_at", kTime, json::kOmitEmpty),
    KESH_F(handed_at, "handed_at", kTime, json::kOmitEmpty),
    KESH_F(shelve_words, "shelve_words", json::kOmitEmpty),
    KESH_F(hand_words, "hand_words", json::kOmitEmpty),
    KESH_F(live, "live", json::kOmitEmpty),
    KESH_F(document, "document", json::kOmitEmpty),
    KESH_F(poster, "poster", json::kOmitEmpty),
    KESH_F(pull_request, "pull_request", json::kOmitEmpty),
    KESH_F(waiting_on, "waiting_on", json::kOmitEmpty),
    KESH_F(handed, "handed", json::kOmitEmpty),
    KESH_F(sessions, "sessions", json::kAlwaysArray),
    KESH_F(hash, "hash"));

}  // namespace kesh::wire
