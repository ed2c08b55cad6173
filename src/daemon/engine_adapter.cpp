#include "daemon/engine_adapter.h"

#include "engine/engine.h"
#include "topics/health/assembly.h"
#include "topics/runtimes/limits.h"
#include "engine/maintainer.h"
#include "messaging/ask_verb.h"
#include "places/track.h"
#include "places/walk_grouping.h"
#include "places/workspace_apply.h"
#include "places/workspace_verbs.h"
#include "server/receipts.h"
#include "topics/outputs/review.h"
#include "topics/outputs/scan.h"

namespace kesh::daemon {

namespace {

class MaintainerAdapter final : public MaintainerPort {
 public:
  explicit MaintainerAdapter(std::shared_ptr<engine::Maintainer> m) : m_(std::move(m)) {}
  void Kick() override { m_->Kick(); }
  void RequestFull() override { m_->RequestFull(); }
  void Stop() override { m_->Stop(); }

 private:
  std::shared_ptr<engine::Maintainer> m_;
};

class KeeperAdapter final : public server::ReceiptKeeper {
 public:
  explicit KeeperAdapter(engine::Engine& e) : e_(e) {}
  Result<std::vector<journal::Receipt>> CommandReceipts(const std::vector<std::string>& ids) override {
    return e_.Receipts().CommandReceipts(ids);
  }
  Status KeepReceipt(const journal::Receipt& r) override { return e_.Receipts().KeepReceipt(r); }
  Result<std::optional<journal::Receipt>> ReceiptFor(std::string_view verb,
                                                     std::string_view id) override {
    return e_.Receipts().ReceiptFor(verb, id);
  }

 private:
  engine::Engine& e_;
};

}  // namespace

void EngineAdapter::NoteSpent(const wire::UpkeepSpent& spent, Time at) {
  runtimes::Spend by_model;
  for (const auto& [model, u] : spent.spent) {
    by_model[model] = runtimes::Usage{u.input_tokens, u.cache_creation_input_tokens,
                                      u.cache_read_input_tokens, u.output_tokens};
  }
  e_.Upkeep().NoteSpent(spent.session, by_model, at);
}

std::shared_ptr<server::ReceiptKeeper> EngineAdapter::Keeper() {
  return std::make_shared<KeeperAdapter>(e_);
}

void EngineAdapter::PruneReceipts(Time now) { e_.Receipts().PruneReceipts(now); }

EngineAdapter::EngineAdapter(engine::Engine& e) : e_(e) {
  topics::runtimes::InstallLimitsMemoKeys(e_);
  // The log's fingerprint moves exactly when its periods do.
  e_.Memo().SetKey("blind", [&e = e_] { return e.Blind() ? e.Blind()->Fingerprint() : 0; });
  e_.Memo().SetKey("unplaced", topics::health::UnplacedMemoKey);
  places::InstallWorkspacesMemoKey(e_);
  topics::outputs::InstallOutputsMemoKeys(e_);
}

EnginePort::WorkspaceFn EngineAdapter::Workspace() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkspaceRequest& req) { return places::Workspace(*e, req); };
}

EnginePort::WorkspaceCheckFn EngineAdapter::WorkspaceCheck() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkspaceRequest& req) { return places::WorkspaceCheck(*e, req); };
}

void EngineAdapter::AfterWorkspace(const wire::WorkspaceRequest& req,
                                   const wire::VerbReply& reply, Time now) {
  places::AfterWorkspace(e_, req, reply, now);
}

void EngineAdapter::OnboardGrouping(const std::vector<std::string>& repos, Time now) {
  places::OnboardGrouping(e_, repos, now);
}

void EngineAdapter::RescanRepos(Time) { places::RescanWorkspaces(e_); }

void EngineAdapter::RefreshLimits(const Context& ctx, bool refresh) {
  topics::runtimes::RefreshLimits(e_, ctx, refresh);
  e_.Doors().MarkInteractive({"runtimes", "spend", "health"});
}

std::pair<Time, bool> EngineAdapter::RefreshLimitsIfDue(const Context& ctx, Time now) {
  return topics::runtimes::RefreshLimitsIfDue(e_, ctx, now);
}

void EngineAdapter::CheckCodex(const Context& ctx) { topics::runtimes::CheckCodex(e_, ctx); }

void EngineAdapter::SetOnLimitsFailure(std::function<void(const std::string&, int)> fn) {
  if (!fn) {
    topics::runtimes::SetOnRefreshFailed(e_, nullptr);
    return;
  }
  topics::runtimes::SetOnRefreshFailed(e_, [fn = std::move(fn)](const limits::RefreshResult& r, int n) {
    fn(r.Failure(), n);
  });
}

void EngineAdapter::SetRefreshPeriod(Duration every) { topics::runtimes::SetRefreshEvery(e_, every); }

std::shared_ptr<MaintainerPort> EngineAdapter::StartMaintainer(MaintainSettings s) {
  std::lock_guard lock(mu_);
  if (!m_) m_ = std::make_shared<MaintainerAdapter>(e_.StartMaintainer(std::move(s)));
  return m_;
}

wire::Snapshot EngineAdapter::Snapshot(Time now) { return e_.Snapshot(now); }
int EngineAdapter::ApplyHooks(Time now) { return static_cast<int>(e_.ApplyHooks(now)); }
int64_t EngineAdapter::Scan() { return e_.Scan(); }
int64_t EngineAdapter::ScanAt(Time now) { return e_.ScanAt(now); }
void EngineAdapter::SweepChildTranscripts(Time now) { e_.SweepChildTranscripts(now); }
void EngineAdapter::MarkInteractive(const std::vector<std::string>& topics) {
  e_.Doors().MarkInteractive(topics);
}
void EngineAdapter::MarkTopics(const std::vector<std::string>& topics) { e_.MarkTopics(topics); }
void EngineAdapter::SetOnApplied(std::function<void(int, bool)> fn) {
  if (!fn) {
    e_.SetOnHooksApplied(nullptr);
    return;
  }
  e_.SetOnHooksApplied(
      [fn = std::move(fn)](int64_t n, bool questions) { fn(static_cast<int>(n), questions); });
}
void EngineAdapter::SetOnInteractive(std::function<void()> fn) {
  e_.Doors().SetOnInteractive(std::move(fn));
}
void EngineAdapter::SetAwaitFirstBuild(std::function<bool()> fn) {
  e_.SetAwaitFirstBuild(std::move(fn));
}
EnginePort::Tracker EngineAdapter::TrackAgent() {
  engine::Engine* e = &e_;
  return [e](const wire::TrackAgent& req) {
    return places::TrackAgent(*e, req.name, req.repo, e->clock().Now());
  };
}

EnginePort::OutputsReviewer EngineAdapter::ReviewOutputs() {
  engine::Engine* e = &e_;
  return [e](const std::vector<std::string>& ids, Time at, journal::Pending* receipt) {
    return topics::outputs::ReviewOutputs(*e, ids, at, receipt);
  };
}

EnginePort::RulesFn EngineAdapter::Rules() {
  engine::Engine* e = &e_;
  return [e](const wire::RulesRequest& req) { return e->RulesVerb(req, e->clock().Now()); };
}

EnginePort::FoldFn EngineAdapter::WorkFold() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkFoldRequest& req) { return e->WorkFold(req); };
}

EnginePort::FoldDismissFn EngineAdapter::WorkFoldDismiss() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkFoldDismissRequest& req, journal::Pending* receipt) {
    return e->WorkFoldDismiss(req, receipt);
  };
}

void EngineAdapter::OfferPass(Time now) { (void)e_.OfferPass(now); }

EnginePort::Untracker EngineAdapter::UntrackAgent() {
  engine::Engine* e = &e_;
  return [e](const wire::UntrackAgent& req) {
    return places::UntrackAgent(*e, req.name, e->clock().Now());
  };
}

std::function<wire::AskResult(const wire::Ask&)> EngineAdapter::Asker() {
  engine::Engine* e = &e_;
  return messaging::AskHandler(e_.Config().StateDir, [e]() -> Result<messaging::LiveTopics> {
    Result<wire::Snapshot> snap = e->ReadTopics(e->clock().Now());
    if (!snap) return std::unexpected(snap.error());
    return messaging::LiveTopicsOf(*snap);
  });
}

EnginePort::Pager EngineAdapter::TranscriptPager() {
  return [e = &e_](const wire::TranscriptRequest& req) { return e->Transcripts().TranscriptPage(req); };
}
EnginePort::Fetcher EngineAdapter::TranscriptFetcher() {
  return [e = &e_](const wire::TranscriptRequest& req) { return e->Transcripts().Fetch(req); };
}
EnginePort::Tailer EngineAdapter::TranscriptTailer() {
  return [e = &e_](const std::string& session, int64_t from) {
    return e->Transcripts().TranscriptTail(session, from);
  };
}
void EngineAdapter::StartWatching(Time now) { e_.StartWatching(now); }
std::vector<wire::BlindPeriod> EngineAdapter::BlindPeriods(Time now) {
  std::vector<wire::BlindPeriod> out;
  if (engine::BlindLog* blind = e_.Blind()) {
    for (const watch::Period& p : blind->Periods(now)) out.push_back(watch::Log::Wire(now, p));
  }
  return out;
}

void EngineAdapter::StartJournalTail(Duration every) { e_.StartJournalTail(every); }
void EngineAdapter::StopJournalTail() { e_.StopJournalTail(); }
void EngineAdapter::HeartbeatOnTheWayOut(Time at) { e_.HeartbeatOnTheWayOut(at); }
bool EngineAdapter::ScanMoved() const { return e_.ScanMoved(); }

}  // namespace kesh::daemon
