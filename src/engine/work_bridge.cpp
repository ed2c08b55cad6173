// The engine's half of the work board bridge: the work store opened with
// callbacks bound to the bridge, the liveness picture they read, and the
// repository and home lookups over the registry and scan it is handed.

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include <cstdio>

#include "base/log.h"
#include "base/stages.h"
#include "engine/work_bridge.h"

#include "config/config.h"
#include "engine/constants.h"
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

// Has three outcomes: an error, a store, or neither. The last is when opening succeeds but yields
// no store, and it must not be read as a failure.
WorkOpened OpenStateWork(const config::Config& cfg, const WorkHooks& hooks) {
  Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, hooks);
  if (!opened) return WorkOpened{nullptr, std::move(opened).error()};
  if (!*opened) return WorkOpened{nullptr, std::nullopt};
  return WorkOpened{std::make_unique<WorkStore>(std::move(*opened)), std::nullopt};
}

void WorkLogLine(const std::function<void(std::string_view line)>& work_log, const std::string& line) {
  if (work_log) {
    work_log(line);
  } else {
    kesh::Log(line);
  }
}

}  // namespace

// mu_ is bound through n_.mu, so n_ has to be initialised first, which rests on the order the
// members are declared in. The mutex belongs to whoever filled in the needs; the pointer must not
// be null and the mutex must outlive the bridge.
EngineWorkBridge::EngineWorkBridge(Needs needs)
    : n_(std::move(needs)), mu_(*n_.mu), picture_(std::make_unique<workbridge::SessionPicture>()) {}

EngineWorkBridge::~EngineWorkBridge() = default;

// A session the registry does not hold is "unseen", which differs from "no_verdict", used when no
// look could be taken at all.
work::Verdict judgeLook::verdict(const registry::Session* s) const {
  if (s == nullptr) return work::Verdict{.State = "unseen", .After = after};
  return workbridge::verdictOf(*s, registry::DecideProbing(*s, in, probe), after, now);
}

// Turns true once the picture has been given its first state. Until then the judge does not run
// and verdict callbacks answer "no_verdict".
bool EngineWorkBridge::judgeReady() const { return picture_->LastState() != nullptr; }

// Gathers what a batch of verdicts needs: one time, one registry state and the liveness inputs, so
// that the answers of one batch agree with each other. Returns either the look with an empty
// reason, or no look and the reason, which the callers pass on as the verdict's proof.
std::pair<std::optional<judgeLook>, std::string> EngineWorkBridge::judgeLook() const {
  if (!judgeReady()) return {std::nullopt, "before the first look at the sessions"};
  engine::judgeLook look;
  look.now = n_.clock->Now();
  registry::Registry* reg = n_.registry;
  if (reg == nullptr) return {std::nullopt, "this daemon has no session registry"};
  registry::CheckedSnapshot read = reg->Model().SnapshotChecked();
  if (!read.status || !read.state)
    return {std::nullopt, fmt::format("the registry could not be read ({})",
                                      read.status ? std::string("no state") : read.status.error().text())};
  // The look shares ownership of the state, so the sessions found in it stay valid while the look
  // is held.
  look.st = std::move(read.state);
  // The liveness inputs of the last build, kept by the picture: building
  // them anew would take the engine's main lock, which the store's
  // callbacks never take. The owners are those of this state.
  std::optional<registry::Inputs> kept = picture_->LastInputs();
  if (kept) look.in = std::move(*kept);
  // The kept inputs carry the time of the build they came from, so this look's time replaces it.
  look.in.Now = look.now;
  // Has to follow the taking over of the kept inputs, because it reads their RecoveredPID and
  // would otherwise be overwritten by them.
  look.in.PIDOwner = registry::PIDOwnersOf(look.st->Sessions, look.in.RecoveredPID);
  look.probe = registry::PassProbe();
  look.after = look.in.endAfter();
  return {std::move(look), ""};
}

// Every id asked about gets an entry, and a repeated id simply writes the same key again. One look
// serves the whole list.
std::map<std::string, work::Verdict> EngineWorkBridge::sessionVerdicts(const std::vector<std::string>& ids) const {
  std::map<std::string, work::Verdict> out;
  auto [look, why] = judgeLook();
  for (const std::string& id : ids) {
    out[id] = look ? look->verdict(look->st->FindSession(id)) : work::Verdict{.State = "no_verdict", .Proof = why};
  }
  return out;
}

// Works like sessionVerdicts, but keyed by the slot's ID, and adds the helper's own thread, found
// through the picture's paths.
std::map<std::string, work::Verdict> EngineWorkBridge::helperVerdicts(const std::vector<work::SlotRef>& slots) const {
  std::map<std::string, work::Verdict> out;
  auto [look, why] = judgeLook();
  const workbridge::SessionPicture* picture = picture_.get();
  for (const work::SlotRef& slot : slots) {
    if (!look) {
      out[slot.ID] = work::Verdict{.State = "no_verdict", .Proof = why};
      continue;
    }
    const registry::Session* s = look->st->FindSession(slot.Session);
    const std::string thread = workbridge::helperThreadOf(
        slot, [picture](std::string_view key) { return picture->CodexPathThread(key); });
    // The session's verdict is passed as a function, so the probing behind it runs only if
    // helperVerdictOf asks for it. The session may be null here, and verdict() handles that.
    out[slot.ID] = workbridge::helperVerdictOf(s, slot, thread, [&] { return look->verdict(s); });
  }
  return out;
}

// The closed flag is tested and the count raised under one lock. Either a pass is counted before
// stopJudge closes the gate, and is waited for, or it is turned away; without the shared lock a
// pass could start after the wait had ended. Each true result must be matched by one Done.
bool EngineWorkBridge::judgeEnter() {
  JudgeGate& g = gate_;
  kesh::MutexLock lock(g.mu);
  if (g.closed) return false;
  g.wg.Add(1);
  return true;
}

// Closes the gate, cancels the engine's life, then waits for passes under way. Cancelling first
// lets a running pass notice and end early instead of using up its deadline. It must not be called
// from within a pass, which would then wait for itself.
void EngineWorkBridge::stopJudge() {
  JudgeGate& g = gate_;
  {
    // Released before the wait, so a late judgeEnter is refused at once instead of blocking until
    // the running pass ends.
    kesh::MutexLock lock(g.mu);
    g.closed = true;
  }
  n_.life->cancel();
  g.wg.Wait();
}

// Runs one pass of the hold judge and records how it went through the other JudgeHolds. The
// judge's pointer is taken under mu_ but the pass runs without it, because recording the outcome
// locks mu_ again.
void EngineWorkBridge::JudgeHolds(Time now) {
  if (!judgeReady()) return;
  HoldJudge* judge = nullptr;
  {
    MutexLock lock(mu_);
    if (work_) judge = caps_.hold_judge;
  }
  if (judge == nullptr) return;
  if (!judgeEnter()) return;
  // Gives back the gate's count on every way out below, including the early return; a missed Done
  // would leave stopJudge waiting forever.
  struct Leave {
    WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{gate_.wg};
  const Context& life = n_.life->ctx;
  work::JudgeResult judged = judge->JudgeHolds(life, now, kJudgePassDeadline);
  // Once the engine is closing, the outcome is dropped: a pass cut short by the cancel says
  // nothing about the store, so err_ is neither set nor cleared.
  if (life.IsDone()) return;
  if (!judged.Err) {
    JudgeHolds(Status{});
    return;
  }
  WorkLogLine(log_, fmt::format("kesh: the hold judge's pass did not finish: {}\n", judged.Err->text()));
  JudgeHolds(Status(Fail(std::move(*judged.Err))));
}

// Starts from the picture's own hooks and adds those that need the bridge. Several capture this,
// so the bridge must outlive any store holding them.
WorkHooks EngineWorkBridge::workHooks() {
  WorkHooks h = picture_->Hooks();
  h.Judge = true;
  h.SessionVerdicts = [this](const std::vector<std::string>& ids) { return sessionVerdicts(ids); };
  h.HelperVerdicts = [this](const std::vector<work::SlotRef>& slots) { return helperVerdicts(slots); };
  // The owner may sign in or change their name while the daemon runs.
  h.Sponsor = [this] {
    identity::Identity id = n_.who ? n_.who() : identity::Identity{};
    return std::pair<std::string, std::string>{id.Display, id.Provenance};
  };
  // The state directory is copied into the callback now, so the callback does not read the config
  // again.
  h.Declared = [dir = n_.cfg->StateDir] { return workbridge::declaredAgents(dir); };
  h.SessionStartedSince = [this](std::string_view lane, std::string_view repository_key, Time since) {
    return SessionStartedSince(lane, repository_key, since);
  };
  return h;
}

// An opener supplied in the needs takes the place of OpenStateWork. The error is assigned even
// when there is none, so err_ afterwards reflects this opening alone.
void EngineWorkBridge::OpenWork() {
  StageTimer t("  work store");
  const WorkHooks hooks = workHooks();
  const config::Config cfg = *n_.cfg;
  WorkOpened w = n_.open_work ? n_.open_work(cfg, hooks) : OpenStateWork(cfg, hooks);
  work_ = std::move(w.store);
  // The capabilities are mostly pointers into the store, so they are meaningful only together with
  // work_. That is why the readers below test work_ before handing one out.
  if (work_) caps_ = work_->Capabilities();
  MutexLock lock(mu_);
  err_ = std::move(w.error);
}

std::optional<Error> EngineWorkBridge::WorkErr() const {
  MutexLock lock(mu_);
  return err_;
}

// The prefix is added only on the fallback path; a log callback receives the bare line.
void EngineWorkBridge::WorkLog(std::string_view line, std::string_view stderr_prefix) const {
  if (log_) {
    log_(line);
    return;
  }
  kesh::Log(std::string(stderr_prefix) + std::string(line));
}

// Clears the error only if it is still the one the caller saw. If the caller noted generation 4
// and a later pass recorded another error as 5, clearing with 4 leaves the newer one standing. The
// caller holds mu_.
void EngineWorkBridge::ClearUnreachableLocked(uint64_t gen) {
  if (err_ && Is(*err_, work::kErrUnreachable) && err_gen_ == gen) err_.reset();
}

// Like the other readers here, returns null without a store or when the store lacks the
// capability. The lock covers only the fetching of the pointer, not its later use.
work::RepositoryFiller* EngineWorkBridge::RepositoryFiller() const {
  MutexLock lock(mu_);
  return work_ ? caps_.repository_filler : nullptr;
}

work::Store* EngineWorkBridge::DetailReader() const {
  MutexLock lock(mu_);
  return work_ ? caps_.reader : nullptr;
}

WorkCapabilities EngineWorkBridge::Capabilities() const {
  return work_ ? caps_ : WorkCapabilities{};
}

work::EventTailer* EngineWorkBridge::EventHistory() const {
  MutexLock lock(mu_);
  return work_ ? caps_.events : nullptr;
}

work::RecentReader* EngineWorkBridge::RecentReaderLocked() const {
  return work_ ? caps_.recent : nullptr;
}

// Gives -1 alike for no store, no journal sequence and a failed read, so a caller cannot tell
// these apart. The read happens after mu_ is released, so a slow store does not hold up others who
// need the lock.
int64_t EngineWorkBridge::WorkChangeMark() const {
  engine::WorkJournalSeq* seq = nullptr;
  {
    MutexLock lock(mu_);
    if (work_) seq = caps_.seq;
  }
  if (seq == nullptr) return -1;
  // The store lives as long as the engine; its reads take their own lock.
  Result<int64_t> got = seq->LastJournalSeq(Context::Background());
  return got ? *got : -1;
}

work::PlanStore* EngineWorkBridge::PlanReader() const {
  MutexLock lock(mu_);
  return work_ ? caps_.plans : nullptr;
}

Duration EngineWorkBridge::WorkReadBound() const { return read_wait_; }

bool EngineWorkBridge::HasWork() const {
  MutexLock lock(mu_);
  return work_ != nullptr;
}

work::ExploreStore* EngineWorkBridge::ExplorationReader() const {
  MutexLock lock(mu_);
  return work_ ? caps_.rounds : nullptr;
}

work::SummaryFiller* EngineWorkBridge::SummaryFiller() const {
  MutexLock lock(mu_);
  return work_ ? caps_.summary_filler : nullptr;
}

// A successful write does nothing, so it does not clear an earlier note. The callback runs with
// mu_ held and must not take that lock itself.
void EngineWorkBridge::NoteRegistryWrite(const Status& st) {
  if (st) return;
  MutexLock lock(mu_);
  if (n_.note_write_locked) n_.note_write_locked(st.error().text());
}

// The marks and the caller's extra change are made inside one Update of the registry. An empty
// list still runs the extra change if there is one. No registry counts as success, while a failed
// write is both noted and returned.
Status EngineWorkBridge::MarkOurs(const std::vector<std::string>& sessions,
                                  const std::function<void(registry::State&)>& also) {
  if (sessions.empty() && !also) return Ok();
  registry::Registry* reg = n_.registry;
  if (reg == nullptr) return Ok();
  Status st = reg->Model().Update([&](registry::State& s) {
    for (const std::string& id : sessions) s.MarkOurs(id);
    if (also) also(s);
  });
  NoteRegistryWrite(st);
  return st;
}

// Turns a pass's outcome into the standing error: success clears it, a failure replaces it, and a
// timeout leaves it as it was, since running out of time does not show that the store is broken.
void EngineWorkBridge::JudgeHolds(const Status& look) {
  MutexLock lock(mu_);
  if (look) {
    err_.reset();
    return;
  }
  if (Is(look.error(), kErrDeadlineExceeded) || look.error().code() == Code::kDeadlineExceeded) return;
  err_ = look.error();
  // Raised for each recorded error, which is what lets ClearUnreachableLocked tell a newer error
  // from the one its caller saw.
  ++err_gen_;
}

// Runs the store's upkeep passes in turn on a copy of the capabilities, with mu_ released. A pass
// that fails is logged and the next one still runs.
void EngineWorkBridge::ScanWork(Time now) {
  WorkCapabilities caps;
  {
    MutexLock lock(mu_);
    if (!work_) return;
    caps = caps_;
  }
  // The engine's life bounds the passes too: a closing engine stops them.
  auto [ctx, cancel] = WithTimeout(n_.life->ctx, 10 * kSecond);
  auto log = [this](std::string_view what, const Error& err) {
    WorkLogLine(log_, fmt::format("kesh: {} did not finish: {}\n", what, err.text()));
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
    // The sweep carries its error inside its result, unlike the passes above, which return a
    // Status.
    work::SweptLaunches swept = caps.plans->PlanSweep(ctx, now);
    if (swept.Err) log("the plan sweep", *swept.Err);
  }
  cancel();
}

bool EngineWorkBridge::SessionLive(std::string_view session) const { return picture_->SessionLive(session); }

void EngineWorkBridge::RememberEnds(std::shared_ptr<const registry::State> st, const registry::Inputs& in) {
  picture_->RememberEnds(std::move(st), in);
}

void EngineWorkBridge::RememberCapped(const wire::Sessions* topic) { picture_->RememberCapped(topic); }

void EngineWorkBridge::RememberCodexPaths(std::shared_ptr<const workbridge::codexPathThreads> paths) {
  picture_->RememberCodexPaths(std::move(paths));
}

int64_t EngineWorkBridge::LiveSetDecided() const { return picture_->LiveSetDecided(); }

// Searches the picture's last state, not a fresh registry snapshot. Before the first build that
// state is null and is passed on as such. The local pointer keeps the state alive for the whole
// search.
std::optional<work::LaunchSeen> EngineWorkBridge::SessionStartedSince(std::string_view lane,
                                                            std::string_view repository_key,
                                                            Time since) const {
  std::shared_ptr<const registry::State> st = picture_->LastState();
  return workbridge::startedSinceIn(
      st.get(), lane, repository_key, since, workbridge::RepositoryIDOf,
      [this](const std::string& folder) { return n_.scope_of ? n_.scope_of(folder) : std::string(); },
      [this](const std::vector<std::string>& parents) { return SpawnsOf(parents); });
}

// Groups the recorded spawns by parent, for the parents asked about. A parent without spawns has
// no entry, and a missing outputs store or snapshot gives an empty map.
std::map<std::string, std::vector<std::shared_ptr<const outputs::SpawnRecord>>> EngineWorkBridge::SpawnsOf(
    const std::vector<std::string>& parents) const {
  std::map<std::string, workbridge::SpawnList> out;
  auto* store = OutputsDb(n_.outputs);
  if (store == nullptr || parents.empty()) return out;
  std::shared_ptr<const outputs::State> snap = store->Snapshot();
  if (!snap || !snap->Spawns) return out;
  // Holds views into the parents list, so membership is tested without copying the ids; the list
  // outlives the set.
  const std::set<std::string_view> wanted(parents.begin(), parents.end());
  for (const auto& [_, rec] : *snap->Spawns)
    if (rec && wanted.contains(rec->Parent)) out[rec->Parent].push_back(rec);
  return out;
}

// Without a registry the state passed on is null, leaving the sessions topic as the only other
// input.
RepositoryDirs EngineWorkBridge::RepositoryDirsFor(const wire::Sessions* sessions) const {
  registry::Registry* reg = n_.registry;
  std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
  return workbridge::repositoryDirsFrom(st.get(), sessions);
}

std::string EngineWorkBridge::BuiltInHome(const std::string& agent_id) const {
  return n_.built_in_home ? n_.built_in_home(agent_id) : std::string();
}

std::string EngineWorkBridge::HomeOf(const std::string& agent_id, const std::string& declared_in,
                           const std::function<std::string(const std::string&)>& resolve) const {
  return workbridge::homeWith(
      agent_id, declared_in, [this](const std::string& id) { return BuiltInHome(id); }, resolve);
}

// Each agent's home is worked out by HomeOf with the same resolver that is passed along for the
// search, so both follow one way of resolving folders.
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

// Gathers pointers of three kinds: this object where a call is adapted to the engine's types, the
// store's core, and the parts the store offers. None is owned by the result, so they are good only
// while this WorkStore lives. Offered parts may be null, which is why users such as ScanWork test
// them.
WorkCapabilities WorkStore::Capabilities() {
  const work::StoreCapabilities rooms = store_->Capabilities();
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
  c.rounds = rooms.explorations;
  c.left_removals = rooms.left_removals;
  c.plans = rooms.plans;
  c.repository_filler = rooms.repository_filler;
  c.summary_filler = rooms.summary_filler;
  c.reader = store_.get();
  c.extra.Put(rooms.repository_tasks);
  c.extra.Put<work::SlotStore>(rooms.slots);
  c.streaks = rooms.rule_streaker;
  c.folds = this;
  c.mirror = rooms.mirror;
  c.recent = rooms.recent;
  c.hold_judge = this;
  c.events = this;
  c.held = &store_->core();
  c.ref_ledger = rooms.ref_ledger;
  c.pr_inspector = rooms.pr_inspector;
  c.merges = rooms.merges;
  c.groups = rooms.groups;
  c.declared_prs = rooms.declared_prs;
  c.event_answerer = rooms.event_answerer;
  return c;
}

Result<std::vector<work::ExportEvent>> WorkStore::EventsAfter(const Context& ctx, int64_t after,
                                                              int limit) {
  return store_->core().EventsAfter(ctx, after, limit);
}

Result<int64_t> WorkStore::MaxEventID(const Context& ctx) { return store_->core().MaxEventID(ctx); }

work::JudgeResult WorkStore::JudgeHolds(const Context& ctx, Time now, Duration deadline) {
  return store_->Capabilities().judge->JudgeHolds(ctx, now, deadline);
}

Result<std::map<std::string, PlanStep>> WorkStore::PlanStepsOf(const Context& ctx,
                                                               const std::vector<std::string>& task_ids) {
  KESH_ASSIGN_OR_RETURN(auto steps, store_->Capabilities().plan_steps->PlanStepsOf(ctx, task_ids));
  std::map<std::string, PlanStep> out;
  // Copies each step into the engine's own type and leaves the last field empty.
  for (auto& [task, s] : steps) out[task] = PlanStep{s.Plan, s.Key, s.Title, s.PlanTitle, ""};
  return out;
}

Status WorkStore::DismissSuggestion(const Context& ctx, int64_t id) { return store_->Capabilities().suggestions->DismissSuggestion(ctx, id); }

Result<work::Folded> WorkStore::FoldSuggested(const Context& ctx, int64_t id, std::string_view into,
                                              const std::vector<std::string>& tasks) {
  return store_->Capabilities().suggestions->FoldSuggested(ctx, id, into, tasks);
}

Result<work::Suggestion> WorkStore::StandingSuggestion(const Context& ctx, int64_t id) {
  return store_->Capabilities().suggestions->StandingSuggestion(ctx, id);
}

// The topic is read into shared memory, and the result copies out the few fields needed directly
// while keeping the whole topic alive through its store pointer.
Result<WorkTopic> WorkStore::Snapshot(const Context& ctx) {
  auto read = std::make_shared<work::WorkTopic>();
  KESH_TRY(store_->Snapshot(ctx, *read));
  WorkTopic out;
  if (read->NextFlip) out.NextFlip = *read->NextFlip;
  out.FactErrors = read->FactErrors;
  out.ForMirelErr = read->ForMirelErr;
  // Must stay last: the move empties read, which the lines above still use.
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

namespace {

// The ids asked in one buffer, each after its length, so that no two lists
// of ids pack to one text: an exact memo holding about the ids' own bytes,
// compared without hashing every id at each build.
std::string PackIds(const std::vector<std::string_view>& ids) {
  // Adds up the exact size so the buffer is allocated once. For "ab" and "c" that is 4 + 2 + 4 + 1
  // = 11 bytes.
  size_t size = 0;
  for (std::string_view id : ids) size += sizeof(uint32_t) + id.size();
  std::string out;
  out.reserve(size);
  for (std::string_view id : ids) {
    const uint32_t n = static_cast<uint32_t>(id.size());
    // The length is written in the machine's own byte order, which is enough because the buffer is
    // compared only by SameIds in the same process.
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(id);
  }
  return out;
}

// Walks the packed buffer alongside the list without building a second buffer. Order counts: "a",
// "b" does not match a buffer packed from "b", "a".
bool SameIds(std::string_view packed, const std::vector<std::string_view>& ids) {
  size_t at = 0;
  for (std::string_view id : ids) {
    const uint32_t n = static_cast<uint32_t>(id.size());
    // Checks room for both the length and the id before either comparison reads the buffer. With
    // only "ab" packed, 6 bytes, a second id "c" finds 0 bytes left where 5 are needed. The
    // subtraction cannot wrap, as at never passes the end.
    if (packed.size() - at < sizeof n + id.size()) return false;
    if (std::memcmp(packed.data() + at, &n, sizeof n) != 0) return false;
    at += sizeof n;
    if (std::memcmp(packed.data() + at, id.data(), id.size()) != 0) return false;
    at += id.size();
  }
  // Refuses a buffer with ids left over: asking for "ab" alone against the 11 bytes of "ab" and
  // "c" stops at 6.
  return at == packed.size();
}

}  // namespace

// Remembers the last answer and reuses it while the newest event id and the exact list of ids are
// unchanged. Only one list is remembered, so callers alternating between two lists read the store
// each time.
Result<std::map<std::string, Declaration>> WorkStore::DeclaredCapacities(
    const Context& ctx, const std::vector<std::string_view>& session_ids) {
  // Read before the capacities: an event added between the two reads is
  // seen by the next call.
  Result<int64_t> newest = store_->core().MaxEventID(ctx);
  // Failing to read the newest event does not fail the call: the memo is neither used nor updated,
  // and the capacities are read directly.
  if (newest) {
    kesh::MutexLock lock(declared_.mu);
    // The set flag is needed because an empty list matches an empty buffer, so a memo never filled
    // could otherwise pass for an answer.
    if (declared_.set && declared_.newest_event == *newest && SameIds(declared_.ids, session_ids)) {
      return declared_.got;
    }
  }
  work::Core::Capacities got = store_->core().DeclaredCapacities(
      ctx, std::vector<std::string>(session_ids.begin(), session_ids.end()));
  // Leaves the memo untouched, so a failed read is never remembered as an answer.
  if (got.err) return Fail(std::move(*got.err));
  std::map<std::string, Declaration> out;
  for (auto& [id, d] : got.byId) out.emplace(id, Declaration{std::move(d.Capacity), d.At});
  if (newest) {
    kesh::MutexLock lock(declared_.mu);
    declared_.set = true;
    // Stores the id read before the capacities. If 7 was read and event 8 arrived before the
    // capacities were, the answer is filed under 7; the next call reads 8, finds no match and asks
    // the store again.
    declared_.newest_event = *newest;
    // Repacks only when the list has changed, so an unchanged list costs a comparison and no new
    // buffer.
    if (!SameIds(declared_.ids, session_ids)) declared_.ids = PackIds(session_ids);
    declared_.got = out;
  }
  return out;
}

Result<StripSet> WorkStore::StripSettings(const Context& ctx) {
  Result<work::StripSettings> got = store_->Capabilities().strips->StripSettings(ctx);
  if (!got) return Fail(std::move(got).error());
  return StripSet{got->On, got->Cap};
}

}  // namespace kesh::engine
