#pragma once
// The summary a machine sends its team for each team it is on, and the
// records inside it. A summary is plain data: build it on one thread, then
// share it read-only.
//
// The records carry their JSON members (base/json_record.h); the keys are the
// team service's and never change.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"

namespace kesh::team {

// Tallies over the rows a summary sends.
struct SummaryCounts {
  int64_t active = 0;   // sent root tasks in state "active"
  int64_t ready = 0;    // ... "ready"
  int64_t blocked = 0;  // ... "blocked"
  int64_t agents_live = 0;       // agent rows sent
  int64_t agents_draining = 0;   // sent agent rows whose capacity is "draining"
  int64_t waiting_on_owner = 0;  // sent root tasks that wait on the owner
  friend bool operator==(const SummaryCounts&, const SummaryCounts&) = default;
};
KESH_JSON_RECORD(SummaryCounts,
                 KESH_F(active, "active"),
                 KESH_F(ready, "ready"),
                 KESH_F(blocked, "blocked"),
                 KESH_F(agents_live, "agents_live"),
                 KESH_F(agents_draining, "agents_draining"),
                 KESH_F(waiting_on_owner, "waiting_on_owner"));

// Who made an overview.
inline constexpr std::string_view kTierWritten = "written";    // a local runtime wrote it
inline constexpr std::string_view kTierComposed = "composed";  // ComposeOverview made it

// The short overview of a board a summary may carry.
struct SummaryOverview {
  std::string text;
  std::string tier;    // kTierWritten or kTierComposed
  int64_t inputs = 0;  // how many summaries its facts came from
  Time at;             // when it was made; the zero time when unknown
  friend bool operator==(const SummaryOverview&, const SummaryOverview&) = default;
};
KESH_JSON_RECORD(SummaryOverview,
                 KESH_F(text, "text"),
                 KESH_F(tier, "tier"),
                 KESH_F(inputs, "inputs"),
                 KESH_F(at, "at", json::kTimeNano));

}  // namespace kesh::team
