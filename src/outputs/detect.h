#pragma once
// Tool-call detection: what one session's tool calls produced, read from its
// transcript's tool spine without the agent saying so — files written,
// commits, pull requests, announce calls, plans saved to `mo`, sub-agents
// started and ended, goals claimed, the latest activity, and the pull-request
// creates whose address is not known yet — with a cursor telling the caller
// where the next read may begin.
//
// DetectWith keeps nothing between calls and writes to no store; it works on
// copies of the open creates it is given. Its tables and patterns are built
// once and read-only after, so calls for different sessions may run at once.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "outputs/pending_creates.h"
#include "outputs/state/records.h"
#include "wire/transcript.h"

namespace kesh::outputs {

// One sub-agent started.
struct DetectSpawn {
  std::string Receipt;
  std::string Thread;
  std::string Type;
  std::string Step;
  std::string Brief;
  Time At;
  Time EndedAt;
  bool Background = false;
  bool Refused = false;
  bool Codex = false;
  std::string ChildPath;
  friend bool operator==(const DetectSpawn&, const DetectSpawn&) = default;
};

// A goal acted on; stored as the claims shelf's record.
using Claim = Detected2fClaim;

// What DetectWith found.
struct Detection {
  std::vector<outputs::Detected> Detected;
  std::vector<AnnounceCall> Announces;
  std::vector<PlanSave> PlanSaves;
  int64_t LastSeq = -1;
  Time LastAt;
  std::optional<std::map<std::string, int64_t>> SubagentRuns;
  std::optional<std::map<std::string, Time>> SubagentFirstAt;
  std::vector<Claim> Claims;
  std::vector<DetectSpawn> Spawns;
  std::vector<DetectSpawnEnd> SpawnEnds;
  std::vector<PendingPRCreate> PRPending;
  std::string ActivityTool;
  std::string ActivityTarget;
  Time ActivityAt;
};

// The events are the session's tool spine in transcript order; open holds
// the session's open creates (others' and empty entries are ignored).
Detection DetectWith(std::string_view session, std::string_view cwd, const std::vector<wire::TxEvent>& events,
                     const std::vector<PendingPRCreate>& open);

// The key under which an announce call is stored.
std::string AnnounceKey(const AnnounceCall& a);

// Readers of a tool input (keys matched without regard to case).
std::string FilePathOf(const json::Raw& input);
std::string CommandOf(const json::Raw& input);
std::string SubagentTypeOf(const json::Raw& input);
std::string ActivityTarget(std::string_view tool, const json::Raw& input);
std::string CartAct(std::string_view tool, const json::Raw& input);
bool CommandPosition(const std::vector<std::string>& words, size_t i);
bool SealedCodexMessage(std::string_view message);
std::optional<PlanSave> PlanSaveIn(std::string_view output);
bool OnlyPrintedAddresses(std::string_view output);

}  // namespace kesh::outputs
