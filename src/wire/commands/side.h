#pragma once
// The requests that change nothing once per id: the retired mission
// assignment, the onboarding reads, the spend a headless child reports, and
// the reply of accept_loss. Plain data.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "wire/scalars.h"

namespace kesh::wire {

// Retired: answered, never carried out. Carries no request id.
struct AssignMission {
  std::string type = "assign_mission";
  std::string session;
  std::string title;
};
KESH_JSON_RECORD(AssignMission,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(title, "title"));

struct AssignMissionResult {
  std::string type = "assign_mission_result";
  bool ok = false;
  std::string session;
  std::string cart;
  std::string title;
  std::string detail;
  Time at;
};
KESH_JSON_RECORD(AssignMissionResult,
    KESH_F(type, "type"),
    KESH_F(ok, "ok"),
    KESH_F(session, "session"),
    KESH_F(cart, "cart", json::kOmitEmpty),
    KESH_F(title, "title"),
    KESH_F(detail, "detail"),
    KESH_F(at, "at", kTime));

// The repositories the owner picked, for the onboard topic's offers.
struct OnboardAssetsRequest {
  std::string type = "onboard_assets";
  std::vector<std::string> repos;
};
KESH_JSON_RECORD(OnboardAssetsRequest,
    KESH_F(type, "type"),
    KESH_F(repos, "repos"));

struct OnboardGroupingRequest {
  std::string type = "onboard_grouping";
  std::vector<std::string> repos;
};
KESH_JSON_RECORD(OnboardGroupingRequest,
    KESH_F(type, "type"),
    KESH_F(repos, "repos"));

struct UpkeepUsage {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;
  friend bool operator==(const UpkeepUsage&, const UpkeepUsage&) = default;
};
KESH_JSON_RECORD(UpkeepUsage,
    KESH_F(input_tokens, "input_tokens"),
    KESH_F(cache_creation_input_tokens, "cache_creation_input_tokens"),
    KESH_F(cache_read_input_tokens, "cache_read_input_tokens"),
    KESH_F(output_tokens, "output_tokens"));

// Sent by a process of this program that ran a headless runtime child, so
// the daemon counts the child's spend in its upkeep tally.
struct UpkeepSpent {
  std::string type = "upkeep_spent";
  std::string session;
  std::map<std::string, UpkeepUsage> spent;  // model name to usage
};
KESH_JSON_RECORD(UpkeepSpent,
    KESH_F(type, "type"),
    KESH_F(session, "session"),
    KESH_F(spent, "spent"));

struct AcceptLossResult {
  int64_t forgot = 0;  // how many items the daemon forgot
  std::string type = "accept_loss_result";
};
KESH_JSON_RECORD(AcceptLossResult,
    KESH_F(forgot, "forgot"),
    KESH_F(type, "type"));

}  // namespace kesh::wire
