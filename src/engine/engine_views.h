#pragma once
// Views of the engine's parts for the code outside the engine: each names the
// few operations its callers use and holds the part borrowed, so a caller
// couples to those operations and not to the part's whole surface. Made by
// the engine's accessors, cheap to copy, valid as long as the engine.
// Methods whose names end in Locked expect the engine's main mutex held, as
// the part's own do.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/catalog.h"
#include "engine/change_keys.h"
#include "engine/enrich.h"
#include "engine/assembly/fast_path.h"
#include "engine/assembly/inputs_part.h"
#include "engine/maintain/doors.h"
#include "engine/maintain/engine_maintain.h"
#include "engine/maintain/maintain_config.h"
#include "engine/maintain/maintain.h"
#include "engine/marks/journal_tails.h"
#include "engine/marks/topic_set.h"
#include "registry/rows.h"
#include "txindex/store.h"
#include "engine/rules/rulebook.h"
#include "engine/rules/rules_bridge.h"
#include "upkeep/upkeep.h"

namespace kesh::hooks {
struct Event;
class Spool;
}  // namespace kesh::hooks
namespace kesh::integrate {
struct HookStatus;
}
namespace kesh::issuesync {
class Host;
}
namespace kesh::wire {
struct BuildTiming;
struct Sessions;
}  // namespace kesh::wire

namespace kesh::engine {

class BlindLog;
class EngineBlindPeriods;
class EngineMirror;
class EngineReported;
class EngineTail;

// The features' declared tables and the calls that run over every feature.
class CatalogView {
 public:
  explicit CatalogView(const Catalog& c) : c_(c) {}
  const std::vector<Feature>& Features() const { return c_.Features(); }
  const std::vector<TopicList>& Units() const { return c_.Units(); }
  const UnitDecl& DeclOf(size_t unit) const { return c_.DeclOf(unit); }
  const std::vector<MemoInput>& MemoInputs() const { return c_.MemoInputs(); }
  const std::unordered_map<std::string_view, TopicList>& MemoTopicsOf() const { return c_.MemoTopicsOf(); }
  passes::PassList PassesOf(Engine& engine) const { return c_.PassesOf(engine); }
  std::vector<verbs::Entry> VerbsOf(Engine& engine) const { return c_.VerbsOf(engine); }
  void InstallFeatures(Engine& engine, bool daemon) const { c_.InstallFeatures(engine, daemon); }
  void ServeFeatures(Engine& engine) const { c_.ServeFeatures(engine); }
  void StopFeatures(Engine& engine) const { c_.StopFeatures(engine); }
  // A topic's change key in the fast inputs, made there when missing
  // (engine/change_keys.h).
  std::string KeyOf(FastInputs& f, std::string_view topic) const { return engine::KeyOf(c_, f, topic); }
  std::shared_ptr<const std::string> SharedKeyOf(FastInputs& f, std::string_view topic) const {
    return engine::SharedKeyOf(c_, f, topic);
  }
  // The same key as recorded, by its digest (its text made on demand).
  FastInputs::HeldKey HeldKeyOf(FastInputs& f, std::string_view topic) const {
    return engine::HeldKeyOf(c_, f, topic);
  }
  std::shared_ptr<const std::string> TextOf(const FastInputs::HeldKey& key) const {
    return engine::TextOf(c_, key);
  }
  FastInputs::HeldKey HeldKeyFor(const wire::TopicValue& v, std::shared_ptr<const std::string> key) const {
    return engine::HeldKeyFor(c_, v, std::move(key));
  }
  // The fields of a topic's key that the derived edges ask about
  // (engine/change_keys.h): what a reader of its kept fields passes.
  AskedNames AskedFields(std::string_view topic) const { return engine::AskedFields(c_, topic); }

 private:
  const Catalog& c_;
};

// The transcript index: a file's state read, written and counted, and its
// write-back. The store itself, for a reader that takes one, is Store().
class IndexView {
 public:
  explicit IndexView(txindex::Store& s) : s_(s) {}
  txindex::StatePtr Get(const std::string& path) const { return s_.Get(path); }
  void Each(const std::function<void(const std::string& path, const txindex::StatePtr& state)>& fn) const {
    s_.Each(fn);
  }
  txindex::StatePtr Update(const std::string& path, const std::function<void(txindex::FileState&)>& fn) {
    return s_.Update(path, fn);
  }
  void Put(const std::string& path, txindex::FileState state) { s_.Put(path, std::move(state)); }
  txindex::Stats Stats() const { return s_.Stats(); }
  size_t Len() const { return s_.Len(); }
  uint64_t OwnerGen() const { return s_.OwnerGen(); }
  Status Flush() { return s_.Flush(); }
  bool FlushOwes() { return s_.FlushOwes(); }
  bool Attached() const { return s_.Attached(); }
  // For the readers that read the index whole (a spend or runs gather):
  // read-only.
  const txindex::Store* Store() const { return &s_; }

 private:
  txindex::Store& s_;
};

// The hook spool: what is waiting, an event added, the planted marker.
class SpoolView {
 public:
  explicit SpoolView(hooks::Spool& s) : s_(s) {}
  [[nodiscard]] Status Append(const hooks::Event& event);
  int64_t Pending() const;
  std::string Planted() const;

 private:
  hooks::Spool& s_;
};

// The journal tail's passes and the walk clock.
class TailView {
 public:
  explicit TailView(EngineTail& t) : t_(t) {}
  int Pass(const std::vector<std::string>& stores = {}, bool moved = false);
  void Start(Duration every = kTailEvery);
  void Stop();
  int PayMarksForBuild();
  void SkipFirstLook();
  StoreSeqs SeqsAfterALook();
  void WalkBegan(Time now);
  void WalkEnded(Time at);
  WalkClock::Ends WalkAt() const;
  void PlanClocks(Time at, const ClockPlan& plan);

 private:
  EngineTail& t_;
};

// The journal tails' marks, paid marks and clocks, for the maintainer's
// port, the families that gate on moved stores and the tests that read the
// marks back.
class JournalView {
 public:
  explicit JournalView(JournalTails& j) : j_(j) {}
  int64_t Looks() const { return j_.Looks(); }
  bool Running() const { return j_.Running(); }
  TakenMarks Take() { return j_.Take(); }
  void Restore(const TakenMarks& taken, const std::vector<std::string>& topics) { j_.Restore(taken, topics); }
  void RemarkTopics(const std::vector<std::string>& topics) { j_.RemarkTopics(topics); }
  void Record(const std::vector<Mark>& marks) { j_.Record(marks); }
  void SetOnMarks(std::function<void()> fn) { j_.SetOnMarks(std::move(fn)); }
  void SetOnRecord(std::function<void(int64_t, const std::vector<Mark>&)> fn) { j_.SetOnRecord(std::move(fn)); }
  std::vector<DirtyEntry> DirtyMarks() const { return j_.DirtyMarks(); }
  std::vector<DirtyEntry> LastPaidMarks() const { return j_.LastPaidMarks(); }
  std::vector<TopicMark> DirtyTopics() const { return j_.DirtyTopics(); }
  int Outstanding() const { return j_.Outstanding(); }
  bool Pending() const { return j_.Pending(); }
  std::vector<std::string> OutstandingNames() const { return j_.OutstandingNames(); }
  std::vector<std::string> PaidNames() const { return j_.PaidNames(); }
  int MarkClock(Time now) { return j_.MarkClock(now); }
  std::optional<Time> NextClock() const { return j_.NextClock(); }
  std::vector<ClockDeadline> ClockDeadlines() const { return j_.ClockDeadlines(); }
  StoreSeqs MovedSince(std::string_view topic, const StoreSeqs& seqs) const { return j_.MovedSince(topic, seqs); }
  bool GateMovedSince(const StoreSeqs& seqs) const { return j_.GateMovedSince(seqs); }
  void EnrichRemark(std::string_view topic, const StoreSeqs& moved) { j_.EnrichRemark(topic, moved); }
  // One process mark for these sessions (engine/maintain/doors.h).
  void MarkPIDsMoved(const std::vector<std::string>& sessions) { engine::MarkPIDsMoved(j_, sessions); }
  // One process mark for the probed sessions whose process is gone; how many.
  int MarkGone(const std::vector<registry::PIDProbe>& probes, const registry::Probe& alive) {
    return engine::MarkGone(j_, probes, alive);
  }
  void SetPollObserverForTesting(std::function<void(std::string_view, size_t, bool)> fn) {
    j_.SetPollObserverForTesting(std::move(fn));
  }
  void SetTailTraceForTesting(std::function<void(std::string_view)> fn) { j_.SetTailTraceForTesting(std::move(fn)); }

 private:
  JournalTails& j_;
};

// The watching start, the blind periods and the hooks' installation.
class BlindView {
 public:
  explicit BlindView(EngineBlindPeriods& b) : b_(b) {}
  void StartWatching(Time now);
  void HeartbeatOnTheWayOut(Time at);
  registry::BlindFunc BlindRefs(Time now);
  BlindLog* Blind() const;
  std::vector<integrate::HookStatus> HooksStatus() const;

 private:
  EngineBlindPeriods& b_;
};

// The issue mirror: the host its passes run on and the workspace
// generation the workspace verbs raise.
class MirrorView {
 public:
  MirrorView(EngineMirror& m, Mutex& mu) : m_(m), mu_(mu) {}
  // The mirror's host, the port the issue passes take.
  issuesync::Host& Host();
  uint64_t WorkspaceGenerationLocked() const KESH_REQUIRES(mu_);
  void RaiseWorkspaceGenerationLocked() KESH_REQUIRES(mu_);

 private:
  EngineMirror& m_;
  Mutex& mu_;
};

// The rulebook's start-up facts, the Codex fix and the rulebook plugin
// folder.
class RulebookView {
 public:
  RulebookView(EngineRulebook& r, Mutex& mu) : r_(r), mu_(mu) {}
  void SetRulebookStart(std::map<std::string, std::string> notes, std::vector<RulebookFix> fixes,
                        int older_charters) {
    r_.SetRulebookStart(std::move(notes), std::move(fixes), older_charters);
  }
  std::optional<RulebookFix> RulebookFixLocked() KESH_REQUIRES(mu_);
  bool RulebookFixHeld() const { return r_.RulebookFixHeld(); }
  const RulebookFacts& RulebookLocked() const KESH_REQUIRES(mu_);
  void SetBuiltInPluginDir(std::string dir) { r_.SetBuiltInPluginDir(std::move(dir)); }
  std::string BuiltInPluginDir() const { return r_.BuiltInPluginDir(); }

 private:
  EngineRulebook& r_;
  Mutex& mu_;
};

// The owner's standing rules: who the owner is, the verb and the pass.
class StandingRulesView {
 public:
  explicit StandingRulesView(EngineRules& r) : r_(r) {}
  identity::Identity Who() const { return r_.Who(); }
  std::vector<std::string> Selves(const identity::Identity& id) const { return r_.Selves(id); }
  bool OfferPass(Time now) { return r_.OfferPass(now); }
  wire::RulesResult Verb(const wire::RulesRequest& req, Time now) { return r_.Verb(req, now); }
  std::shared_ptr<const RulesView> PassWith(Time now) { return r_.PassWith(now); }
  void ClearMark() { r_.ClearMark(); }

 private:
  EngineRules& r_;
};

// The upkeep tally: spend noted and the rows and view it keeps.
class UpkeepTallyView {
 public:
  // index: the engine's transcript index, whose swept entries fold here.
  UpkeepTallyView(upkeep::UpkeepTally& u, txindex::Store& index) : u_(u), index_(index) {}
  void NoteSpent(const std::string& session, const upkeep::SpentByModel& spent, Time at) {
    u_.NoteSpent(session, spent, at);
  }
  void AddUpkeep(const std::vector<registry::UpkeepRow>& rows, Time now) { u_.AddUpkeep(rows, now); }
  void RefreshUpkeep(Time now) { u_.RefreshUpkeep(now); }
  // The fold of a swept transcript's index entry (UpkeepTally::FoldSwept).
  std::function<void()> FoldSwept(const std::string& path, Time now) { return u_.FoldSwept(&index_, path, now); }
  std::set<std::string> TalliedSet() const { return u_.TalliedSet(); }
  std::shared_ptr<const upkeep::UpkeepView> View() const { return u_.View(); }

 private:
  upkeep::UpkeepTally& u_;
  txindex::Store& index_;
};

// The maintainer's start and the maintain pass with its held keys.
class MaintainView {
 public:
  explicit MaintainView(EngineMaintain& m) : m_(m) {}
  std::shared_ptr<Maintainer> Start(MaintainConfig cfg) { return m_.Start(std::move(cfg)); }
  std::shared_ptr<Maintainer> StartStepped(MaintainConfig cfg) { return m_.StartStepped(std::move(cfg)); }
  std::shared_ptr<Maintainer> Running() const { return m_.Running(); }
  void Stopped(const MaintainerDoor* door) { m_.Stopped(door); }
  bool Warm() const { return m_.Warm(); }
  PassOutcome Pass(Time now, const PassPlan& p) { return m_.Pass(now, p); }
  int64_t Maintained() const { return m_.Maintained(); }
  std::optional<std::map<std::string, std::string>> HeldKeys() { return m_.HeldKeys(); }
  std::optional<std::map<std::string, std::shared_ptr<const std::string>>> SharedHeldKeys() {
    return m_.SharedHeldKeys();
  }
  void Unsend(const std::vector<std::string>& topics) { m_.Unsend(topics); }
  void SetPassSeams(MaintainPassSeams s) { m_.SetPassSeams(std::move(s)); }

 private:
  EngineMaintain& m_;
};

// The hook spool's drain and the first build's wait.
class FastPathView {
 public:
  explicit FastPathView(EngineFastPath& f) : f_(f) {}
  void SetBatchBounds(size_t events, size_t bytes) { f_.SetBatchBounds(events, bytes); }
  int64_t ApplyHooks(Time now) { return f_.ApplyHooks(now); }
  void SetOnHooksApplied(std::function<void(int64_t n, bool questions)> fn) { f_.SetOnHooksApplied(std::move(fn)); }
  void SetAwaitFirstBuild(std::function<bool()> fn) { f_.SetAwaitFirstBuild(std::move(fn)); }
  std::function<bool()> AwaitFirstBuild() const { return f_.AwaitFirstBuild(); }
  std::shared_ptr<const std::function<bool()>> AwaitFirstBuildShared() const { return f_.AwaitFirstBuildShared(); }
  std::vector<std::string> TakeHookPaths() { return f_.TakeHookPaths(); }

 private:
  EngineFastPath& f_;
};

// The last drain's registry write error and the strips' settings and line.
class ReportedView {
 public:
  ReportedView(EngineReported& r, Mutex& mu) : r_(r), mu_(mu) {}
  std::string RegWriteErr() const;
  const std::string& RegWriteErrLocked() const KESH_REQUIRES(mu_);
  const std::optional<StripSet>& StripSetLocked() const KESH_REQUIRES(mu_);
  const std::string& StripsLastLocked() const KESH_REQUIRES(mu_);
  void SetStripsLastLocked(std::string line) KESH_REQUIRES(mu_);

 private:
  EngineReported& r_;
  Mutex& mu_;
};

// The build inputs' gather, the declarations and the test pauses.
class InputsView {
 public:
  InputsView(EngineInputs& in, Mutex& mu) : in_(in), mu_(mu) {}
  BuildInputs Gather(Time now, wire::BuildTiming& timing, Lap& lap) { return in_.Gather(now, timing, lap); }
  std::string CheckoutRootOf(const std::string& folder) { return in_.CheckoutRootOf(folder); }
  std::map<std::string, Declaration> DeclaredLocked(const wire::Sessions* sessions) KESH_REQUIRES(mu_) {
    return DeclaredHeld(sessions);
  }
  void SetPauses(std::function<void()> before_lock_wait, std::function<void()> during_store_read,
                 std::function<void()> after_inputs) {
    in_.SetPauses(std::move(before_lock_wait), std::move(during_store_read), std::move(after_inputs));
  }

 private:
  // The part's own call; the analysis cannot see that the part borrows mu_.
  std::map<std::string, Declaration> DeclaredHeld(const wire::Sessions* sessions) KESH_NO_THREAD_SAFETY_ANALYSIS {
    return in_.DeclaredLocked(sessions);
  }

  EngineInputs& in_;
  Mutex& mu_;
};

}  // namespace kesh::engine
