// The engine's half of the work board bridge: the work store opened with
// callbacks bound to this engine, the liveness picture they read, and the
// repository and home lookups over the engine's registry and scan.

#include <utility>

#include <fmt/format.h>

#include <cstdio>

#include "base/log.h"
#include "base/stages.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "engine/work_bridge.h"
#include "engine/scan/scan.h"
#include "identity/identity.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "work/core/detail.h"
#include "work/explorations/explore.h"
#include "work/plans/plans.h"
#include "work/board/snapshot.h"
#include "work/store.h"
#include "workbridge/liveness.h"
#include "workbridge/verdicts.h"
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

// The hold judge's start and stop gate: mu guards closed and the entry
// into wg; stopJudge waits on wg outside mu.
struct JudgeGate {
  std::mutex mu;
  bool closed = false;
  WaitGroup wg;
};

void WorkLogLine(const std::function<void(std::string_view line)>& work_log, const std::string& line) {
  if (work_log) {
    work_log(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

work::Verdict judgeLook::verdict(const registry::Session* s) const {
  if (s == nullptr) return work::Verdict{.State = "unseen", .After = after};
  return workbridge::verdictOf(*s, registry::DecideProbing(*s, in, probe), after, now);
}

bool EngineWorkBridge::judgeReady() const { return e_.picture_ && e_.picture_->LastState() != nullptr; }

std::pair<std::optional<judgeLook>, std::string> EngineWorkBridge::judgeLook() const {
  if (!judgeReady()) return {std::nullopt, "before the first look at the sessions"};
  engine::judgeLook look;
  look.now = e_.clock_.Now();
  registry::Registry* reg = e_.Reg();
  if (reg == nullptr) return {std::nullopt, "this daemon has no session registry"};
  registry::CheckedSnapshot read = reg->Model().SnapshotChecked();
  if (!read.status || !read.state)
    return {std::nullopt, fmt::format("the registry could not be read ({})",
                                      read.status ? std::string("no state") : read.status.error().text())};
  look.st = std::move(read.state);
  // The liveness inputs of the last build, kept by the picture: building
  // them anew would take the engine's main lock, which the store's
  // callbacks never take. The owners are those of this state.
  std::optional<registry::Inputs> kept = e_.picture_->LastInputs();
  if (kept) look.in = std::move(*kept);
  look.in.Now = look.now;
  look.in.PIDOwner = registry::PIDOwnersOf(look.st->Sessions, look.in.RecoveredPID);
  look.probe = registry::PassProbe();
  look.after = look.in.endAfter();
  return {std::move(look), ""};
}

std::map<std::string, work::Verdict> EngineWorkBridge::sessionVerdicts(const std::vector<std::string>& ids) const {
  std::map<std::string, work::Verdict> out;
  auto [look, why] = judgeLook();
  for (const std::string& id : ids) {
    out[id] = look ? look->verdict(look->st->FindSession(id)) : work::Verdict{.State = "no_verdict", .Proof = why};
  }
  return out;
}

std::map<std::string, work::Verdict> EngineWorkBridge::helperVerdicts(const std::vector<work::SlotRef>& slots) const {
  std::map<std::string, work::Verdict> out;
  auto [look, why] = judgeLook();
  const workbridge::SessionPicture* picture = e_.picture_.get();
  for (const work::SlotRef& slot : slots) {
    if (!look) {
      out[slot.ID] = work::Verdict{.State = "no_verdict", .Proof = why};
      continue;
    }
    const registry::Session* s = look->st->FindSession(slot.Session);
    const std::string thread = workbridge::helperThreadOf(
        slot, [picture](std::string_view key) { return picture->CodexPathThread(key); });
    out[slot.ID] = workbridge::helperVerdictOf(s, slot, thread, [&] { return look->verdict(s); });
  }
  return out;
}

bool EngineWorkBridge::judgeEnter() {
  JudgeGate& g = e_.States().Of<JudgeGate>();
  std::lock_guard lock(g.mu);
  if (g.closed) return false;
  g.wg.Add(1);
  return true;
}

void EngineWorkBridge::stopJudge() {
  JudgeGate& g = e_.States().Of<JudgeGate>();
  {
    std::lock_guard lock(g.mu);
    g.closed = true;
  }
  e_.life_.cancel();
  g.wg.Wait();
}

void EngineWorkBridge::JudgeHolds(Time now) {
  if (!judgeReady()) return;
  HoldJudge* judge = nullptr;
  {
    std::lock_guard lock(e_.mu_);
    if (e_.work_) judge = e_.work_caps_.hold_judge;
  }
  if (judge == nullptr) return;
  if (!judgeEnter()) return;
  struct Leave {
    WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{e_.States().Of<JudgeGate>().wg};
  const Context& life = e_.life_.ctx;
  work::JudgeResult judged = judge->JudgeHolds(life, now, kJudgePassDeadline);
  if (life.IsDone()) return;
  if (!judged.Err) {
    JudgeHolds(Status{});
    return;
  }
  WorkLogLine(e_.work_log_, fmt::format("kesh: the hold judge's pass did not finish: {}\n", judged.Err->text()));
  JudgeHolds(Status(Fail(std::move(*judged.Err))));
}

WorkHooks EngineWorkBridge::workHooks() {
  WorkHooks h = e_.picture_->Hooks();
  h.Judge = true;
  h.SessionVerdicts = [e = &e_](const std::vector<std::string>& ids) {
    return EngineWorkBridge(*e).sessionVerdicts(ids);
  };
  h.HelperVerdicts = [e = &e_](const std::vector<work::SlotRef>& slots) {
    return EngineWorkBridge(*e).helperVerdicts(slots);
  };
  // The owner may sign in or change their name while the daemon runs.
  h.Sponsor = [e = &e_] {
    identity::Identity id = e->Rules().Who();
    return std::pair<std::string, std::string>{id.Display, id.Provenance};
  };
  h.Declared = [dir = e_.cfg_.StateDir] { return workbridge::declaredAgents(dir); };
  h.SessionStartedSince = [e = &e_](std::string_view lane, std::string_view repository_key, Time since) {
    return EngineWorkBridge(*e).SessionStartedSince(lane, repository_key, since);
  };
  return h;
}

void EngineWorkBridge::OpenWork() {
  e_.picture_ = std::make_unique<workbridge::SessionPicture>();
  StageTimer t("  work store");
  const WorkHooks hooks = workHooks();
  WorkOpened w = e_.opts_.open_work ? e_.opts_.open_work(e_.cfg_, hooks) : OpenStateWork(e_.cfg_, hooks);
  e_.work_ = std::move(w.store);
  if (e_.work_) e_.work_caps_ = e_.work_->Capabilities();
  e_.work_err_ = std::move(w.error);
}

EngineWorkBridge Engine::Bridge() { return EngineWorkBridge(*this); }

void EngineWorkBridge::ClearUnreachableLocked(uint64_t gen) {
  if (e_.work_err_ && Is(*e_.work_err_, work::kErrUnreachable) && e_.work_err_gen_ == gen)
    e_.work_err_.reset();
}

work::RepositoryFiller* EngineWorkBridge::RepositoryFiller() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.repository_filler : nullptr;
}

work::Store* EngineWorkBridge::DetailReader() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.reader : nullptr;
}

WorkCapabilities EngineWorkBridge::Capabilities() const {
  return e_.work_ ? e_.work_caps_ : WorkCapabilities{};
}

work::EventTailer* EngineWorkBridge::EventHistory() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.events : nullptr;
}

work::RecentReader* EngineWorkBridge::RecentReaderLocked() const {
  return e_.work_ ? e_.work_caps_.recent : nullptr;
}

int64_t EngineWorkBridge::WorkChangeMark() const {
  engine::WorkJournalSeq* seq = nullptr;
  {
    std::lock_guard lock(e_.mu_);
    if (e_.work_) seq = e_.work_caps_.seq;
  }
  if (seq == nullptr) return -1;
  // The store lives as long as the engine; its reads take their own lock.
  Result<int64_t> got = seq->LastJournalSeq(Context::Background());
  return got ? *got : -1;
}

work::PlanStore* EngineWorkBridge::PlanReader() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.plans : nullptr;
}

Duration EngineWorkBridge::WorkReadBound() const { return e_.work_read_wait_; }

bool EngineWorkBridge::HasWork() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ != nullptr;
}

work::ExploreStore* EngineWorkBridge::ExplorationReader() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.rounds : nullptr;
}

work::SummaryFiller* EngineWorkBridge::SummaryFiller() const {
  std::lock_guard lock(e_.mu_);
  return e_.work_ ? e_.work_caps_.summary_filler : nullptr;
}

void EngineWorkBridge::NoteRegistryWrite(const Status& st) {
  if (st) return;
  std::lock_guard lock(e_.mu_);
  e_.Reported().SetRegWriteErrLocked(st.error().text());
}

Status EngineWorkBridge::MarkOurs(const std::vector<std::string>& sessions,
                                  const std::function<void(registry::State&)>& also) {
  if (sessions.empty() && !also) return Ok();
  registry::Registry* reg = e_.Reg();
  if (reg == nullptr) return Ok();
  Status st = reg->Model().Update([&](registry::State& s) {
    for (const std::string& id : sessions) s.MarkOurs(id);
    if (also) also(s);
  });
  NoteRegistryWrite(st);
  return st;
}

void EngineWorkBridge::JudgeHolds(const Status& look) {
  std::lock_guard lock(e_.mu_);
  if (look) {
    e_.work_err_.reset();
    return;
  }
  if (Is(look.error(), kErrDeadlineExceeded) || look.error().code() == Code::kDeadlineExceeded) return;
  e_.work_err_ = look.error();
  ++e_.work_err_gen_;
}

void EngineWorkBridge::ScanWork(Time now) {
  WorkCapabilities caps;
  {
    std::lock_guard lock(e_.mu_);
    if (!e_.work_) return;
    caps = e_.work_caps_;
  }
  // The engine's life bounds the passes too: a closing engine stops them.
  auto [ctx, cancel] = WithTimeout(e_.life_.ctx, 10 * kSecond);
  auto log = [this](std::string_view what, const Error& err) {
    WorkLogLine(e_.work_log_, fmt::format("kesh: {} did not finish: {}\n", what, err.text()));
  };
  if (caps.housekeeper) {
    if (Status st = caps.housekeeper->Housekeep(ctx, now); !st) log("the drafts' pass", st.error());
  }
  if (caps.rounds) {
    if (Status st = caps.rounds->SettleRounds(ctx, now); !st) log("the rounds' pass", st.error());
  }
  if (caps.left_removals) {
    if (Status st = caps.left_removals->SettleLeftRemovals(ctx, now); !st)
      log("the left removals' repair", st.error());
  }
  if (caps.plans) {
    work::SweptLaunches swept = caps.plans->PlanSweep(ctx, now);
    if (swept.Err) log("the plan sweep", *swept.Err);
  }
  cancel();
}

void EngineSeams::SetWorkLog(std::function<void(std::string_view line)> log) {
  e_.work_log_ = std::move(log);
}

bool EngineWorkBridge::SessionLive(std::string_view session) const { return e_.picture_->SessionLive(session); }

void EngineWorkBridge::RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
  e_.picture_->RememberEnds(std::move(st), in);
}

void EngineWorkBridge::RememberCapped(const wire::Sessions* topic) { e_.picture_->RememberCapped(topic); }

void EngineWorkBridge::RememberCodexPaths(std::shared_ptr<const workbridge::codexPathThreads> paths) {
  e_.picture_->RememberCodexPaths(std::move(paths));
}

int64_t EngineWorkBridge::LiveSetDecided() const { return e_.picture_->LiveSetDecided(); }

std::optional<work::LaunchSeen> EngineWorkBridge::SessionStartedSince(std::string_view lane,
                                                            std::string_view repository_key,
                                                            Time since) const {
  std::shared_ptr<const registry::State> st = e_.picture_->LastState();
  return workbridge::startedSinceIn(
      st.get(), lane, repository_key, since, workbridge::RepositoryIDOf,
      [this](const std::string& folder) { return e_.ScopeOf(folder); },
      [this](const std::vector<std::string>& parents) { return SpawnsOf(parents); });
}

std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>> EngineWorkBridge::SpawnsOf(
    const std::vector<std::string>& parents) const {
  std::map<std::string, workbridge::SpawnList> out;
  auto* store = OutputsDb(e_.out_.get());
  if (store == nullptr || parents.empty()) return out;
  std::shared_ptr<const outputs::State> snap = store->Snapshot();
  if (!snap || !snap->Spawns) return out;
  const std::set<std::string_view> wanted(parents.begin(), parents.end());
  for (const auto& [_, rec] : *snap->Spawns)
    if (rec && wanted.contains(rec->Parent)) out[rec->Parent].push_back(rec);
  return out;
}

RepositoryDirs EngineWorkBridge::RepositoryDirsFor(const wire::Sessions* sessions) const {
  registry::Registry* reg = e_.Reg();
  std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
  return workbridge::repositoryDirsFrom(st.get(), sessions);
}

std::string EngineWorkBridge::BuiltInHome(const std::string& agent_id) const {
  return e_.Scans().BuiltInHome(agent_id);
}

std::string EngineWorkBridge::HomeOf(const std::string& agent_id, const std::string& declared_in,
                           const std::function<std::string(const std::string&)>& resolve) const {
  return workbridge::homeWith(
      agent_id, declared_in, [this](const std::string& id) { return BuiltInHome(id); }, resolve);
}

std::vector<std::string> EngineWorkBridge::AgentHomesOf(
    const registry::State* st, const std::string& agent_id,
    const std::function<std::string(const std::string&)>& resolve) const {
  return workbridge::agentHomesWith(
      st, agent_id, [&](const registry::Agent& a) { return HomeOf(a.ID, a.DeclaredIn, resolve); },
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
  c.plan_steps = this;
  c.board = this;
  c.housekeeper = &store_->core();
  c.rounds = &store_->explorations();
  c.left_removals = &store_->plans();
  c.plans = &store_->plans();
  c.repository_filler = &store_->tasks();
  c.summary_filler = &store_->tasks();
  c.reader = store_.get();
  c.extra.Put(&store_->board());
  c.streaks = &store_->asks();
  c.folds = this;
  c.mirror = &store_->mirror();
  c.recent = &store_->board();
  c.hold_judge = this;
  c.events = this;
  c.held = &store_->core();
  c.ref_ledger = &store_->tasks();
  c.pr_inspector = &store_->tasks();
  c.merges = &store_->tasks();
  c.groups = &store_->tasks();
  c.declared_prs = &store_->asks();
  c.event_answerer = &store_->asks();
  return c;
}

Result<std::vector<work::ExportEvent>> WorkStore::EventsAfter(const Context& ctx, int64_t after,
                                                              int limit) {
  return store_->core().EventsAfter(ctx, after, limit);
}

Result<int64_t> WorkStore::MaxEventID(const Context& ctx) { return store_->core().MaxEventID(ctx); }

work::JudgeResult WorkStore::JudgeHolds(const Context& ctx, Time now, Duration deadline) {
  return store_->tasks().JudgeHolds(ctx, now, deadline);
}

Result<std::map<std::string, PlanStep>> WorkStore::PlanStepsOf(const Context& ctx,
                                                               const std::vector<std::string>& task_ids) {
  KESH_ASSIGN_OR_RETURN(auto steps, store_->plans().PlanStepsOf(ctx, task_ids));
  std::map<std::string, PlanStep> out;
  for (auto& [task, s] : steps) out[task] = PlanStep{s.Plan, s.Key, s.Title, s.PlanTitle, ""};
  return out;
}

Status WorkStore::DismissSuggestion(const Context& ctx, int64_t id) { return store_->tasks().DismissSuggestion(ctx, id); }

Result<work::Folded> WorkStore::FoldSuggested(const Context& ctx, int64_t id, std::string_view into,
                                              const std::vector<std::string>& tasks) {
  return store_->tasks().FoldSuggested(ctx, id, into, tasks);
}

Result<work::Suggestion> WorkStore::StandingSuggestion(const Context& ctx, int64_t id) {
  return store_->tasks().StandingSuggestion(ctx, id);
}

Result<WorkTopic> WorkStore::Snapshot(const Context& ctx) {
  auto read = std::make_shared<work::WorkTopic>();
  KESH_TRY(store_->Snapshot(ctx, *read));
  WorkTopic out;
  if (read->NextFlip) out.NextFlip = *read->NextFlip;
  out.FactErrors = read->FactErrors;
  out.ForMirelErr = read->ForMirelErr;
  out.store = std::move(read);
  return out;
}

Result<std::unique_ptr<tail::Tail>> WorkStore::OpenJournalTail() { return store_->core().OpenJournalTail(); }

Status WorkStore::Close() { return store_->core().Close(); }

Result<journal::PruneCounts> WorkStore::PruneReceipts(const Context& ctx, Time now) {
  return store_->core().PruneReceipts(ctx, now);
}

Result<std::optional<journal::Receipt>> WorkStore::Receipt(const Context& ctx,
                                                           std::string_view command_id) {
  return store_->core().Receipt(ctx, command_id);
}

Result<std::vector<journal::Receipt>> WorkStore::Receipts(const Context& ctx,
                                                          const std::vector<std::string>& command_ids) {
  return store_->core().Receipts(ctx, command_ids);
}

Result<int64_t> WorkStore::LastJournalSeq(const Context& ctx) { return store_->core().LastJournalSeq(ctx); }

Result<std::map<std::string, Declaration>> WorkStore::DeclaredCapacities(
    const Context& ctx, const std::vector<std::string>& session_ids) {
  // Read before the capacities: an event added between the two reads is
  // seen by the next call.
  Result<int64_t> newest = store_->core().MaxEventID(ctx);
  if (newest) {
    std::lock_guard lock(declared_.mu);
    if (declared_.set && declared_.newest_event == *newest && declared_.ids == session_ids) {
      return declared_.got;
    }
  }
  work::Core::Capacities got = store_->core().DeclaredCapacities(ctx, session_ids);
  if (got.err) return Fail(std::move(*got.err));
  std::map<std::string, Declaration> out;
  for (auto& [id, d] : got.byId) out.emplace(id, Declaration{std::move(d.Capacity), d.At});
  if (newest) {
    std::lock_guard lock(declared_.mu);
    declared_.set = true;
    declared_.newest_event = *newest;
    declared_.ids = session_ids;
    declared_.got = out;
  }
  return out;
}

Result<StripSet> WorkStore::StripSettings(const Context& ctx) {
  Result<work::StripSettings> got = store_->plans().StripSettings(ctx);
  if (!got) return Fail(std::move(got).error());
  return StripSet{got->On, got->Cap};
}

}  // namespace kesh::engine
