/*
 * Decides which runs are due for a reading, reads them, and attaches the stored readings and plans
 * to the rows of the runs tree. Each runs build hands its list of runs over through
 * observedAttachLocked, commit hooks leave wants in a map, and ObservePass turns both into rounds.
 * A round lists the due runs under the engine's lock, reads transcripts and saves final readings
 * without it, then takes it again to store results and drop runs that left the list. The counter
 * observedGen ties this to publishing: it rises when a stored reading or a thread changes and when
 * a reading is dropped. A run that ends gets one last reading, after which its plan is served as
 * kept rather than worked out again.
 */
#include "topics/work/observed_runs.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/zone.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/feature_state.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "hooks/event.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "passes/cycles.h"
#include "planview/run_plan.h"
#include "registry/model.h"
#include "registry/store.h"
#include "topics/work/internal/units.h"
#include "topics/workspaces/workspaces.h"
#include "txindex/store.h"

namespace kesh::topics::work {

namespace {

constexpr std::string_view kCodexChild = "codex-child:";
// Bounds the walk to the root, so that parents which name each other in a ring cannot hold the
// engine's lock forever.
constexpr int kRootClimb = 8;

// Hooks and due runs must build the key in the same way, since a want is matched by exact text. A
// root session S1 gives "claude_code|S1|", with an empty last part, and its thread T1 gives
// "claude_code|S1|T1".
std::string wantKey(std::string_view runtime, std::string_view native, std::string_view thread) {
  std::string k;
  k.reserve(runtime.size() + native.size() + thread.size() + 2);
  k.append(runtime).append("|").append(native).append("|").append(thread);
  return k;
}

std::shared_ptr<const outputs::State> outputsSnapshot(engine::Engine& e) {
  if (auto* o = engine::OutputsDb(e.Outputs())) return o->Snapshot();
  return nullptr;
}

// A transcript file's runtime by the tree it lies in; "" for neither.
std::string runtimeByFolder(const config::Config& cfg, std::string_view file) {
  // An empty folder setting is skipped rather than compared. A file within both trees counts as
  // Claude Code, because that tree is tested first.
  if (!cfg.ClaudeProjects.empty() && path::IsWithin(file, cfg.ClaudeProjects)) return "claude_code";
  if (!cfg.CodexSessions.empty() && path::IsWithin(file, cfg.CodexSessions)) return "codex";
  return "";
}

// Makes the observer at the first round and returns the same one afterwards. The caller must hold
// obsPassMu, as the check and the creation are guarded by nothing else.
observed::Observer& observerOf(engine::Engine& e, ObservedRunsState& st) {
  if (!st.obs) {
    if (st.makeObserver) {
      st.obs = st.makeObserver(e);
    } else {
      const config::Config cfg = e.Config();
      std::vector<std::string> roots;
      // Only configured folders become roots; with neither set, the observer is made over an empty
      // list.
      for (const std::string* r : {&cfg.ClaudeProjects, &cfg.CodexSessions}) {
        if (!r->empty()) roots.push_back(*r);
      }
      st.obs = std::make_unique<observed::Observer>(txread::Roots(std::move(roots)));
    }
    // Only the copy of the zone needs this lock: ObserverZone reads it from threads that do not
    // hold obsPassMu.
    std::lock_guard lock(st.obsLocMu);
    st.obsLoc = st.obs->Loc;
  }
  return *st.obs;
}

void cachePath(ObservedRunsState& st, const std::string& run, const std::string& file) {
  // The size is tested before the insert, so the map can reach 4097 entries; the next call then
  // empties it and starts again with one. What is lost is only a lookup, which the next read of
  // that run repeats.
  if (st.obsPaths.size() > kObsPathsCap) st.obsPaths.clear();
  st.obsPaths[run] = file;
}

// The fields the app shows: only a move of one of them changes a round.
bool shownMoved(const wire::Observed& a, const wire::Observed& b) {
  if (a.line != b.line || a.short_ != b.short_ || a.why != b.why || a.stale != b.stale || a.final != b.final ||
      a.dir != b.dir || a.ahead.size() != b.ahead.size()) {
    return true;
  }
  // The sizes are known to be equal here, so a non-empty a.ahead means b.ahead[0] exists too. Only
  // the first commit is compared; a change further down the list does not count as shown.
  return !a.ahead.empty() && (a.ahead[0].sha != b.ahead[0].sha || a.ahead[0].subject != b.ahead[0].subject);
}

Duration since(const ObservedRunsState& st, Time from) {
  return (st.readClock ? st.readClock() : SystemClock().Now()) - from;
}

Time readNow(const ObservedRunsState& st) { return st.readClock ? st.readClock() : SystemClock().Now(); }

// What the first locked step of a round collects.
struct dueRound {
  std::vector<observeSource> due;
  bool backstop = false;
  // Whether the list of runs held anything when the round began; observeRound uses it to tell an
  // engine without a runs build from one whose runs have gone.
  bool anyRuns = false;
};

// Copies everything a round needs out of the shared state, so the reads that follow can work
// without the engine's lock. It also moves obsGateAt, so a call that allows the backstop can use
// it up even when no run is due.
dueRound collectDueLocked(engine::Engine& e, ObservedRunsState& st, Time now, bool allowBackstop) {
  dueRound out;
  QuestionsState& qs = StateOf(e);
  out.anyRuns = !st.runRefs.empty();
  // The keys are views into the text of runRefs, valid because the lock is held and nothing here
  // calls Keep. If an id comes twice, emplace keeps the first index.
  std::unordered_map<std::string_view, size_t> byID;
  byID.reserve(st.runRefs.size());
  for (size_t i = 0; i < st.runRefs.size(); ++i) byID.emplace(st.runRefs[i].ID, i);
  // A zero obsGateAt means no backstop has run yet, so the first round that allows one takes it.
  // After that, a round 59 seconds later is refused and one at 60 seconds passes.
  if (allowBackstop && (IsZero(st.obsGateAt) || now - st.obsGateAt >= kObserveBackstop)) {
    st.obsGateAt = now;
    out.backstop = true;
  }
  std::shared_ptr<const registry::State> reg;
  if (registry::Registry* r = e.Reg()) reg = r->Model().Snapshot();
  for (size_t at = 0; at < st.runRefs.size(); ++at) {
    const runRef r = st.runRefs[at];
    const ReadingsByRun::Box* have = std::as_const(st.observedRuns).Find(r.ID);
    const bool has = have != nullptr;
    observeSource s;
    // A live run is listed for an ordinary reading. An ended run is listed for its final one if it
    // was seen live or has a reading, unless that reading is already final. Other ended runs are
    // skipped, so old runs in the tree cost no reads.
    if (r.Live) {
      s.final = false;
    } else if ((has || st.obsSeenLive.contains(r.ID)) && !(has && (*have)->final)) {
      s.final = true;
    } else {
      continue;
    }
    s.have = has;
    if (auto ps = qs.runPlans.find(r.ID); ps != qs.runPlans.end()) {
      s.thread = ps->second.thread;
      s.pathKey = ps->second.pathKey;
      s.prevParts = ps->second.parts;
    }
    s.parentRun = r.Parent;
    s.src.Run = r.ID;
    s.src.Runtime = r.Runtime;
    s.src.Root = r.Parent.empty();
    // The root: up the parents while they are indexed, at most 8 steps.
    runRef root = r;
    for (int i = 0; i < kRootClimb && !root.Parent.empty(); i++) {
      auto it = byID.find(root.Parent);
      // A parent that is not in the list ends the climb, and the last run reached stands in as the
      // root.
      if (it == byID.end()) break;
      root = st.runRefs[it->second];
    }
    std::string native;
    std::string transcript;
    if (reg) {
      // The session is looked up by the root's id, not the run's own, so a sub-agent takes its
      // hook folder, native id and transcript from the session it belongs to.
      if (const registry::Session* ses = reg->FindSession(std::string(root.ID))) {
        native = ses->NativeID;
        transcript = ses->TranscriptPath;
        s.src.HookCwd = ses->Cwd;
      }
    }
    // A root reads the session's transcript itself. A Codex child carries its thread in its id, so
    // "codex-child:T1" gives thread T1, which replaces any thread known before. Any other child
    // gets only its root's transcript and no want key yet; observeRound fills that in once it
    // finds the child's own file.
    if (s.src.Root) {
      s.src.Transcript = transcript;
      s.wantKey = wantKey(r.Runtime, native, "");
    } else if (r.ID.starts_with(kCodexChild)) {
      s.thread = r.ID.substr(kCodexChild.size());
      s.wantKey = wantKey(r.Runtime, native, s.thread);
    } else {
      s.parent = transcript;
    }
    out.due.push_back(std::move(s));
  }
  return out;
}

// A thread found for a run that is not read in this round; it is still stored, so that the run's
// plan can use it.
struct learnedThread {
  std::string id, thread;
};

// Fresh runs are merged into the table once they outnumber this, or half
// the table: each run is moved a bounded number of times on average.
constexpr size_t kFreshMerged = 256;

}  // namespace

// Looks in the sorted table first, then in the map of fresh runs. An id is in one of the two at
// most, since Emplace adds only ids that Find misses. The pointer holds until the next change to
// the container, as Settle moves the boxes.
const ReadingsByRun::Box* ReadingsByRun::Find(std::string_view id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [this](const row& r, std::string_view k) { return idOf(r) < k; });
  if (it != rows_.end() && idOf(*it) == id) return &it->reading;
  auto f = fresh_.find(id);
  return f == fresh_.end() ? nullptr : &f->second;
}

ReadingsByRun::Box* ReadingsByRun::Find(std::string_view id) {
  return const_cast<Box*>(std::as_const(*this).Find(id));
}

ReadingsByRun::const_iterator ReadingsByRun::find(std::string_view id) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [this](const row& r, std::string_view k) { return idOf(r) < k; });
  if (it != rows_.end() && idOf(*it) == id) return {this, static_cast<size_t>(it - rows_.begin())};
  auto f = fresh_.find(id);
  if (f == fresh_.end()) return end();
  // Positions count the table first and the map after it: with 3 rows in the table, the second
  // fresh run is at 4. rowAt reads positions back in the same way.
  return {this, rows_.size() + static_cast<size_t>(std::distance(fresh_.begin(), f))};
}

const ReadingsByRun::Box& ReadingsByRun::at(std::string_view id) const {
  // A missing id gives this shared empty box instead of an exception, so the caller must test the
  // box before reading through it.
  static const Box kNone;
  const Box* b = Find(id);
  return b != nullptr ? *b : kNone;
}

ReadingsByRun::Row ReadingsByRun::rowAt(size_t i) const {
  if (i < rows_.size()) return Row{idOf(rows_[i]), rows_[i].reading};
  // Stepping through a map is linear, so visiting many fresh runs by position grows costly.
  // Calling Settle first, as observeRound does before its loop, puts the rows where they are
  // reached by index.
  auto f = std::next(fresh_.begin(), static_cast<std::ptrdiff_t>(i - rows_.size()));
  return Row{f->first, f->second};
}

std::pair<ReadingsByRun::Box*, bool> ReadingsByRun::Emplace(std::string_view id) {
  if (Box* b = Find(id)) return {b, false};
  // With 1000 rows the merge waits for 500 fresh runs, with 100 rows for 256. It must come before
  // the insert: merging afterwards would clear the map that holds the box about to be returned.
  // That box pointer must be used before the next Emplace, which may merge again.
  if (fresh_.size() >= std::max(kFreshMerged, rows_.size() / 2)) Settle();
  auto [it, made] = fresh_.try_emplace(std::string(id));
  return {&it->second, made};
}

void ReadingsByRun::erase(std::string_view id) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [this](const row& r, std::string_view k) { return idOf(r) < k; });
  if (it != rows_.end() && idOf(*it) == id) {
    // The id's bytes stay in the buffer, so the offsets of the other rows still hold. They are
    // only counted as dead, and the next Settle leaves them out.
    dead_ += it->size;
    rows_.erase(it);
  }
  if (auto f = fresh_.find(id); f != fresh_.end()) fresh_.erase(f);
}

// The view given to pred points into the buffer or a map key that may be freed soon after, so a
// caller that wants the id later must copy it.
void ReadingsByRun::EraseIf(const std::function<bool(std::string_view)>& pred) {
  std::erase_if(rows_, [&](const row& r) {
    if (!pred(idOf(r))) return false;
    dead_ += r.size;
    return true;
  });
  std::erase_if(fresh_, [&](const auto& kv) { return pred(kv.first); });
}

void ReadingsByRun::Settle() {
  // Dead bytes alone are reason enough to rebuild, which is how the text of erased ids is given
  // back.
  if (fresh_.empty() && dead_ == 0) return;
  size_t bytes = 0;
  for (const row& r : rows_) bytes += r.size;
  for (const auto& [id, _] : fresh_) bytes += id.size();
  // An id past 4 GiB is no run's; the table's offsets are 32 bits.
  if (bytes > std::numeric_limits<uint32_t>::max()) return;
  std::vector<row> rows;
  rows.reserve(rows_.size() + fresh_.size());
  std::string text;
  text.reserve(bytes);
  // The ids passed in are views into the old buffer or the map's keys, so the new text is built
  // apart from both, and neither is released until the merge is done.
  const auto put = [&](std::string_view id, Box& reading) {
    rows.push_back(row{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(id.size()), std::move(reading)});
    text.append(id);
  };
  // Both sides are sorted by id's bytes and hold each id once.
  auto a = rows_.begin();
  auto b = fresh_.begin();
  while (a != rows_.end() || b != fresh_.end()) {
    if (b == fresh_.end() || (a != rows_.end() && idOf(*a) < b->first)) {
      put(idOf(*a), a->reading);
      ++a;
    } else {
      put(b->first, b->second);
      ++b;
    }
  }
  // The new offsets fit only the new text, so rows_ and text_ have to be replaced together.
  rows_ = std::move(rows);
  text_ = std::move(text);
  dead_ = 0;
  fresh_.clear();
}

namespace {

}  // namespace

// Lays each run out as id, parent and, when it differs from the run before, runtime. Runs a1 and
// b2, where a1 is the parent of b2 and both are codex, give "a1codexb2a1", and the second span
// points back to offset 2 for its runtime. Any runRef taken earlier is invalid afterwards, as its
// views point into the replaced buffer.
void RunRefs::Keep(const std::vector<wire::Run>& all) {
  spans_.clear();
  // Gives up the old storage before reserving, so that a list that was once long does not keep its
  // size for a short one.
  spans_.shrink_to_fit();
  spans_.reserve(all.size());
  size_t text = 0;
  for (const wire::Run& r : all) text += r.id.size() + r.lineage->parent.size() + r.runtime.size();
  std::string buf;
  buf.reserve(text);
  // A runtime repeats its previous run's text, as most runs of a build
  // share one.
  std::string_view last_runtime;
  for (const wire::Run& r : all) {
    span sp;
    sp.id_at = static_cast<uint32_t>(buf.size());
    sp.id_size = static_cast<uint32_t>(r.id.size());
    sp.parent_size = static_cast<uint32_t>(r.lineage->parent.size());
    buf.append(r.id).append(r.lineage->parent);
    if (!spans_.empty() && !last_runtime.empty() && last_runtime == r.runtime) {
      sp.runtime_at = spans_.back().runtime_at;
    } else {
      sp.runtime_at = static_cast<uint32_t>(buf.size());
      buf.append(r.runtime);
      last_runtime = r.runtime;
    }
    // The live flag takes the top bit, which leaves 31 bits for the size; operator[] has to mask
    // it off before it cuts the text.
    sp.runtime_size = static_cast<uint32_t>(r.runtime.size()) | (r.live ? kLive : 0);
    spans_.push_back(sp);
  }
  text_ = std::move(buf);
}

runRef RunRefs::operator[](size_t i) const {
  const span& s = spans_[i];
  const std::string_view t = text_;
  return runRef{t.substr(s.id_at, s.id_size), t.substr(s.id_at + s.id_size, s.parent_size),
                t.substr(s.runtime_at, s.runtime_size & ~kLive), (s.runtime_size & kLive) != 0};
}

ObservedRunsState& ObservedOf(engine::Engine& e) { return e.Needs().StateOf<ObservedRunsState>(); }

TimeZone ObserverZone(engine::Engine& e) {
  ObservedRunsState& st = ObservedOf(e);
  std::lock_guard lock(st.obsLocMu);
  return st.obsLoc.value_or(TimeZone::Local());
}

void InstallObservedMemoKey(engine::Engine& e) {
  e.Needs().SetMemoKey("observed", [&e] { return ObservedOf(e).observedGen; });
}

bool noteObserveWants(engine::Engine& e, const std::vector<hooks::Event>& events) {
  bool any = false;
  // Looks for a commit before taking the lock, so batches of events without one never contend for
  // it.
  for (const hooks::Event& ev : events) any = any || ev.git_commit;
  if (!any) return false;
  ObservedRunsState& st = ObservedOf(e);
  std::lock_guard lock(st.obsWantMu);
  for (const hooks::Event& ev : events) {
    if (!ev.git_commit) continue;
    // A later event of the same key wins.
    st.obsWant[wantKey(ev.runtime, ev.session_id, ev.thread_id)] = ev.at;
  }
  return true;
}

bool ObserveWanted(engine::Engine& e) {
  ObservedRunsState& st = ObservedOf(e);
  std::lock_guard lock(st.obsWantMu);
  return !st.obsWant.empty();
}

std::map<std::string, Time> takeObserveWants(engine::Engine& e) {
  ObservedRunsState& st = ObservedOf(e);
  std::lock_guard lock(st.obsWantMu);
  // The wants are swapped out whole under the lock. One noted after this stays in the map, where
  // ObservePass finds it when it checks for another round.
  return std::exchange(st.obsWant, {});
}

void SetOnObserveWanted(engine::Engine& e, std::function<void()> fn) {
  ObservedOf(e).onObserve.store(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

void pokeObserve(engine::Engine& e) {
  // The loaded pointer keeps the function alive for the length of the call, even if
  // SetOnObserveWanted replaces it meanwhile.
  if (std::shared_ptr<const std::function<void()>> fn = ObservedOf(e).onObserve.load()) (*fn)();
}

void ObserveHooksApplied(engine::Engine& e, const std::vector<hooks::Event>& events) {
  // The wants are recorded before the poke, so a pass that starts at once already finds them.
  if (noteObserveWants(e, events)) pokeObserve(e);
}

int LoadObserved(engine::Engine& e, Time now) {
  const std::string dir = e.Config().StateDir;
  if (dir.empty()) return 0;
  // The files are read before the engine's lock is taken; only the copying into memory happens
  // under it.
  std::map<std::string, observed::Kept> kept = observed::LoadKept(dir, now);
  ObservedRunsState& st = ObservedOf(e);
  e.WithLock([&] {
    QuestionsState& qs = StateOf(e);
    for (auto& [run, k] : kept) {
      setObservedLocked(st, run, k.Observed);
      if (k.Plan) qs.runPlans[run].kept = std::move(k.Plan);
    }
    st.observedRuns.Settle();
  });
  return static_cast<int>(kept.size());
}

passes::Pass ObservedRunsPass(engine::Engine& e, LineSink logf) {
  const config::Config cfg = e.Config();
  // A configured interval counts only when it is above zero; zero or less falls back to the
  // workspaces default.
  const Duration every = cfg.ReposInterval > Duration::zero() ? cfg.ReposInterval : workspaces::kReposEvery;
  const Duration idle = cfg.ReposIdleEvery > Duration::zero() ? cfg.ReposIdleEvery : workspaces::kReposIdleEvery;
  passes::Pass p = passes::ObservePass(
      [&e](const Context& ctx, Time) {
        ObserveOutcome o = ObservePass(e, ctx, SystemClock());
        passes::ObserveResult r{.changed = o.changed};
        for (ObserveServed& s : o.served)
          r.served.push_back({.run = std::move(s.Run), .hook_at = s.HookAt, .read_took = s.ReadTook});
        return r;
      },
      [&e] { return ObserveWanted(e); }, every, std::move(logf));
  // Passes sharing a gate share its period: the repositories'. Their scan
  // leads the gate.
  p.gate = passes::IdleGate{"repos", idle};
  p.follows = true;
  p.at_start = true;
  return p;
}

void WireObserveTrigger(engine::Engine& e) {
  passes::LoopLink* link = &e.Needs().StateOf<passes::LoopLink>();
  SetOnObserveWanted(e, [link] { (void)link->Start("observe"); });
}

// The first round runs even with no wants, for final readings, first readings and the backstop.
// Later ones serve commits that came in while reading. Wants that arrive during the third round
// stay in the map for the next pass.
ObserveOutcome ObservePass(engine::Engine& e, const Context& ctx, const Clock& clock) {
  ObservedRunsState& st = ObservedOf(e);
  std::lock_guard pass(st.obsPassMu);
  ObserveOutcome out;
  for (int round = 0; round < kObserveRounds; round++) {
    if (round > 0 && !ObserveWanted(e)) break;
    ObserveOutcome r = observeRound(e, ctx, clock.Now(), takeObserveWants(e), round == 0);
    out.changed = out.changed || r.changed;
    for (ObserveServed& s : r.served) out.served.push_back(std::move(s));
  }
  return out;
}

// The caller must hold obsPassMu, because the observer and obsPaths are used throughout. The round
// owns the wants it was given: one whose key matches no due run goes away with the map.
ObserveOutcome observeRound(engine::Engine& e, const Context& ctx, Time now, std::map<std::string, Time> wants,
                            bool allowBackstop) {
  ObservedRunsState& st = ObservedOf(e);
  QuestionsState& qs = StateOf(e);
  dueRound due = e.WithLock([&] { return collectDueLocked(e, st, now, allowBackstop); });
  ObserveOutcome out;

  observed::Observer& obs = observerOf(e, st);
  obs.BeginRound();
  std::vector<observeResult> results;
  std::vector<learnedThread> learned;
  // The outputs snapshot and its root pages, taken once for the final plans.
  std::shared_ptr<const outputs::State> outs;
  std::shared_ptr<const planview::rootPagesMap> pages;
  bool outsTaken = false;
  const std::string stateDir = e.Config().StateDir;
  for (observeSource& d : due.due) {
    std::string foundThread;
    bool childFound = false;
    // Done in each round, even for a run that will not be read, since the child's want key and
    // thread are known only from its transcript's place.
    if (!d.src.Root && !d.src.Run.starts_with(kCodexChild)) {
      observed::Observer::Child c = obs.ChildTranscript(d.parent, d.src.Run);
      if (!c.path.empty()) {
        childFound = true;
        d.src.Transcript = c.path;
        foundThread = c.thread;
        // The native session id is the folder two levels above the child.
        d.wantKey = wantKey(d.src.Runtime, path::Base(path::Dir(path::Dir(c.path))), c.thread);
      }
    }
    // An empty key belongs to a child whose transcript was not found, so it is not looked up.
    auto want = d.wantKey.empty() ? wants.end() : wants.find(d.wantKey);
    const bool wanted = want != wants.end();
    // A read costs git and file work, so a live run that has a reading waits for a commit or the
    // backstop. A run without a reading and an ended run are read in any round.
    if (!(d.final || wanted || due.backstop || !d.have)) {
      if (childFound && foundThread != d.thread) learned.push_back({d.src.Run, foundThread});
      continue;
    }
    if (childFound) d.thread = foundThread;
    // A transcript still missing, through the index.
    if (d.src.Transcript.empty()) {
      if (d.src.Run.starts_with(kCodexChild) || d.src.Root) {
        // Finding the path walks the whole index, so a hit is remembered by run id. A miss is not,
        // and the search is repeated at the run's next read, by when the index may hold the file.
        if (auto it = st.obsPaths.find(d.src.Run); it != st.obsPaths.end()) {
          d.src.Transcript = it->second;
        } else {
          std::string found = d.src.Root ? rootTranscriptFromIndex(e, d.src.Run) : codexThreadPath(e, d.thread);
          if (!found.empty()) {
            cachePath(st, d.src.Run, found);
            d.src.Transcript = std::move(found);
          }
        }
      }
    }
    if (!d.src.Transcript.empty()) {
      if (txindex::StatePtr fs = e.Index().Get(d.src.Transcript)) d.src.SessionCwd = fs->Cwd;
    }
    const Time began = readNow(st);
    observed::Observer::Reading read = obs.Read(ctx, d.src, now);
    st.reads++;
    observeResult res;
    res.id = d.src.Run;
    res.o = std::move(read.observed);
    // A stale reading keeps the commit parts known before, so that they are not replaced by those
    // of a read that brought no new state.
    res.parts = res.o.stale ? d.prevParts : std::move(read.parts);
    res.thread = d.thread;
    if (d.final) {
      res.o.final = true;
      if (!outsTaken) {
        // The flag, not the pointer, marks the snapshot as taken, since outputsSnapshot can return
        // null and would otherwise be asked again for each ended run.
        outsTaken = true;
        outs = outputsSnapshot(e);
        pages = qs.pages.rootPagesOf(outs);
      }
      // The plan is worked out from a separate state filled with copies, because runPlans belongs
      // to the engine's lock, which is not held here.
      planview::runPlanState ps;
      ps.parts = res.parts;
      ps.thread = d.thread;
      ps.pathKey = d.pathKey;
      planview::planRun pr{.ID = d.src.Run, .Parent = d.parentRun, .Live = false, .StartedAt = {}, .Page = nullptr};
      if (pages) {
        if (auto it = pages->find(d.src.Run); it != pages->end()) pr.Page = it->second;
      }
      res.plan = planview::planFor(outs.get(), pr, ps, &res.o, now, true, obs.Loc);
      if (!stateDir.empty()) {
        // A failed save is only logged; the reading still goes into results and is stored in
        // memory below.
        if (Status saved = observed::SaveKept(stateDir, observed::Kept{d.src.Run, res.o, res.plan}); !saved) {
          Log(fmt::format(
              "kesh: observed: the final reading of {} was not kept ({}); it stays in memory until the daemon "
              "restarts",
              d.src.Run, saved.error().text()));
        }
      }
      obs.Forget(d.src.Run);
      st.obsPaths.erase(d.src.Run);
    }
    if (wanted) out.served.push_back({d.src.Run, want->second, since(st, began)});
    results.push_back(std::move(res));
  }

  std::set<std::string, std::less<>> named;
  std::vector<std::string> removed;
  e.WithLock([&] {
    // The runs whose final reading came, let go of the seen-live set at
    // once after the loop (it is written afresh at each change).
    std::vector<std::string_view> ended;
    for (observeResult& r : results) {
      // Read through a const box: the kept reading is shared with the rows.
      const SharedBox<wire::Observed>* had = std::as_const(st.observedRuns).Find(r.id);
      // The first reading of a run counts as a change; a later one only if a shown field moved.
      // This must be tested before setObservedLocked replaces the kept reading.
      if (had == nullptr || shownMoved(**had, r.o)) out.changed = true;
      // A reading that says what the kept one says keeps its time, so that
      // reading an unmoved folder again republishes nothing.
      if (had != nullptr && (*had)->read_at != r.o.read_at) {
        wire::Observed same = r.o;
        same.read_at = (*had)->read_at;
        if (sameObserved(same, **had)) r.o.read_at = same.read_at;
      }
      // Read out now, because the next line moves r.o away.
      const bool final = r.o.final;
      setObservedLocked(st, r.id, std::move(r.o));
      auto found = qs.runPlans.find(r.id);
      // A run with nothing to keep gets no plan state: thousands of empty
      // ones weighed as much as the runs themselves.
      if (found == qs.runPlans.end() && r.thread.empty() && (final ? !r.plan : r.parts.empty())) {
        if (final) ended.push_back(r.id);
        continue;
      }
      planview::runPlanState& ps = found != qs.runPlans.end() ? found->second : qs.runPlans[r.id];
      if (!r.thread.empty() && r.thread != ps.thread) {
        ps.thread = r.thread;
        st.observedGen++;
        out.changed = true;
      }
      // An ended run is read no more, so its commit parts are dropped and the finished plan is
      // kept. With no new plan, one kept earlier stays.
      if (final) {
        ps.parts.clear();
        if (r.plan) ps.kept = std::move(r.plan);
        ended.push_back(r.id);
      } else {
        ps.parts = std::move(r.parts);
      }
    }
    // The views in ended point into results, whose ids are not moved and which outlives this
    // block.
    st.obsSeenLive.EraseAll(std::move(ended));
    st.observedRuns.Settle();
    for (const learnedThread& l : learned) {
      planview::runPlanState& ps = qs.runPlans[l.id];
      if (ps.thread == l.thread) continue;
      ps.thread = l.thread;
      st.observedGen++;
      out.changed = true;
    }
    // No build has listed a run yet, neither when the round began nor now. Going on would treat
    // every reading loaded from disk as belonging to a departed run and erase it. Returning here
    // also leaves named empty, which skips the sweep.
    if (!due.anyRuns && st.runRefs.empty()) return;
    std::set<std::string, std::less<>> listed;
    for (const runRef& r : st.runRefs) listed.emplace(r.ID);
    named = listed;
    // The names are gathered before anything is erased, so a run dropped in this round still
    // protects its step records until a later one.
    for (const auto& [id, o] : st.observedRuns) named.emplace(id);
    for (const auto& [id, ps] : qs.runPlans) {
      if (!ps.thread.empty()) named.insert(ps.thread);
      if (!ps.pathKey.empty()) named.insert(ps.pathKey);
    }
    st.observedRuns.EraseIf([&](std::string_view id) {
      if (listed.contains(id)) return false;
      removed.emplace_back(id);
      st.observedGen++;
      return true;
    });
    st.observedRuns.Settle();
    std::erase_if(qs.runPlans, [&](const auto& kv) { return !listed.contains(kv.first); });
    st.obsSeenLive.EraseIf([&](std::string_view id) { return !listed.contains(id); });
  });
  // The observer and obsPaths are guarded by obsPassMu, so this part waits until the engine's lock
  // is released.
  for (const std::string& id : removed) {
    obs.Forget(id);
    st.obsPaths.erase(id);
  }
  if (!named.empty()) sweepSteps(e, std::move(named), now);
  return out;
}

namespace {

// Keeps the runs of this build (all) for the observer's rounds.
void keepRunRefsLocked(ObservedRunsState& st, const std::vector<wire::Run>& all, bool same) {
  // The live ids below are added even when the tree is unchanged. Being in that set is what earns
  // a run its final reading if it ends before any round has read it.
  if (!same) st.runRefs.Keep(all);
  std::vector<std::string_view> live;
  for (const wire::Run& r : all)
    if (r.live) live.push_back(r.id);
  st.obsSeenLive.InsertAll(std::move(live));
}

// The reading and the plan of one run into observed and plan (left as they
// are when the run has none); false when neither applies.
bool observedOfRunLocked(ObservedRunsState& st, QuestionsState& qs, const planview::rootPagesMap* pages,
                         const kesh::outputs::State* outs, const wire::Run& r, Time now, const TimeZone& loc,
                         SharedBox<wire::Observed>& observed, SharedBox<wire::RunPlan>& plan) {
  const ReadingsByRun::Box* o = std::as_const(st.observedRuns).Find(r.id);
  const wire::Observed* reading = o != nullptr ? o->get() : nullptr;
  if (reading) observed = *o;
  // The plan kept at the end is handed out as it stands, so later changes to the outputs do not
  // alter an ended run's plan. Without one, the row gets the reading alone.
  if (reading && reading->final) {
    if (auto ps = qs.runPlans.find(r.id); ps != qs.runPlans.end() && ps->second.kept) plan = ps->second.kept;
    return true;
  }
  // An ended run that was never read gets no plan worked out, which keeps old rows cheap.
  if (!r.live && !reading) return false;
  planview::planRun pr{.ID = r.id.str(), .Parent = r.lineage->parent, .Live = r.live, .StartedAt = r.started_at};
  if (pages) {
    if (auto it = pages->find(r.id); it != pages->end()) pr.Page = it->second;
  }
  if (auto ps = qs.runPlans.find(r.id); ps != qs.runPlans.end()) {
    plan = planview::planFor(outs, pr, ps->second, reading, now, false, loc);
    return true;
  }
  // Most runs declare nothing: a state is kept only once it holds
  // something, as thousands of empty ones were most of a run's weight.
  planview::runPlanState fresh;
  plan = planview::planFor(outs, pr, fresh, reading, now, false, loc);
  if (!fresh.Empty()) qs.runPlans.emplace(r.id, std::move(fresh));
  return true;
}

}  // namespace

std::vector<RunAttach> observedAttachLocked(engine::Engine& e, const std::shared_ptr<const kesh::outputs::State>& outs,
                                            const std::shared_ptr<const std::vector<wire::Run>>& tree, Time now) {
  ObservedRunsState& st = ObservedOf(e);
  QuestionsState& qs = StateOf(e);
  static const std::vector<wire::Run> kNone;
  const std::vector<wire::Run>& all = tree ? *tree : kNone;
  // The comparison needs the earlier tree, so it comes before runRefsFrom is set. A null tree
  // never counts as the same, so it empties the list of runs.
  keepRunRefsLocked(st, all, tree != nullptr && st.runRefsFrom.lock() == tree);
  st.runRefsFrom = tree;
  std::shared_ptr<const planview::rootPagesMap> pages = qs.pages.rootPagesOf(outs);
  const TimeZone loc = ObserverZone(e);
  std::vector<RunAttach> out;
  // One attachment made once and emptied after each run: a fresh one per run
  // cleared its whole storage each time, a twentieth of a build of many rows.
  RunAttach a;
  for (size_t i = 0; i < all.size(); ++i) {
    a.at = i;
    a.observed.reset();
    a.plan.reset();
    if (!observedOfRunLocked(st, qs, pages.get(), outs.get(), all[i], now, loc, a.observed, a.plan)) continue;
    // A run may be handled and still yield neither part, as when planFor gives no plan; its row
    // then gets no attachment.
    if (a.observed || a.plan) out.push_back(std::move(a));
  }
  return out;
}

// The set is taken by value because threads from spawn records are added to it. The snapshot is
// searched first, so that the store is written only when something is due.
void sweepSteps(engine::Engine& e, std::set<std::string, std::less<>> named, Time now) {
  auto* store = engine::OutputsDb(e.Outputs());
  if (store == nullptr) return;
  std::shared_ptr<const outputs::State> snap = store->Snapshot();
  if (!snap) return;
  // With now at day 20, an unnamed record last touched before day 6 goes and one touched on day 10
  // stays. A named record stays whatever its age.
  const Time cutoff = now - kStepsKeptFor;
  if (snap->Spawns) {
    for (const auto& [key, sp] : *snap->Spawns) {
      if (sp && !sp->Thread.empty() && named.contains(sp->Receipt)) named.insert(sp->Thread);
    }
  }
  const auto isNamed = [&named](const std::string& k) { return named.contains(k); };
  bool due = false;
  if (snap->Steps) {
    for (const auto& [key, step] : *snap->Steps) {
      // A null record is due for the sweep even if its key is named.
      if (!step || (!isNamed(key) && outputs::LastAt(*step) < cutoff)) {
        due = true;
        break;
      }
    }
  }
  if (!due) return;
  if (Status st = store->Update([&](outputs::State& s) { outputs::SweepSteps(s, cutoff, isNamed); });
      !st) {
    Log(fmt::format("kesh: observed: old step records were not swept ({})", st.error().text()));
  }
}

std::string codexThreadPath(engine::Engine& e, std::string_view thread) {
  // Without this test, an empty thread would match the first Codex file that has no thread id,
  // which is how a root's transcript looks.
  if (thread.empty()) return "";
  const config::Config cfg = e.Config();
  std::string found;
  e.Index().Each([&](const std::string& file, const txindex::StatePtr& fs) {
    // Each is given no way to stop early, so once a file is found the remaining calls return at
    // once, and the first match wins.
    if (!found.empty() || !fs || fs->ThreadID != thread) return;
    if (runtimeByFolder(cfg, file) == "codex") found = file;
  });
  return found;
}

std::string rootTranscriptFromIndex(engine::Engine& e, std::string_view run) {
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return "";
  std::shared_ptr<const registry::State> snap = reg->Model().Snapshot();
  const registry::Session* ses = snap ? snap->FindSession(std::string(run)) : nullptr;
  if (ses == nullptr || ses->NativeID.empty()) return "";
  const config::Config cfg = e.Config();
  std::string found;
  e.Index().Each([&](const std::string& file, const txindex::StatePtr& fs) {
    // Files with a thread id are passed over even if the session matches, since they belong to a
    // child and not to the root. The session is a pointer into snap, which must stay alive through
    // this walk.
    if (!found.empty() || !fs || fs->SessionID != ses->NativeID || !fs->ThreadID.empty()) return;
    if (runtimeByFolder(cfg, file) == ses->Runtime) found = file;
  });
  return found;
}

bool setObservedLocked(ObservedRunsState& st, const std::string& run, wire::Observed o) {
  auto [box, fresh] = st.observedRuns.Emplace(run);
  // Read through a const box: the kept reading is shared with the rows.
  const SharedBox<wire::Observed>& kept = *box;
  if (!fresh && *kept == o) return false;
  // Worked out before the box is replaced, as kept refers to that same box. A reading that differs
  // in some member but encodes to the same JSON is stored, yet leaves observedGen alone and
  // returns false.
  const bool moved = fresh || !sameObserved(*kept, o);
  // Runs read alike in one round (every run whose folder cannot be read
  // says the same at the same time) share one reading.
  if (st.lastObserved && *st.lastObserved == o) {
    *box = st.lastObserved;
  } else {
    *box = std::move(o);
    // Remembers the box just stored, so the next run with an equal reading shares it instead of
    // holding a copy.
    st.lastObserved = *box;
  }
  if (moved) st.observedGen++;
  return moved;
}

bool sameObserved(const wire::Observed& a, const wire::Observed& b) {
  Result<std::string> ea = json::Encode(a);
  Result<std::string> eb = json::Encode(b);
  // If either side fails to encode, the readings count as different, so the result is an extra
  // republish rather than a missed one.
  return ea && eb && *ea == *eb;
}

}  // namespace kesh::topics::work
