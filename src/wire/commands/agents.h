#pragma once
// The commands about agents and their outputs: the owner looked at the
// arrival view, tracking and untracking a declared agent, reviewing outputs
// and marking a conversation read, with their replies. Plain data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "wire/records.h"
#include "wire/scalars.h"

namespace kesh::wire {

// The owner looked at the arrival view; `at` is the new mark.
struct Looked {
  std::string type = "looked";
  Time at;
  Correlated correlated;
};
KESH_JSON_RECORD(Looked,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_INLINE(correlated));

struct LookedResult {
  std::string type = "looked_result";
  bool ok = false;  // the mark moved
  Time mark;        // the mark now kept
  std::string detail;
  Correlated correlated;
};
KESH_JSON_RECORD(LookedResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(mark, "mark", kTime),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_INLINE(correlated));

// Declares an agent found in a definition, so it is tracked.
struct TrackAgent {
  std::string type = "track_agent";
  std::string name;
  std::string repo;  // the repository to declare it in
  Correlated correlated;
};
KESH_JSON_RECORD(TrackAgent,
    KESH_F(type, "type"),
    KESH_F(name, "name"),
    KESH_F(repo, "repo", json::kOmitEmpty),
    KESH_INLINE(correlated));

struct UntrackAgent {
  std::string type = "untrack_agent";
  std::string name;
  Correlated correlated;
};
KESH_JSON_RECORD(UntrackAgent,
    KESH_F(type, "type"),
    KESH_F(name, "name"),
    KESH_INLINE(correlated));

// The reply to both tracking and untracking.
struct TrackAgentResult {
  std::string type = "track_agent_result";
  bool ok = false;
  std::string name;
  std::string wrote;  // the declaration file written or changed
  bool created = false;
  std::optional<std::string> agent_id;  // null when not known
  std::string detail;
  Time at;
  Correlated correlated;
};
KESH_JSON_RECORD(TrackAgentResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(name, "name"),
    KESH_F(wrote, "wrote", json::kOmitEmpty),
    KESH_F(created, "created"),
    KESH_F(agent_id, "agent_id"),
    KESH_F(detail, "detail"),
    KESH_F(at, "at", kTime),
    KESH_INLINE(correlated));

// Marks outputs as reviewed.
struct ReviewOutput {
  std::string type = "review_output";
  std::vector<std::string> ids;  // output ids
  Correlated correlated;
};
KESH_JSON_RECORD(ReviewOutput,
    KESH_F(type, "type"),
    KESH_F(ids, "ids"),
    KESH_INLINE(correlated));

struct ReviewOutputResult {
  std::string type = "review_output_result";
  bool ok = false;
  int64_t count = 0;  // outputs marked
  std::string detail;
  Time at;
  Correlated correlated;
};
KESH_JSON_RECORD(ReviewOutputResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(count, "count"),
    KESH_F(detail, "detail", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_INLINE(correlated));

// Marks an agent's conversation read, through a time when given.
struct MarkRead {
  std::string type = "mark_read";
  std::string agent;
  std::string mission;
  std::string agent_id;
  std::optional<Time> through;
  Correlated correlated;
};
KESH_JSON_RECORD(MarkRead,
    KESH_F(type, "type"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(through, "through", kTime, json::kOmitEmpty),
    KESH_INLINE(correlated));

struct MarkReadResult {
  std::string type = "mark_read_result";
  Time at;
  bool ok = false;
  std::string agent;
  std::string mission;
  int64_t unread = 0;  // messages still unread
  std::string error;
  Correlated correlated;
};
KESH_JSON_RECORD(MarkReadResult,
    KESH_F(type, "type"),
    KESH_F(at, "at", kTime),
    KESH_F(ok, "ok"),
    KESH_F(agent, "agent"),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(unread, "unread"),
    KESH_F(error, "error", json::kOmitEmpty),
    KESH_INLINE(correlated));

}  // namespace kesh::wire
