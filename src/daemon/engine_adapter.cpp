/*
 * Translates the daemon's port calls into calls on the engine's parts, the places functions and
 * the messaging functions, converting types where the two sides differ. Construction registers the
 * memo keys first; after that most methods forward directly. Request methods instead hand out
 * functions that hold a raw pointer to the engine, not to the adapter, so they may outlive the
 * adapter but not the engine. The hook methods walk the feature list in its order and skip
 * features that left the hook empty. The adapter's own changing state is the maintainer it has
 * started, kept under a mutex.
 */
#include "daemon/engine_adapter.h"

#include <map>

#include "assets/background.h"

#include "base/thread.h"
#include "engine/catalog.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "engine/work_bridge.h"
#include "engine/maintain/maintainer.h"
#include "engine/family_needs.h"
#include "messaging/ask_operation.h"
#include "messaging/ask_verb.h"
#include "places/repos_scan.h"
#include "places/repository_maps.h"
#include "places/track.h"
#include "places/walk_grouping.h"
#include "places/workspace_apply.h"
#include "places/workspace_verbs.h"
#include "server/receipts.h"
#include "server/details.h"
#include "upkeep/upkeep.h"

namespace kesh::daemon {

namespace {

// Puts the engine's maintainer behind the port's interface. It shares ownership, so the maintainer
// lives as long as somebody holds this adapter.
class MaintainerAdapter final : public MaintainerPort {
 public:
  explicit MaintainerAdapter(std::shared_ptr<engine::Maintainer> m) : m_(std::move(m)) {}
  void Kick() override { m_->Kick(); }
  void RequestFull() override { m_->RequestFull(); }
  void Stop() override { m_->Stop(); }
  bool CatchUp(Duration bound) override { return m_->CatchUp(bound); }

 private:
  std::shared_ptr<engine::Maintainer> m_;
};

// Holds no receipts of its own: each call goes to the engine's receipts, so separately made
// keepers see the same data. It keeps a reference and must not be used once the engine is gone.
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

// Reads operations from the state folder through its own copy of the path. Unlike the keeper it
// has no tie to the engine's lifetime.
class OperationsAdapter final : public server::OperationReader {
 public:
  explicit OperationsAdapter(std::string state_dir) : state_dir_(std::move(state_dir)) {}
  Result<std::map<std::string, server::OperationRow>> CommandOperations(
      const std::vector<std::string>& ids) override {
    // A failed read returns its error here, so the caller can tell it from an empty map, which
    // means that no rows came back for these ids.
    KESH_ASSIGN_OR_RETURN(messaging::OperationMap ops,
                          messaging::CommandOperations(state_dir_, ids));
    std::map<std::string, server::OperationRow> out;
    for (const auto& [id, op] : ops)
      out.emplace(id, server::OperationRow{op.verb, {op.state, op.error, op.at}});
    return out;
  }

 private:
  std::string state_dir_;
};

}  // namespace

Result<int64_t> EngineAdapter::ReconcileOperations(Time now) {
  messaging::Reconciled r = messaging::ReconcileOperations(e_.Config().StateDir, now);
  // On a failed status the caller gets the error alone; the number of asks already in settled is
  // not passed on.
  if (!r.status) return Fail(r.status.error());
  return static_cast<int64_t>(r.settled.size());
}

int EngineAdapter::SweepReminders() { return e_.Notes().SweepReminders(); }

std::function<void()> EngineAdapter::StartPlanNotes() { return e_.Notes().StartPlanNotes(); }

std::shared_ptr<server::OperationReader> EngineAdapter::Operations() {
  return std::make_shared<OperationsAdapter>(e_.Config().StateDir);
}

// Runs on the caller's thread, one feature after another, so a slow hook delays the ones behind it
// and the return to the caller.
void EngineAdapter::ScanTick(Time now) {
  for (const engine::Feature& f : e_.Features().Features())
    if (f.scan_tick) f.scan_tick(e_, now);
}

void EngineAdapter::BeforePass(Time now) {
  for (const engine::Feature& f : e_.Features().Features())
    if (f.before_pass) f.before_pass(e_, now);
}

void EngineAdapter::NoteSpent(const wire::UpkeepSpent& spent, Time at) {
  std::map<std::string, runtimes::Usage> by_model;
  for (const auto& [model, u] : spent.spent) {
    // The four counts are filled in by position, so their order must follow the fields of
    // runtimes::Usage; swapping two would still compile and misfile the tokens.
    by_model[model] = runtimes::Usage{u.input_tokens, u.cache_creation_input_tokens,
                                      u.cache_read_input_tokens, u.output_tokens};
  }
  e_.Upkeep().NoteSpent(spent.session, by_model, at);
}

std::shared_ptr<server::ReceiptKeeper> EngineAdapter::Keeper() {
  return std::make_shared<KeeperAdapter>(e_);
}

void EngineAdapter::PruneReceipts(Time now) { e_.Receipts().PruneReceipts(now); }

// The "blind" key is worked out again whenever it is asked for, from the log's current
// fingerprint, and is 0 when there is no blind log. The lambda refers to the engine itself, so the
// registered key does not depend on this adapter staying alive.
EngineAdapter::EngineAdapter(engine::Engine& e) : e_(e) {
  // The log's fingerprint moves exactly when its periods do.
  e_.Needs().SetMemoKey("blind", [&e = e_] { return e.BlindPeriods().Blind() ? e.BlindPeriods().Blind()->Fingerprint() : 0; });
  places::InstallWorkspacesMemoKey(e_);
  places::InstallReposMemoKeys(e_);
  // The features' own memo keys and verb readers.
  e_.Features().ServeFeatures(e_);
}

// The pointer is copied into the function, so a request served later does not reach back through
// this adapter.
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

// Success means only that the background drawing was started: its process id is dropped, and how
// the drawing ends is not reported here.
Status EngineAdapter::DrawAssets() {
  Result<int64_t> pid = assets::startDrawInBackground(e_.Config().StateDir, "", "");
  if (!pid) return Fail(pid.error());
  return Ok();
}

void EngineAdapter::OnboardGrouping(const std::vector<std::string>& repos, Time now) {
  places::OnboardGrouping(e_, repos, now);
}

void EngineAdapter::ScanRepos(Time now) { places::ScanRepos(e_, now); }

void EngineAdapter::RescanRepos(Time now) { places::RescanRepos(e_, now); }

EnginePort::RepositoryMapFn EngineAdapter::RepositoryMap() {
  engine::Engine* e = &e_;
  return [e](const Context& ctx, const std::string& repo_id, const std::string& action,
             std::optional<bool> auto_refresh, const std::string& path, const std::string& alias,
             const std::string& agent) {
    // Most of these fields are strings filled in by position, so a changed order would compile and
    // send, say, the alias as the path.
    places::MapAnswer a = places::RepositoryMap(
        *e, ctx,
        places::MapRequest{repo_id, action, auto_refresh, path, alias, agent});
    return std::make_pair(std::move(a.status), std::move(a.reason));
  };
}

// The children flag is handed to each hook as it is; nothing here enforces it, so a feature must
// heed it itself.
void EngineAdapter::Refresh(const Context& ctx, bool children) {
  for (const engine::Feature& f : e_.Features().Features())
    if (f.refresh) f.refresh(e_, ctx, children);
}

void EngineAdapter::Probe(const Context& ctx) {
  for (const engine::Feature& f : e_.Features().Features())
    if (f.probe) f.probe(e_, ctx);
}

// The first call starts the maintainer and later calls return that same one, ignoring their
// settings. The lock is held across Start so that two callers at once cannot start two. The
// pointer is never cleared, so a call after Stop gets the stopped maintainer, not a new one.
std::shared_ptr<MaintainerPort> EngineAdapter::StartMaintainer(MaintainSettings s) {
  std::lock_guard lock(mu_);
  if (!m_) m_ = std::make_shared<MaintainerAdapter>(e_.Maintain().Start(std::move(s)));
  return m_;
}

wire::Snapshot EngineAdapter::Snapshot(Time now) { return e_.Snapshot(now); }
int EngineAdapter::ApplyHooks(Time now) { return static_cast<int>(e_.FastPath().ApplyHooks(now)); }
int64_t EngineAdapter::Scan() { return e_.Scan(); }
int64_t EngineAdapter::UsageRecordsKept() const { return e_.Index().Stats().Samples; }
int64_t EngineAdapter::ScanAt(Time now) { return e_.ScanAt(now); }
void EngineAdapter::SweepChildTranscripts(Time now) { e_.Needs().SweepChildTranscripts(now); }
void EngineAdapter::MarkInteractive(const std::vector<std::string>& topics) {
  e_.Needs().MarkInteractive(topics);
}
void EngineAdapter::MarkTopics(const std::vector<std::string>& topics) { e_.Marks().MarkTopics(topics); }
void EngineAdapter::SetOnApplied(std::function<void(int, bool)> fn) {
  // An empty function has to be passed on as null. Wrapped in the lambda below it would look set
  // to the engine, and calling it would throw std::bad_function_call.
  if (!fn) {
    e_.FastPath().SetOnHooksApplied(nullptr);
    return;
  }
  e_.FastPath().SetOnHooksApplied(
      [fn = std::move(fn)](int64_t n, bool questions) { fn(static_cast<int>(n), questions); });
}
void EngineAdapter::SetOnInteractive(std::function<void()> fn) {
  e_.Needs().SetOnInteractive(std::move(fn));
}
void EngineAdapter::SetAwaitFirstBuild(std::function<bool()> fn) {
  e_.FastPath().SetAwaitFirstBuild(std::move(fn));
}
// The clock is read inside the function, so each request is dated when it is served and not when
// the function was handed out.
EnginePort::Tracker EngineAdapter::TrackAgent() {
  engine::Engine* e = &e_;
  return [e](const wire::TrackAgent& req) {
    return places::TrackAgent(*e, req.name, req.repo, e->clock().Now());
  };
}

EnginePort::RulesFn EngineAdapter::Rules() {
  engine::Engine* e = &e_;
  return [e](const wire::RulesRequest& req) { return e->Rules().Verb(req, e->clock().Now()); };
}

EnginePort::FoldFn EngineAdapter::WorkFold() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkFoldRequest& req) { return e->Needs().WorkFold(req); };
}

// The receipt pointer goes through untouched and may be null; it is borrowed for the length of the
// call.
EnginePort::FoldDismissFn EngineAdapter::WorkFoldDismiss() {
  engine::Engine* e = &e_;
  return [e](const wire::WorkFoldDismissRequest& req, journal::Pending* receipt) {
    return e->Needs().WorkFoldDismiss(req, receipt);
  };
}

// The result is dropped on purpose with the cast: the port's method returns nothing, so a caller
// cannot learn from it how the pass went.
void EngineAdapter::OfferPass(Time now) { (void)e_.Rules().OfferPass(now); }

void EngineAdapter::BeforeFullBuild(Time now) {
  for (const engine::Feature& f : e_.Features().Features())
    if (f.before_full) f.before_full(e_, now);
}

EnginePort::Untracker EngineAdapter::UntrackAgent() {
  engine::Engine* e = &e_;
  return [e](const wire::UntrackAgent& req) {
    return places::UntrackAgent(*e, req.name, e->clock().Now());
  };
}

// The operation object is itself the callable that is returned. It carries its own copy of the
// state folder path but borrows the engine's clock.
std::function<wire::AskResult(const wire::Ask&)> EngineAdapter::Asker() {
  engine::Engine* e = &e_;
  const std::string state_dir = e_.Config().StateDir;
  messaging::AskOperation op;
  op.state_dir = state_dir;
  op.clock = &e_.clock();
  // The live topics are read through a callback, not captured here, so the sender sees the agents
  // and sessions as they are when it asks. A failed read is handed to the sender as an error, not
  // as an empty list.
  op.ask = messaging::AskSender(state_dir, [e]() -> Result<messaging::LiveTopics> {
    Result<wire::Snapshot> snap = e->Topics().ReadTopics(e->clock().Now());
    if (!snap) return std::unexpected(snap.error());
    return messaging::LiveTopicsOf(*snap);
  });
  return op;
}

// The pager, the fetcher and the tailer below leave results and errors as the engine gives them.
EnginePort::Pager EngineAdapter::TranscriptPager() {
  return [e = &e_](const wire::TranscriptRequest& req) { return e->Needs().TranscriptPage(req); };
}
EnginePort::Fetcher EngineAdapter::TranscriptFetcher() {
  return [e = &e_](const wire::TranscriptRequest& req) { return e->Needs().TranscriptFetch(req); };
}
EnginePort::Tailer EngineAdapter::TranscriptTailer() {
  return [e = &e_](const std::string& session, int64_t from) {
    return e->Needs().TranscriptTail(session, from);
  };
}
void EngineAdapter::StartWatching(Time now) { e_.BlindPeriods().StartWatching(now); }
std::vector<wire::BlindPeriod> EngineAdapter::BlindPeriods(Time now) {
  std::vector<wire::BlindPeriod> out;
  // Without a blind log the answer is an empty list, the same as for a log with no periods. One
  // value of now serves both the lookup and the conversion, so all the periods are described as of
  // the same moment.
  if (engine::BlindLog* blind = e_.BlindPeriods().Blind()) {
    for (const blindlog::Period& p : blind->Periods(now))
      out.push_back(blindlog::Log::Wire(now, p));
  }
  return out;
}

void EngineAdapter::StartJournalTail(Duration every) { e_.Tail().Start(every); }
void EngineAdapter::StopJournalTail() { e_.Tail().Stop(); }
void EngineAdapter::StopFeatures() { e_.Features().StopFeatures(e_); }
void EngineAdapter::HeartbeatOnTheWayOut(Time at) { e_.BlindPeriods().HeartbeatOnTheWayOut(at); }
bool EngineAdapter::ScanMoved() const { return e_.ScanMoved(); }

}  // namespace kesh::daemon
