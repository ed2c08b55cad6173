#pragma once
// The EnginePort over the real engine. It forwards what the engine offers
// today; every other operation keeps the port's nothing-to-give default
// until its subsystem lands in the engine. Borrows the engine, which must
// outlive it. Safe for concurrent use as the engine is.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/engine_port.h"

namespace kesh::engine {
class Engine;
}


namespace kesh::daemon {

class EngineAdapter : public EnginePort {
 public:
  // Registers the engine's plan-limit memo keys.
  explicit EngineAdapter(engine::Engine& e);

  std::shared_ptr<MaintainerPort> StartMaintainer(MaintainSettings s) override;
  wire::Snapshot Snapshot(Time now) override;
  int ApplyHooks(Time now) override;
  void MarkInteractive(const std::vector<std::string>& topics) override;
  void MarkTopics(const std::vector<std::string>& topics) override;
  void SetOnApplied(std::function<void(int applied, bool questions)> fn) override;
  void SetOnInteractive(std::function<void()> fn) override;
  void SetAwaitFirstBuild(std::function<bool()> fn) override;
  // The ask carried by the messaging transport over the live agents and
  // sessions topics, journalled as an operation in the state folder.
  std::function<wire::AskResult(const wire::Ask&)> Asker() override;
  Result<int64_t> ReconcileOperations(Time now) override;
  int SweepReminders() override;
  std::function<void()> StartPlanNotes() override;
  std::shared_ptr<server::OperationReader> Operations() override;
  // The features' scan-tick and before-pass hooks, in feature order.
  void ScanTick(Time now) override;
  void BeforePass(Time now) override;
  // Tracking and untracking over the engine's registry and the
  // repositories' declarations files, dated by the engine's clock.
  Tracker TrackAgent() override;
  Untracker UntrackAgent() override;
  // The standing rules and the fold cards, dated by the engine's clock.
  RulesFn Rules() override;
  FoldFn WorkFold() override;
  FoldDismissFn WorkFoldDismiss() override;
  // The standing rules' offer pass, before each maintainer pass.
  void OfferPass(Time now) override;
  void BeforeFullBuild(Time now) override;
  // The workspace requests over workspaces.json in the state folder.
  WorkspaceFn Workspace() override;
  WorkspaceCheckFn WorkspaceCheck() override;
  // An applied arrangement with added folders scans the repositories at once.
  void AfterWorkspace(const wire::WorkspaceRequest& req, const wire::VerbReply& reply,
                      Time now) override;
  // The onboarding walk's grouping, kept for the onboard topic.
  void OnboardGrouping(const std::vector<std::string>& repos, Time now) override;
  // Starts the detached drawing with no runtime choice.
  Status DrawAssets() override;
  // Adopts the workspaces file as the repository scan will.
  void ScanRepos(Time now) override;
  void RescanRepos(Time now) override;
  RepositoryMapFn RepositoryMap() override;
  void StartJournalTail(Duration every) override;
  void StopJournalTail() override;
  void StopFeatures() override;
  void HeartbeatOnTheWayOut(Time at) override;
  bool ScanMoved() const override;
  // The engine's transcript scan, which also drains the hook spool, so
  // events spooled while no daemon ran, or whose poke was lost, apply at the
  // start's scan and on every scan tick.
  int64_t Scan() override;
  void NoteSpent(const wire::UpkeepSpent& spent, Time at) override;
  // The engine as the server's receipt keeper.
  std::shared_ptr<server::ReceiptKeeper> Keeper() override;
  void PruneReceipts(Time now) override;
  int64_t ScanAt(Time now) override;
  int64_t UsageRecordsKept() const override;
  void SweepChildTranscripts(Time now) override;
  // The engine's transcript pages, fetches and follow looks, unchanged.
  Pager TranscriptPager() override;
  Fetcher TranscriptFetcher() override;
  Tailer TranscriptTailer() override;
  void StartWatching(Time now) override;
  std::vector<wire::BlindPeriod> BlindPeriods(Time now) override;

  // The features' refresh and probe hooks, in feature order.
  void Refresh(const Context& ctx, bool children) override;
  void Probe(const Context& ctx) override;

 private:
  engine::Engine& e_;
  std::mutex mu_;
  std::shared_ptr<MaintainerPort> m_;  // guarded by mu_
};

}  // namespace kesh::daemon
