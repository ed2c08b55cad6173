#pragma once
// The table of PlanRow, for the records that carry a plan row's keys inline
// (the team page's plan rows) and so need its members where they are
// written. Included by wire sources only.

#include "base/json_record.h"
#include "wire/plans/plan_rows.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(PlanRow,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(state, "state"),
    KESH_F(state_line, "state_line"),
    KESH_F(repository, "repository"),
    KESH_F(started_at, "started_at", kTime, json::kOmitEmpty),
    KESH_F(amended_at, "amended_at", kTime, json::kOmitEmpty),
    KESH_F(stopped_at, "stopped_at", kTime, json::kOmitEmpty),
    KESH_F(ended_at, "ended_at", kTime, json::kOmitEmpty),
    KESH_F(stopped_by, "stopped_by", json::kOmitEmpty),
    KESH_F(stop_words, "stop_words", json::kOmitEmpty),
    KESH_F(never_started, "never_started", json::kOmitEmpty),
    KESH_F(replaced_by, "replaced_by", json::kOmitEmpty),
    KESH_F(replaces, "replaces", json::kOmitEmpty),
    KESH_F(derived, "derived"),
    KESH_F(total, "total"),
    KESH_F(counts, "counts", json::kOmitEmpty),
    KESH_F(progress, "progress", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty),
    KESH_F(lead, "lead", json::kOmitEmpty),
    KESH_F(idle, "idle", json::kOmitEmpty),
    KESH_F(mirel_waiting, "mirel_waiting", json::kOmitEmpty),
    KESH_F(owed_merge, "owed_merge", json::kOmitEmpty),
    KESH_F(paused_steps, "paused_steps", json::kOmitEmpty),
    KESH_F(next, "next", json::kOmitEmpty),
    KESH_F(next_command, "next_command", json::kOmitEmpty),
    KESH_F(working_line, "working_line", json::kOmitEmpty),
    KESH_F(waiting_on, "waiting_on", json::kOmitEmpty),
    KESH_F(working, "working", json::kOmitEmpty),
    KESH_F(since_looked, "since_looked", json::kOmitEmpty),
    KESH_F(coordinator, "coordinator", json::kOmitEmpty),
    KESH_F(hash, "hash"));

}  // namespace kesh::wire
