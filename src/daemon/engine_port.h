#pragma once
// The engine as the daemon itself drives it: the maintainer, the journal
// tail, hook intake, topic marks, full builds, the scan turn and the socket
// verbs' operations. Timed passes are not here: features declare them (see
// passes/pass.h). The daemon holds an EnginePort, never the engine's own
// header, so the wiring is tested with fakes. Every operation has a default
// that has nothing to give (no snapshot, nothing applied); an adapter over
// the real engine overrides what the engine offers.
//
// Thread safety: implementations must be safe for concurrent use; the
// daemon calls the scan turn from its loop, callbacks from the server's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "daemon/progress.h"
#include "engine/maintain/maintain_config.h"
#include "wire/commands/side.h"
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/result.h"
#include "wire/commands/workspace.h"
#include "wire/snapshot.h"
#include "server/detail_records.h"
#include "wire/transcript.h"

namespace kesh::server {
class ReceiptKeeper;
class OperationReader;
}
namespace kesh::journal {
struct Pending;
}

namespace kesh::daemon {

// The maintainer's publication and settings are the engine's own.
using MaintainPublish = engine::MaintainPublish;
using MaintainSettings = engine::MaintainConfig;

// The engine's one publisher of topics.
class MaintainerPort {
 public:
  virtual ~MaintainerPort() = default;
  // Wakes the loop without blocking.
  virtual void Kick() = 0;
  // Asks for a full build unless one is in flight, and wakes the loop.
  virtual void RequestFull() = 0;
  // Stops the loop and waits for it to end; a second call only waits.
  virtual void Stop() = 0;
  // Returns once every store write committed before the call is published,
  // building at once when it must; false when that took longer than bound
  // (engine::Maintainer::CatchUp). A port with no builds has nothing to
  // catch up.
  virtual bool CatchUp(Duration) { return true; }
};

class EnginePort {
 public:
  virtual ~EnginePort() = default;

  // ---- Publishing ----
  // The one maintainer (later calls give the same one); null when the
  // engine has none to give.
  virtual std::shared_ptr<MaintainerPort> StartMaintainer(MaintainSettings) { return nullptr; }
  virtual void StartJournalTail(Duration) {}
  virtual void StopJournalTail() {}
  // Ends and waits for the work the features started on threads of their
  // own; none starts after.
  virtual void StopFeatures() {}
  // One full build; empty when the engine builds nothing yet.
  virtual wire::Snapshot Snapshot(Time) { return {}; }
  // Drains the hook spool; the number of events applied.
  virtual int ApplyHooks(Time) { return 0; }
  virtual void MarkInteractive(const std::vector<std::string>&) {}
  virtual void MarkTopics(const std::vector<std::string>&) {}
  // Called with the events applied and whether a session's question state
  // changed.
  virtual void SetOnApplied(std::function<void(int applied, bool questions)>) {}
  // Called by every MarkInteractive.
  virtual void SetOnInteractive(std::function<void()>) {}
  // The team pass waits on it before it gathers; false skips that turn.
  virtual void SetAwaitFirstBuild(std::function<bool()>) {}
  virtual void HeartbeatOnTheWayOut(Time) {}

  // ---- The scan turn ----
  // Transcripts into the registry; the number of usage records added.
  virtual int64_t Scan() { return 0; }
  virtual int64_t ScanAt(Time) { return 0; }
  // The usage records the index keeps (within the retention), the figure
  // kesh health shows.
  virtual int64_t UsageRecordsKept() const { return 0; }
  virtual bool ScanMoved() const { return false; }
  // Removes the transcripts of the daemon's own child runs (hourly).
  virtual void SweepChildTranscripts(Time) {}
  // What the features run on each scan tick, after the scan.
  virtual void ScanTick(Time) {}
  // What the features run before each maintainer pass.
  virtual void BeforePass(Time) {}
  virtual void OfferPass(Time) {}
  // Ahead of every full build: what the features run then.
  virtual void BeforeFullBuild(Time) {}
  // The repository scan: at start, on the repositories pass and after an
  // apply that added folders.
  virtual void ScanRepos(Time) {}
  // On a poke: the registry reloaded, then the repository scan.
  virtual void RescanRepos(Time) {}

  // ---- Socket verbs ----
  // The owner's ask; empty when this engine cannot carry one (the server
  // then answers with its own refusal).
  virtual std::function<wire::AskResult(const wire::Ask&)> Asker() { return nullptr; }
  // Settles the asks the last daemon left unfinished; the number settled.
  virtual Result<int64_t> ReconcileOperations(Time) { return int64_t{0}; }
  // Adopts the reminder notes already on disk; the number found.
  virtual int SweepReminders() { return 0; }
  // Starts the reminder-note writer; its stop function (null for none)
  // writes once more and waits.
  virtual std::function<void()> StartPlanNotes() { return nullptr; }
  // The journalled asks as the server's operation rows; null when this
  // engine keeps none.
  virtual std::shared_ptr<server::OperationReader> Operations() { return nullptr; }
  // Declaring a found agent definition and removing an agent's
  // declarations; empty when this engine cannot (the server then answers
  // with its own refusal).
  using Tracker = std::function<wire::TrackAgentResult(const wire::TrackAgent&)>;
  using Untracker = std::function<wire::TrackAgentResult(const wire::UntrackAgent&)>;
  virtual Tracker TrackAgent() { return nullptr; }
  virtual Untracker UntrackAgent() { return nullptr; }
  // The owner's standing-rules request and the two fold-card commands (the
  // dismissal carrying the request's receipt, may be null); empty when this
  // engine cannot carry them (the server then answers with its fallback).
  using RulesFn = std::function<wire::RulesResult(const wire::RulesRequest&)>;
  using FoldFn = std::function<wire::WorkFoldResult(const wire::WorkFoldRequest&)>;
  using FoldDismissFn =
      std::function<wire::WorkFoldDismissResult(const wire::WorkFoldDismissRequest&, journal::Pending*)>;
  virtual RulesFn Rules() { return nullptr; }
  virtual FoldFn WorkFold() { return nullptr; }
  virtual FoldDismissFn WorkFoldDismiss() { return nullptr; }
  // The owner's workspace requests; empty when this engine cannot carry
  // them.
  using WorkspaceFn = std::function<wire::VerbReply(const wire::WorkspaceRequest&)>;
  virtual WorkspaceFn Workspace() { return nullptr; }
  // The app's map requests: (status, reason); empty when this engine
  // generates no maps (the server then answers with its own refusal).
  using RepositoryMapFn = std::function<std::pair<std::string, std::string>(
      const Context&, const std::string& repo_id, const std::string& action,
      std::optional<bool> auto_refresh, const std::string& path, const std::string& alias,
      const std::string& agent)>;
  virtual RepositoryMapFn RepositoryMap() { return nullptr; }
  // The folder check and the apply's dry run, answered outside the command
  // receipts; empty when this engine cannot carry them.
  using WorkspaceCheckFn = std::function<wire::CheckReply(const wire::WorkspaceRequest&)>;
  virtual WorkspaceCheckFn WorkspaceCheck() { return nullptr; }
  // Run after every reply of the workspace requests.
  virtual void AfterWorkspace(const wire::WorkspaceRequest&, const wire::VerbReply&, Time) {}
  // What the features read again of the world outside, with child
  // processes when children is set (engine::Feature::refresh).
  virtual void Refresh(const Context&, bool /*children*/) {}
  // The features' one look at what this machine has installed
  // (engine::Feature::probe).
  virtual void Probe(const Context&) {}
  virtual void OnboardGrouping(const std::vector<std::string>&, Time) {}
  // Starts the background drawing of icons and charts; an error when it
  // cannot (one already running).
  virtual Status DrawAssets() { return {}; }
  // One upkeep_spent report, tallied as the system's own spend.
  virtual void NoteSpent(const wire::UpkeepSpent&, Time) {}

  // ---- Transcripts and the blind-period watch ----
  // The server's transcript page, fetch and follow look; empty when this
  // engine reads no transcripts (the server then gives its own answer).
  using Pager = std::function<Result<wire::TranscriptPage>(const wire::TranscriptRequest&)>;
  using Fetcher = std::function<Result<wire::FetchResult>(const wire::TranscriptRequest&)>;
  using Tailer = std::function<Result<wire::Tail>(const std::string& session, int64_t from)>;
  virtual Pager TranscriptPager() { return nullptr; }
  virtual Fetcher TranscriptFetcher() { return nullptr; }
  virtual Tailer TranscriptTailer() { return nullptr; }
  // Marks the start of watching, once, before the first scan.
  virtual void StartWatching(Time) {}
  // The blind periods the log keeps at now, latest end first.
  virtual std::vector<wire::BlindPeriod> BlindPeriods(Time) { return {}; }

  // ---- Command receipts ----
  // The server's receipt keeper; null when the engine keeps none.
  virtual std::shared_ptr<server::ReceiptKeeper> Keeper() { return nullptr; }
  // The hourly sweep's prune of expired receipts in every store.
  virtual void PruneReceipts(Time) {}
};

}  // namespace kesh::daemon
