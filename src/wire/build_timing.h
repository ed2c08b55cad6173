#pragma once
// Where a full build of the snapshot spent its time, in 29 stages, and the
// two text forms of the record: a log line of `key=microseconds` pairs that
// parses back, and an aligned table in milliseconds. A plain value; one
// builder fills it, then it is shared read-only.
//
//   BuildTiming t;
//   t.Add(BuildStage::kJournal, elapsed);
//   ...
//   t.Finish();
//   Log(t.Line(build_id));   // "build id=7 total_us=... marks=3"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace kesh::wire {

enum class BuildStage : int {
  kTotal = 0,
  kPreLock = 1,
  kJournal = 2,
  kGitDirs = 3,
  kForge = 4,
  kRules = 5,
  kUpkeep = 6,
  kScratchpadPass = 7,
  kLockWait = 8,
  kLockHeld = 9,
  kRuntimes = 10,
  kSpend = 11,
  kOutputs = 12,
  kMessages = 13,
  kAgentsSessions = 14,
  kAgentSpend = 15,
  kWatch = 16,
  kHealth = 17,
  kDefinitions = 18,
  kFlowchartsWorkRuns = 19,
  kOnboard = 20,
  kTeam = 21,
  kScopes = 22,
  kWorkspaces = 23,
  kArrival = 24,
  kWhere = 25,
  // The build's tail after the lock; its key and label keep the name of
  // the stage that once ran there ("t_scratchpad_us").
  kTail = 26,
  kInputs = 27,
  kStoreRead = 28,
};
inline constexpr int kBuildStages = 29;

struct BuildStageInfo {
  std::string_view key;    // the log line's name, "journal_us"
  std::string_view label;  // the table's label; indented ones begin with two blanks
};
// The stage table, by stage number.
const std::array<BuildStageInfo, kBuildStages>& BuildStages();
// The table's row order: stages 28 and 27 sit after 7, with the other parts
// of the pre-lock stage.
const std::array<BuildStage, kBuildStages>& BuildTableOrder();

// The stages the topic builders are timed in, in the order they run: the
// lock-held stages from 10 to 25.
inline constexpr std::array<BuildStage, 16> kTopicBuildStages = {
    BuildStage::kRuntimes,       BuildStage::kSpend,
    BuildStage::kOutputs,        BuildStage::kMessages,
    BuildStage::kAgentsSessions, BuildStage::kAgentSpend,
    BuildStage::kWatch,          BuildStage::kHealth,
    BuildStage::kDefinitions,    BuildStage::kFlowchartsWorkRuns,
    BuildStage::kOnboard,        BuildStage::kTeam,
    BuildStage::kScopes,         BuildStage::kWorkspaces,
    BuildStage::kArrival,        BuildStage::kWhere,
};

// A stage a full build reports to the stage trace (base/stages.h), under
// the trace's name for it.
struct BuildStageTrace {
  const char* name;
  BuildStage stage;
};
// The traced stages, in the order they are reported.
inline constexpr std::array<BuildStageTrace, 5> kBuildStageTraces = {{
    {"snapshot", BuildStage::kTotal},
    {"  inputs", BuildStage::kPreLock},
    {"  spend", BuildStage::kSpend},
    {"  agent spend", BuildStage::kAgentSpend},
    {"  sessions", BuildStage::kAgentsSessions},
}};

struct BuildTiming {
  std::array<Duration, kBuildStages> d{};
  // Journal marks the build paid for, as the engine reports it.
  int64_t marks = 0;

  void Add(BuildStage stage, Duration elapsed) { d[static_cast<int>(stage)] += elapsed; }
  Duration Get(BuildStage stage) const { return d[static_cast<int>(stage)]; }

  // Forms the totals, overwriting what was added to them: pre-lock = stages
  // 2..7 + 27 + 28; lock held = stages 10..26; total = pre-lock + lock wait +
  // lock held. Called once when the build ends.
  void Finish();

  // Appends "build id=<id> total_us=<µs> ... store_read_us=<µs> marks=<n>"
  // (no line feed). An id that is not 1 to 64 bytes of ASCII letters, digits,
  // "-", "." and "_" is written "-". Microseconds are truncated.
  void AppendLine(std::string& out, std::string_view id) const;
  std::string Line(std::string_view id) const;

  // One row per stage in table order: "%-30s %10.1f ms\n" of the label and
  // the whole microseconds over 1000.
  std::string Table() const;

  friend bool operator==(const BuildTiming&, const BuildTiming&) = default;
};

struct ParsedBuildLine {
  std::string id;
  bool found = false;
  BuildTiming timing;
};

// Reads a log line back: "build id=" at the start or after a blank or tab,
// then white-space separated fields; the first is the id, later `key=value`
// fields set stages (microseconds) and marks; anything else is ignored. Found
// only when total_us was read; otherwise an empty id and an all-zero record.
ParsedBuildLine ParseBuildLine(std::string_view line);

}  // namespace kesh::wire
