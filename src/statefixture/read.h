#pragma once
// The fixture reader and its marker: what a state folder holds, counted
// through the stores a daemon reads (read-only handles, nothing written),
// and the marker kesh-fixture.json that a complete fixture carries at its
// root. Safe to call from any thread; each call opens its own handles.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "statefixture/layout.h"

namespace kesh::statefixture {

inline constexpr std::string_view kMarkerFile = "kesh-fixture.json";

struct Counts {
  int64_t Repositories = 0;     // selected in repos.json
  int64_t Agents = 0;           // declared registry agents
  int64_t Sessions = 0;
  int64_t LiveSessions = 0;     // no end time
  int64_t WaitingSessions = 0;  // an open question
  int64_t Files = 0;            // transcript files indexed
  int64_t UsageRecords = 0;
  int64_t Outputs = 0;          // announced
  int64_t ReviewedOutputs = 0;
  int64_t MCPOutputs = 0;       // announced with the source "mcp"
  int64_t Tasks = 0;            // Read leaves the four work figures zero
  int64_t Attempts = 0;
  int64_t OpenQuestions = 0;
  int64_t ScratchpadItems = 0;
  int64_t OwnerStatements = 0;
  std::map<std::string, int64_t> TaskStates;
  friend bool operator==(const Counts&, const Counts&) = default;
};
KESH_JSON_RECORD(Counts,
    KESH_F(Repositories, "repositories"),
    KESH_F(Agents, "agents"),
    KESH_F(Sessions, "sessions"),
    KESH_F(LiveSessions, "live_sessions"),
    KESH_F(WaitingSessions, "waiting_sessions"),
    KESH_F(Files, "files"),
    KESH_F(UsageRecords, "usage_records"),
    KESH_F(Outputs, "outputs"),
    KESH_F(ReviewedOutputs, "reviewed_outputs"),
    KESH_F(MCPOutputs, "mcp_outputs"),
    KESH_F(Tasks, "tasks"),
    KESH_F(Attempts, "attempts"),
    KESH_F(OpenQuestions, "open_questions"),
    KESH_F(ScratchpadItems, "scratchpad_items"),
    KESH_F(OwnerStatements, "owner_statements"),
    KESH_F(TaskStates, "task_states"));

// What one generation made: the marker's content.
struct Result {
  std::string Shape;  // the shape's name
  Time Now{};         // the fixture's now, UTC, whole seconds
  statefixture::Counts Counts;
  int64_t Took = 0;   // nanoseconds
  friend bool operator==(const Result&, const Result&) = default;
};
KESH_JSON_RECORD(Result,
    KESH_F(Shape, "shape"),
    KESH_F(Now, "now", json::kTimeNano),
    KESH_F(Counts, "counts"),
    KESH_F(Took, "took_ns"));

// The counts of the stores under l.StateDir and l.Repos. On an error the
// counts gathered so far come back with it (the registry's and the
// selection's errors unchanged). A registry with no transcript tables or no
// indexed file is counted from state/index.gob instead; an unreadable
// outputs.db counts zero.
std::pair<Counts, Status> Read(const Layout& l);

// The ids of the checkouts found directly under l.Repos, in name order;
// folders that are not checkouts are skipped. Never an error.
std::vector<std::string> RepoIDs(const Layout& l);

// The sub-folder names of dir, sorted; the listing's error.
kesh::Result<std::vector<std::string>> ReadDir(const std::string& dir);

// The marker in root; nothing when it is absent, unreadable or not a
// Result's JSON (unknown keys ignored).
std::optional<statefixture::Result> ReadMarker(const std::string& root);

// The marker's bytes: the result indented by two spaces, one line feed.
kesh::Result<std::string> MarkerText(const statefixture::Result& r);

}  // namespace kesh::statefixture
