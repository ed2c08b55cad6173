// The engine's half of the work board bridge: the work store opened with
// callbacks bound to this engine, the liveness picture they read, and the
// repository and home lookups over the engine's registry and scan.

#include <utility>

#include "base/log.h"
#include "base/stages.h"
#include "engine/engine.h"
#include "engine/work_bridge.h"
#include "engine/scan.h"
#include "identity/identity.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "work/store.h"
#include "workbridge/liveness.h"
#include "workbridge/repository_index.h"
#include "workbridge/store_bridge.h"

namespace kesh::engine {

namespace {

WorkOpened OpenStateWork(const config::Config& cfg, const WorkHooks& hooks) {
  Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, hooks);
  if (!opened) return WorkOpened{nullptr, std::move(opened).error()};
  if (!*opened) return WorkOpened{nullptr, std::nullopt};
  return WorkOpened{std::make_unique<WorkStore>(std::move(*opened)), std::nullopt};
}

}  // namespace

WorkHooks Engine::workHooks() const {
  WorkHooks h = picture_->Hooks();
  h.Judge = true;
  // The owner may sign in or change their name while the daemon runs.
  h.Sponsor = [] {
    identity::Identity id = identity::Resolve();
    return std::pair<std::string, std::string>{id.Display, id.Provenance};
  };
  h.Declared = [dir = cfg_.StateDir] { return workbridge::declaredAgents(dir); };
  h.SessionStartedSince = [this](std::string_view lane, std::string_view repository_key, Time since) {
    return sessionStartedSince(lane, repository_key, since);
  };
  return h;
}

void Engine::openWork() {
  picture_ = std::make_unique<workbridge::SessionPicture>();
  StageTimer t("  work store");
  const WorkHooks hooks = workHooks();
  WorkOpened w = opts_.open_work ? opts_.open_work(cfg_, hooks) : OpenStateWork(cfg_, hooks);
  work_ = std::move(w.store);
  if (work_) work_caps_ = work_->Capabilities();
  work_err_ = std::move(w.error);
}

EngineWorkBridge Engine::Bridge() { return EngineWorkBridge(*this); }

bool Engine::observedCapped(std::string_view session) const { return picture_->ObservedCapped(session); }

std::optional<work::SessionEnd> Engine::sessionEnded(std::string_view session) const {
  return picture_->SessionEnded(session);
}

bool Engine::sessionLive(std::string_view session) const { return picture_->SessionLive(session); }

std::optional<Duration> Engine::sessionQuiet(std::string_view session) const {
  return picture_->SessionQuiet(session);
}

bool Engine::sessionSeen(std::string_view session) const { return picture_->SessionSeen(session); }

void Engine::rememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
  picture_->RememberEnds(std::move(st), in);
}

void Engine::rememberCapped(const wire::Sessions* topic) { picture_->RememberCapped(topic); }

int64_t Engine::LiveSetDecided() const { return picture_->LiveSetDecided(); }

std::optional<work::LaunchSeen> Engine::sessionStartedSince(std::string_view lane,
                                                            std::string_view repository_key,
                                                            Time since) const {
  std::shared_ptr<const registry::State> st = picture_->LastState();
  return workbridge::startedSinceIn(
      st.get(), lane, repository_key, since, workbridge::RepositoryIDOf,
      [this](const std::string& folder) { return ScopeOf(folder); },
      [this](const std::vector<std::string>& parents) { return spawnsOf(parents); });
}

std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>> Engine::spawnsOf(
    const std::vector<std::string>& parents) const {
  std::map<std::string, workbridge::SpawnList> out;
  auto* store = dynamic_cast<OutputsStore*>(out_.get());
  if (store == nullptr || parents.empty()) return out;
  std::shared_ptr<const outputs::State> snap = store->store().Snapshot();
  if (!snap || !snap->Spawns) return out;
  const std::set<std::string_view> wanted(parents.begin(), parents.end());
  for (const auto& [_, rec] : *snap->Spawns)
    if (rec && wanted.contains(rec->Parent)) out[rec->Parent].push_back(rec);
  return out;
}

RepositoryDirs Engine::repositoryDirsFor(const wire::Sessions* sessions) const {
  registry::Registry* reg = Reg();
  std::shared_ptr<const registry::State> st = reg ? reg->Snapshot() : nullptr;
  return workbridge::repositoryDirsFrom(st.get(), sessions);
}

std::string Engine::builtInHome(const std::string& agent_id) const {
  std::lock_guard lock(scan_->homes_mu);
  auto it = scan_->built_in_homes.find(agent_id);
  return it == scan_->built_in_homes.end() ? std::string() : it->second;
}

std::string Engine::homeOf(const std::string& agent_id, const std::string& declared_in,
                           const std::function<std::string(const std::string&)>& resolve) const {
  return workbridge::homeWith(
      agent_id, declared_in, [this](const std::string& id) { return builtInHome(id); }, resolve);
}

std::vector<std::string> Engine::agentHomesOf(
    const registry::State* st, const std::string& agent_id,
    const std::function<std::string(const std::string&)>& resolve) const {
  return workbridge::agentHomesWith(
      st, agent_id, [&](const registry::Agent& a) { return homeOf(a.ID, a.DeclaredIn, resolve); },
      resolve);
}

// ---- The work store's handle ----

WorkStore::WorkStore(std::unique_ptr<work::SQLite> store) : store_(std::move(store)) {}
WorkStore::~WorkStore() = default;

WorkCapabilities WorkStore::Capabilities() {
  WorkCapabilities c;
  c.journal = this;
  c.closer = this;
  c.receipts = this;
  c.seq = this;
  c.declarations = this;
  c.strips = this;
  return c;
}

Result<std::unique_ptr<tail::Tail>> WorkStore::OpenJournalTail() { return store_->OpenJournalTail(); }

Status WorkStore::Close() { return store_->Close(); }

Result<journal::PruneCounts> WorkStore::PruneReceipts(const Context& ctx, Time now) {
  return store_->PruneReceipts(ctx, now);
}

Result<std::optional<journal::Receipt>> WorkStore::Receipt(const Context& ctx,
                                                           std::string_view command_id) {
  return store_->Receipt(ctx, command_id);
}

Result<std::vector<journal::Receipt>> WorkStore::Receipts(const Context& ctx,
                                                          const std::vector<std::string>& command_ids) {
  return store_->Receipts(ctx, command_ids);
}

Result<int64_t> WorkStore::LastJournalSeq(const Context& ctx) { return store_->LastJournalSeq(ctx); }

Result<std::map<std::string, Declaration>> WorkStore::DeclaredCapacities(
    const Context& ctx, const std::vector<std::string>& session_ids) {
  work::SQLite::Capacities got = store_->DeclaredCapacities(ctx, session_ids);
  if (got.err) return Fail(std::move(*got.err));
  std::map<std::string, Declaration> out;
  for (auto& [id, d] : got.byId) out.emplace(id, Declaration{std::move(d.Capacity), d.At});
  return out;
}

Result<StripSet> WorkStore::StripSettings(const Context& ctx) {
  Result<work::StripSettings> got = store_->StripSettings(ctx);
  if (!got) return Fail(std::move(got).error());
  return StripSet{got->On, got->Cap};
}

}  // namespace kesh::engine
