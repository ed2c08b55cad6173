#pragma once
// The engine as the daemon's wiring drives it: the maintainer, the journal
// tail, hook intake, topic marks, full builds and every timed pass. The
// daemon holds an EnginePort, never the engine's own header, so the wiring
// is tested with fakes and each operation arrives with the subsystem that
// builds it. Every operation has a default that has nothing to give (no
// snapshot, nothing applied, a pass that finds nothing); an adapter over the
// real engine overrides what the engine offers.
//
// Thread safety: implementations must be safe for concurrent use; the
// daemon calls passes from their own threads, callbacks from the server's.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "daemon/logf.h"
#include "server/upkeep.h"
#include "wire/commands/ask.h"
#include "wire/snapshot.h"

namespace kesh::daemon {

// One publication of the maintainer.
struct MaintainPublish {
  wire::Snapshot snap;  // the rebuilt topics to send
  wire::Snapshot all;   // the whole current snapshot
  Time at{};            // the publication's reading time
  bool full = false;    // a full build's publication
  std::string lane;
};

// The maintainer's settings as the daemon gives them. Zero durations take
// the maintainer's defaults.
struct MaintainSettings {
  std::function<void(const MaintainPublish&)> publish;
  std::function<wire::Snapshot(Time)> full_build;
  std::function<void(Time)> before;
  Duration reconcile{};
  Duration heartbeat{};
  bool verbose = false;
  Logf logf;
};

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
};

struct OutputsScan {
  int64_t sessions = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

struct LimitsDue {
  bool refreshed = false;
  Time held_until{};  // when not refreshed: refreshes are held back until then
};

struct ObserveServed {
  std::string run;
  Time hook_at{};
  Duration read_took{};
};
struct ObserveResult {
  bool changed = false;
  std::vector<ObserveServed> served;
};

// One period when nothing was watched; end is zero while it lasts.
struct BlindSpan {
  Time start{};
  Time end{};
  std::string cause;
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
  virtual bool ScanMoved() const { return false; }
  virtual bool CorrelateMessagesAside(Time) { return false; }
  virtual bool SweepMessagingTokensDue(Time) { return false; }
  virtual void MigrateThreadsOnce() {}
  virtual void OfferPass(Time) {}

  // ---- Timed passes ----
  virtual void SweepChildTranscripts(Time) {}
  virtual void PruneReceipts(Time) {}
  virtual OutputsScan ScanOutputs(Time) { return {}; }
  virtual void FoldAnnouncedPRs() {}
  virtual void TellPRTransitions(Time) {}
  virtual void TellPRMergeConflicts(Time) {}
  virtual void TellPlanStepEnds(Time) {}
  virtual void TellMirelQueue(Time) {}
  virtual void DeliverHeldNotices(Time) {}
  // A snapshot when it published.
  virtual std::optional<wire::Snapshot> ScratchpadPass(Time) { return std::nullopt; }
  virtual void ScratchpadFirstPass(Time) {}
  virtual void BackfillRepositoriesPass(const Context&, Time) {}
  virtual ObserveResult ObservePass(const Context&, Time) { return {}; }
  virtual bool ObserveWanted() const { return false; }
  virtual void SetOnObserveWanted(std::function<void()>) {}
  virtual void RefreshLimits(const Context&, bool /*refresh*/) {}
  virtual LimitsDue RefreshLimitsIfDue(const Context&, Time) { return {}; }
  virtual void CheckCodex(const Context&) {}
  virtual void ScanRepos(Time) {}
  virtual void RescanRepos(Time) {}
  virtual void GoalsTick(const Context&, Time) {}
  virtual void BackfillSummaries(const Context&, Time) {}
  virtual void JudgeScratchpad(const Context&, Time) {}
  virtual void JudgeHolds(Time) {}
  // Whether the team topic changed.
  virtual bool TeamTick(const Context&, Time) { return false; }
  virtual void PollIssues(const Context&, Time) {}
  // Whether it drew something.
  virtual bool DrawStrips(const Context&, Time) { return false; }

  // ---- Socket verbs ----
  // The owner's ask; empty when this engine cannot carry one (the server
  // then answers with its own refusal).
  virtual std::function<wire::AskResult(const wire::Ask&)> Asker() { return nullptr; }
  virtual void OnboardAssets(const std::vector<std::string>&, Time) {}
  virtual void OnboardGrouping(const std::vector<std::string>&, Time) {}
  // Starts the background drawing of icons and charts; an error when it
  // cannot (one already running).
  virtual Status DrawAssets() { return {}; }
  virtual void NoteSpent(const server::UpkeepSpent&, Time) {}

  // ---- Daemon start-up (the daemon verb, in the order it calls them) ----
  virtual void LoadObserved(Time) {}
  virtual void SweepReminders() {}
  // Starts the plan-note writer; the function stops it (calling it again
  // does nothing).
  virtual std::function<void()> StartPlanNotes() { return [] {}; }
  // Why the team arm failed; none when it did not.
  virtual std::optional<Error> TeamErr() const { return std::nullopt; }
  virtual void StartWatching(Time) {}
  // The watch log's blind periods.
  virtual std::vector<BlindSpan> BlindPeriods() const { return {}; }
  // Told the count of limits refreshes failed in a row and the last one's
  // sentence.
  virtual void SetOnLimitsFailure(std::function<void(int, const std::string&)>) {}
  virtual void SetRefreshPeriod(Duration) {}
  // Trace export: started with the run context, stopped on the way out.
  virtual void StartTraces(const Context&, const Logf&) {}
  virtual void StopTraces() {}
  virtual void SetMapContext(const Context&) {}
  // Agent-map jobs a dead daemon left running, recovered as failed; how
  // many.
  virtual int RecoverInterruptedMaps(Time) { return 0; }
  virtual void SetOnRepositoryMapsChanged(std::function<void()>) {}
  // Operations the last daemon left unfinished, settled without resending
  // them; how many.
  virtual Result<int> ReconcileOperations(Time) { return 0; }
};

}  // namespace kesh::daemon
