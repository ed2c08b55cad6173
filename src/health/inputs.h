#pragma once
// Everything one health build reads: the engine fills an Inputs under its
// main lock and hands it to the tracker (health/tracker.h); nothing in this
// component changes it, except the flip clock the tracker's build puts in it.
// The small records of the health topic's own sources live here too.
//
// Plain values; a record is filled by one thread and read by one build.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "codexrec/record.h"
#include "integrate/hook_entries.h"
#include "integrate/rulebook_fix.h"
#include "limits/limits.h"
#include "wire/runtimes.h"
#include "wire/topics_flowcharts.h"

namespace kesh::health {

// The soonest later instant at which something the build wrote reads
// differently with no new input; zero when nothing will.
struct FlipClock {
  Time now{};
  Time next{};
  // t counts only when it is not zero and strictly after now.
  void At(Time t);
};
// At on an absent clock does nothing.
inline void At(FlipClock* c, Time t) {
  if (c) c->At(t);
}

// Pull-request discovery's gaps.
struct PRDiscoveryStatus {
  int64_t Unresolved = 0;
  std::vector<std::string> Repositories;
  std::vector<std::string> Reasons;
  bool Disabled = false;
  Time NextFlip{};
};

// One row of the issue mirror's card: a notice when Notice is set, else a
// mirrored or refused repository with its target's poll state.
struct MirrorStatus {
  std::string Notice;
  std::string NoticePath;  // written for display
  bool ScopeAll = false;   // the notice concerns every workspace
  std::string Repository;  // a repository key
  bool On = false;
  std::string FileReason;
  std::string GateReason;
  std::string PollError;
  Time PolledAt{};
  friend bool operator==(const MirrorStatus&, const MirrorStatus&) = default;
};
// A queued GitHub write that stopped being tried.
struct ParkedRow {
  std::string Task;
  std::string Op;
  std::string Repository;
  std::string LastError;
  int64_t Tries = 0;
  Time ParkedAt{};
  friend bool operator==(const ParkedRow&, const ParkedRow&) = default;
};
// A task offered to nobody because of its issue's agent labels.
struct ParkedLabel {
  std::string Task;
  std::string Repository;  // the repository that linked its issue
  std::vector<std::string> Labels;
  friend bool operator==(const ParkedLabel&, const ParkedLabel&) = default;
};

// A model breaker that is open.
struct ModelPause {
  std::string Name;
  std::string Key;
  int64_t Failures = 0;
  Time Until{};
  std::string LastWhy;
};

// The transcript index's totals.
struct IndexStats {
  int64_t Files = 0;
  int64_t Samples = 0;
  int64_t Unparsed = 0;
  Time LastAt{};
};

// Goal summaries of one runtime.
struct GoalsStatus {
  bool On = false;
  int64_t Sessions = 0;
  Time LastRun{};
  int64_t Failed = 0;
  std::string Failure;
};

// The team overview writer.
struct OverviewStatus {
  std::string Runtime;
  int64_t Calls = 0;
  int64_t Ceiling = 0;
  std::string Why;
};

struct StripSettingsRecord {
  bool On = false;
  int64_t Cap = 0;
};

// The background drawing of icons and charts (drawing.json).
struct DrawingItem {
  std::string Agent;
  std::string Kind;  // "chart", else an icon
};
struct DrawingFailure {
  std::string Agent;
  std::string Kind;
  std::string Reason;
};
struct DrawingProgress {
  int64_t PID = 0;
  Time Started{};
  Time Updated{};
  int64_t Total = 0;
  int64_t Done = 0;
  std::optional<DrawingItem> Current;
  std::vector<DrawingFailure> Failures;
  std::optional<Time> Finished;

  // Done minus the failures, never below 0.
  int64_t Drawn() const;
  // "running", "stopped", "failed", or empty once finished cleanly.
  std::string State(bool alive) const;
};

// The trace export's status; every counter counts since the exporter started.
struct TraceStatus {
  std::string Host;
  std::string Source;
  uint64_t Sent = 0;
  uint64_t Dropped = 0;
  uint64_t Failed = 0;
  uint64_t NoSession = 0;
  uint64_t Skipped = 0;
  uint64_t LibErrors = 0;
  std::string Off;
};

// Where the health topic reads the trace export's status: set by the process
// that runs the export (kept in its engine's states), empty while none runs.
// Set and read under the engine's main mutex.
struct TraceSource {
  std::function<std::optional<TraceStatus>()> status;
};

// A failed install of the rulebook for Codex and the command that fixes it.
using RulebookFix = integrate::RulebookFix;

// The maintainer's periodic comparison of every topic with what it sent.
struct ReconcileFind {
  Time At{};
  std::vector<std::string> Topics;
};
struct ReconcileStatus {
  Duration Every{};
  std::vector<ReconcileFind> Found;
};

// One checkout folder whose repository git cannot tell.
struct UnplacedCheckout {
  std::string Path;
  std::string Cmd;
  std::string Cause;
  Time Since{};
  Time NextAttempt{};
  bool HasLastGood = false;
};

struct Inputs {
  PRDiscoveryStatus PRDiscovery;
  std::vector<MirrorStatus> IssueMirror;
  std::vector<ParkedRow> ParkedOutbox;
  std::vector<ParkedLabel> ParkedLabels;
  std::vector<std::string> PickupLines;
  std::vector<std::optional<ModelPause>> ModelPaused;
  Time Now{};
  FlipClock* clk = nullptr;  // set by the tracker's build, never by the engine
  int TreesWatched = 0;
  IndexStats Stats;
  Time StartedAt{};
  std::string ClaudeRoot;
  std::string CodexRoot;
  std::optional<Error> ClaudeRootErr;
  std::optional<Error> CodexRootErr;
  int64_t ClaudeFiles = 0;
  int64_t CodexFiles = 0;
  std::map<std::string, GoalsStatus> Goals;  // "claude", "codex"
  OverviewStatus Overview;
  Duration GoalInterval{};
  limits::RefreshResult Refresh;
  int RefreshFailures = 0;
  Duration RefreshEvery{};
  std::optional<limits::Claude> Claude;
  std::optional<Error> ClaudeErr;
  // Why no claude executable was found; empty when one was.
  std::string ClaudeAbsent;
  Duration CacheBudget{};
  std::optional<limits::Codex> Codex;
  std::optional<Error> CodexErr;
  std::optional<codexrec::Record> CodexRecord;
  std::string StripsLast;
  std::optional<StripSettingsRecord> StripSettings;
  std::optional<DrawingProgress> Drawing;
  bool DrawingAlive = false;
  std::vector<integrate::HookStatus> Hooks;
  int64_t SpoolPending = 0;
  int64_t SessionsKnown = 0;
  int64_t AgentsKnown = 0;
  int64_t AgentsDeclared = 0;
  int64_t MessagingTokens = 0;
  int64_t NoticesHeld = 0;
  Time NoticesExpireAt{};
  std::string PolicyColdWhy;
  std::string RegistryWriteErr;
  std::map<std::string, std::string> RulebookNotes;  // "claude", "codex"
  std::optional<RulebookFix> CodexFix;
  int64_t OlderCharters = 0;
  std::optional<TraceStatus> Traces;
  int64_t BlindS = 0;
  int64_t BlindPeriods = 0;
  Time LastBlindFrom{};
  Time LastBlindTo{};
  Time LastRefreshAt{};
  Time NextRefreshAt{};
  std::vector<wire::Runtime> Runtimes;
  std::vector<wire::FlowchartRow> Flowcharts;
  std::vector<UnplacedCheckout> Unplaced;
  std::optional<ReconcileStatus> Reconcile;
  std::optional<Error> MirelItemsErr;
  // workspaces.json could not be read (Load's error).
  std::optional<Error> WorkspacesReadErr;
};

}  // namespace kesh::health
