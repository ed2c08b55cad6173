/*
 * Reads the transcripts of recently active sessions and merges what they show into the outputs
 * store, with at most one update per session. ScanOutputs chooses sessions under the engine's main
 * lock, then loads and detects outside it, taking read positions from a snapshot made at the
 * start. SaveRepository and Apply do the merging inside the store's update. Follow-up slots run
 * after the last session, and the finished record goes into ScanState, where LastScan and the memo
 * key read it under st.mu. CyclePass bundles the scan, the fold and the tell slots into one pass.
 */
#include "topics/outputs/scan.h"

#include "topics/outputs/handoffs.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "config/config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/family_needs.h"
#include "outputs/detect.h"
#include "outputs/pending_creates.h"
#include "outputs/store.h"
#include "passes/cycles.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"
#include "repos/keep_out.h"
#include "txread/txread.h"
#include "registry/model.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

constexpr const char* kDetail =
    "detection reads the tool spine of every session active inside the horizon, newest first, "
    "and remembers how far it read; a session outside the horizon was not looked at";
constexpr const char* kCapped =
    " — this pass hit its per-pass session cap, so older sessions inside the horizon wait for "
    "the next one";

// A session chosen for this pass. It holds copies and a shared pointer to the session, so it stays
// usable after the main lock is released.
struct Cand {
  std::string id;
  std::string runtime;
  std::string cwd;
  Time cwdAt;
  Time last;
  std::shared_ptr<const registry::Session> ses;
  std::vector<txread::FileRef> refs;
};

// The sessions active inside the horizon, newest first and capped, with
// their file references; the caller holds the engine's main lock.
std::vector<Cand> ChooseLocked(engine::Engine& e, const config::Config& cfg, Time since) {
  std::vector<Cand> cands;
  registry::Registry* reg = e.Reg();
  if (reg == nullptr) return cands;
  std::shared_ptr<const registry::State> rs = reg->Model().Snapshot();
  if (!rs) return cands;
  for (const auto& [id, ses] : rs->Sessions) {
    if (!ses) continue;
    // A session without any event yet is judged by its start time.
    const Time last = ses->LastEventAt != Time{} ? ses->LastEventAt : ses->StartedAt;
    if (last < since) continue;
    if (rs->IsOursID(ses->NativeID, ses->ID)) continue;
    cands.push_back(Cand{ses->ID, ses->Runtime, ses->Cwd, ses->CwdAt, last, ses, {}});
  }
  // Sorting comes before the cap, so the cap cuts the oldest sessions. Equal times keep the
  // registry's order.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return a.last > b.last; });
  // A cap of zero or less means no cap. std::cmp_greater keeps the comparison right between a
  // signed and an unsigned number.
  if (cfg.OutputsSessions > 0 && std::cmp_greater(cands.size(), cfg.OutputsSessions))
    cands.resize(static_cast<size_t>(cfg.OutputsSessions));
  if (cands.empty()) return cands;
  // Limits the file lookup to the chosen sessions. The key, runtime and native id joined by "|",
  // must be built the same way in the loop below.
  std::set<std::string> owners;
  for (const Cand& c : cands) owners.insert(c.runtime + "|" + c.ses->NativeID);
  const std::map<std::string, std::vector<std::string>> files = e.Needs().FilesByOwnerLocked(&owners);
  static const std::vector<std::string> kNoFiles;
  for (Cand& c : cands) {
    auto it = files.find(c.runtime + "|" + c.ses->NativeID);
    c.refs = e.Needs().SessionRefsLocked(*c.ses, it != files.end() ? it->second : kNoFiles);
  }
  return cands;
}

// Tests for the key alone: an entry holding false or a null reference still counts as present,
// unlike in True.
template <class T>
bool Has(const out::Table<T>& t, const std::string& key) {
  return t && t->find(key) != t->end();
}
bool True(const out::Table<bool>& t, const std::string& key) {
  if (!t) return false;
  auto it = t->find(key);
  return it != t->end() && it->second;
}
// A missing entry reads as 0, so a session with no version recorded compares as older than version
// 1.
int64_t IntOf(const out::Table<int64_t>& t, const std::string& key) {
  if (!t) return 0;
  auto it = t->find(key);
  return it != t->end() ? it->second : 0;
}

// Creates the table on first use, overwrites the entry and marks its key as changed. The shelf
// name has to belong to the table passed, because the mark is made by name.
template <class T>
void Put(out::State& s, out::Table<T>& t, std::string_view shelf, const std::string& key, T v) {
  if (!t) t.emplace();
  (*t)[key] = std::move(v);
  s.Mark(shelf, key);
}

// Stores rec under key unless the stored one is earlier.
template <class R>
void EarliestWins(out::State& s, out::Table<out::Ref<R>>& t, std::string_view shelf,
                  const std::string& key, const R& rec) {
  if (t) {
    auto it = t->find(key);
    // Only a strictly earlier record stays. With 10:00 stored, one from 10:05 is ignored, while
    // another from 10:00 replaces it.
    if (it != t->end() && it->second && it->second->At < rec.At) return;
  }
  Put(s, t, shelf, key, out::Ref<R>(std::make_shared<const R>(rec)));
}

// Adds the session's known folder to the events as if it were one of them, so it counts as
// evidence at its own time. Nothing is added when the folder or its time is unknown. It is pushed
// last and the sort is stable, so it follows events of the same time; seq -1 sets it apart from
// events read from 0 up.
std::vector<wire::TxEvent> WithFolder(std::vector<wire::TxEvent> evs, const Cand& c) {
  if (c.cwd.empty() || c.cwdAt == Time{}) return evs;
  wire::TxEvent folder;
  folder.at = c.cwdAt;
  folder.working_directory = c.cwd;
  folder.seq = -1;
  evs.push_back(std::move(folder));
  std::stable_sort(evs.begin(), evs.end(),
                   [](const wire::TxEvent& a, const wire::TxEvent& b) { return a.at < b.at; });
  return evs;
}

// A read that found nothing but moved forward has LastSeq at 0 or more and is not nothing: it must
// still reach Apply, which saves the new position.
bool NothingFound(const out::Detection& d) {
  return d.Detected.empty() && d.Announces.empty() && d.PlanSaves.empty() &&
         (!d.SubagentRuns || d.SubagentRuns->empty()) && d.Claims.empty() && d.Spawns.empty() &&
         d.SpawnEnds.empty() && d.PRPending.empty() && d.LastSeq < 0;
}

// How one session was read in this pass; it decides which marks may be set. It refers to the
// candidate, so it must not outlive the list.
struct SessionRun {
  const Cand& c;
  // The repository evidence was read from the session's start.
  bool readWhole = false;
  bool complete = false;
  // The session's codex spawns are being read again from the start, because its stored version is
  // below 1.
  bool codexReplay = false;
};

void SaveRepository(out::State& s, const SessionRun& r, const out::WorkingRepository& rec,
                    bool looked) {
  const std::string& id = r.c.id;
  std::optional<out::WorkingRepository> stored;
  if (s.WorkingRepositories) {
    auto it = s.WorkingRepositories->find(id);
    if (it != s.WorkingRepositories->end() && it->second) stored = *it->second;
  }
  // Merges with what the store holds at the time of the update, not with the older snapshot. No
  // merged result means no write.
  if (auto merged = out::MergeRepositoryEvidence(stored, rec)) {
    Put(s, s.WorkingRepositories, "working_repositories", id,
        out::Ref<out::WorkingRepository>(std::make_shared<const out::WorkingRepository>(*merged)));
  }
  const bool counted = True(s.RepositoryCounted, id);
  // Some folder could not be looked at, so the mark is taken back. Without it, the next pass reads
  // the evidence from the start again, unless a retry is pending.
  if (!looked && Has(s.RepositoryCounted, id)) {
    s.RepositoryCounted->erase(id);
    s.Mark("repository_counted", id);
  }
  // The mark claims that the evidence covers the whole session. It needs a complete transcript, no
  // blocked folder, and either a read from the start or an earlier mark to build on. A read from
  // seq 42 of an unmarked session sets nothing.
  if (r.complete && looked && (r.readWhole || counted)) {
    Put(s, s.RepositoryCounted, "repository_counted", id, true);
    Put<int64_t>(s, s.RepositoryEntriesVersion, "repository_entries_version", id, 1);
  }
}

// Runs inside a store update and merges by kind: detections and plan saves keep the earliest,
// activity the latest, claims the first one stored. Helper runs are added to the stored number, so
// d must not carry runs that an earlier pass counted.
void Apply(out::State& s, const SessionRun& r, const out::EvidenceResult& ev, bool looked,
           out::Detection& d) {
  const std::string& id = r.c.id;
  SaveRepository(s, r, ev.record, looked);
  for (const out::Detected& x : d.Detected) EarliestWins(s, s.Detected, "detected", x.ID, x);
  for (const out::AnnounceCall& a : d.Announces) {
    Put(s, s.Receipts, "receipts", out::AnnounceKey(a),
        out::Ref<out::AnnounceCall>(std::make_shared<const out::AnnounceCall>(a)));
  }
  for (const out::PlanSave& p : d.PlanSaves) EarliestWins(s, s.PlanSaves, "plan_saves", p.Slug, p);
  if (d.SubagentRuns) {
    // Counting starts afresh here, so the first times are emptied with it. The whole shelf is
    // marked because the emptying has no single key.
    if (!s.SubagentRuns) {
      s.SubagentRuns.emplace();
      s.SubagentFirstAt.emplace();
      s.MarkShelf("subagent_first_at");
    }
    for (const auto& [name, n] : *d.SubagentRuns) {
      // Adds to the stored count: 3 held and 2 found gives 5.
      Put<int64_t>(s, s.SubagentRuns, "subagent_runs", name, IntOf(s.SubagentRuns, name) + n);
      if (!d.SubagentFirstAt) continue;
      auto first = d.SubagentFirstAt->find(name);
      if (first == d.SubagentFirstAt->end()) continue;
      if (!s.SubagentFirstAt) s.SubagentFirstAt.emplace();
      auto held = s.SubagentFirstAt->find(name);
      if (held == s.SubagentFirstAt->end() || first->second < held->second)
        Put(s, s.SubagentFirstAt, "subagent_first_at", name, first->second);
    }
  }
  if (!d.ActivityTool.empty()) {
    const out::Activity* held = nullptr;
    if (s.Activity) {
      auto it = s.Activity->find(id);
      if (it != s.Activity->end()) held = it->second.get();
    }
    // Only a strictly later activity replaces the held one, so reading old events again cannot
    // turn it back.
    if (held == nullptr || d.ActivityAt > held->At) {
      Put(s, s.Activity, "activity", id,
          out::Ref<out::Activity>(std::make_shared<const out::Activity>(
              out::Activity{d.ActivityTool, d.ActivityTarget, d.ActivityAt})));
    }
  }
  for (const out::DetectSpawn& sp : d.Spawns) {
    // A codex spawn is keyed by session and receipt, as in "ses_1|r7"; others are keyed by the
    // receipt alone.
    const std::string key = sp.Codex ? id + "|" + sp.Receipt : sp.Receipt;
    out::SpawnRecord rec;
    const out::SpawnRecord* held = nullptr;
    if (s.Spawns) {
      auto it = s.Spawns->find(key);
      if (it != s.Spawns->end()) held = it->second.get();
    }
    // A known spawn only has its gaps filled. An end, thread or child path already set is not
    // replaced, and the two flags can turn on but not off. Type, step, brief and start stay as
    // first stored.
    if (held != nullptr) {
      rec = *held;
      if (rec.EndedAt == Time{} && sp.EndedAt != Time{}) rec.EndedAt = sp.EndedAt;
      if (rec.Thread.empty()) rec.Thread = sp.Thread;
      if (rec.ChildPath.empty()) rec.ChildPath = sp.ChildPath;
      rec.Background = rec.Background || sp.Background;
      rec.Refused = rec.Refused || sp.Refused;
      // Seeing the same spawn again changes nothing, so no write or mark is made.
      if (rec == *held) continue;
    } else {
      rec = out::SpawnRecord{.Receipt = sp.Receipt, .Parent = id, .Type = sp.Type,
                             .Step = sp.Step, .Brief = sp.Brief, .At = sp.At,
                             .EndedAt = sp.EndedAt, .Cwd = r.c.cwd, .Thread = sp.Thread,
                             .Background = sp.Background, .Refused = sp.Refused,
                             .Codex = sp.Codex, .ChildPath = sp.ChildPath};
    }
    Put(s, s.Spawns, "spawns", key,
        out::Ref<out::SpawnRecord>(std::make_shared<const out::SpawnRecord>(rec)));
  }
  // Ends come after spawns, so an end read together with its start finds the record just stored.
  // An end with no stored spawn is passed over.
  for (const out::DetectSpawnEnd& end : d.SpawnEnds) {
    if (!s.Spawns) break;
    auto it = s.Spawns->find(end.Receipt);
    if (it == s.Spawns->end() || !it->second) continue;
    out::SpawnRecord rec = *it->second;
    if (rec.Thread.empty()) rec.Thread = end.Thread;
    // An end that is not finished may still give the thread, but it sets no end time.
    if (rec.EndedAt == Time{} && end.Finished) rec.EndedAt = end.At;
    if (rec == *it->second) continue;
    Put(s, s.Spawns, "spawns", end.Receipt,
        out::Ref<out::SpawnRecord>(std::make_shared<const out::SpawnRecord>(rec)));
  }
  for (const out::PendingPRCreate& p : d.PRPending) {
    out::PutPending(s, p);
    s.Mark("pending_pr_creates", out::PendingKey(p));
  }
  // The same ends are walked again for pending creates, after those of this read were stored. The
  // key joins session and receipt. Stored records are const, so a copy is filled in and put back.
  for (const out::DetectSpawnEnd& end : d.SpawnEnds) {
    if (!s.PendingPRCreates) break;
    const std::string key = id + "|" + end.Receipt;
    auto it = s.PendingPRCreates->find(key);
    if (it == s.PendingPRCreates->end() || !it->second) continue;
    out::PendingPRCreate p = *it->second;
    out::FillPendingEnd(&p, end);
    Put(s, s.PendingPRCreates, "pending_pr_creates", key,
        out::Ref<out::PendingPRCreate>(std::make_shared<const out::PendingPRCreate>(p)));
  }
  // Set even when no spawn was found. This mark and the subagent and claim marks below let the
  // next pass resume; with one of them missing it starts again from 0.
  Put(s, s.SpawnCounted, "spawn_counted", id, true);
  // An incomplete transcript leaves the version as it was, so the next pass replays the session
  // once more.
  if (r.codexReplay && r.complete) Put<int64_t>(s, s.CodexSpawnVersion, "codex_spawn_version", id, 1);
  for (const out::Claim& cl : d.Claims) {
    if (Has(s.Claims, cl.Receipt)) continue;
    Put(s, s.Claims, "claims", cl.Receipt, out::Ref<out::Claim>(std::make_shared<const out::Claim>(cl)));
  }
  Put(s, s.SubagentCounted, "subagent_counted", id, true);
  Put(s, s.ClaimCounted, "claim_counted", id, true);
  // Without an event read, LastSeq is negative, and saving it would send the next pass back to the
  // start.
  if (d.LastSeq >= 0) {
    Put(s, s.Scanned, "scanned", id,
        out::Ref<out::Scan>(std::make_shared<const out::Scan>(out::Scan{id, d.LastSeq, d.LastAt})));
  }
}

// Sorting puts duplicates side by side, which std::unique needs to drop them: {b, a} with {b}
// gives {a, b}.
std::vector<std::string> SortedUnion(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// Under st.mu. The horizon's start moves with the clock at every pass, and
// the topic's steady key leaves it out: a pass that moved only it asks for
// no rebuild, or an idle daemon rebuilt the outputs topic, and the topics
// built with it, at every pass to send nothing.
void KeepScanLocked(ScanState& st, const wire::OutputScan& rec) {
  // Takes both records by value, so clearing since leaves the real ones alone.
  auto same = [](wire::OutputScan a, wire::OutputScan b) {
    a.since = b.since = Time{};
    return a == b;
  };
  if (!st.outScan || !same(*st.outScan, rec)) ++st.outScanGen;
  // Stored even when the generation stays put, so LastScan shows the current horizon start.
  st.outScan = rec;
}

void Store(ScanState& st, const wire::OutputScan& rec) {
  std::lock_guard lock(st.mu);
  KeepScanLocked(st, rec);
}

}  // namespace

ScanState& StateOf(engine::Engine& e) { return e.Needs().StateOf<ScanState>(); }

// Does nothing until a fold is installed. The fold runs without st.mu, so it may use ScanState
// itself.
void FoldAnnouncedPRs(engine::Engine& e, Time now) {
  ScanState& st = StateOf(e);
  std::function<void(engine::Engine&, Time)> fold;
  {
    std::lock_guard lock(st.mu);
    fold = st.foldAnnounced;
  }
  if (fold) fold(e, now);
}

// The config is copied once, so a later change to the interval does not reach a pass already made.
// The callbacks refer to the engine and its loop link, and both must outlive the pass.
passes::Pass CyclePass(engine::Engine& e) {
  const config::Config cfg = e.Config();
  passes::OutputsOps ops;
  ops.scan = [&e](Time now) {
    const wire::OutputScan r = ScanOutputs(e, now);
    return passes::OutputsScan{.sessions = r.sessions, .files = r.files, .bytes = r.bytes};
  };
  ops.fold = [&e] { FoldAnnouncedPRs(e, SystemClock().Now()); };
  ops.tell = TellSlots(e);
  ops.log_idle = cfg.BuildTiming;
  // An interval of zero or less becomes 20 seconds.
  const Duration every = cfg.OutputsInterval > Duration::zero() ? cfg.OutputsInterval : 20 * kSecond;
  const passes::LoopLink& link = e.Needs().StateOf<passes::LoopLink>();
  return passes::OutputsPass(std::move(ops), every, link.Logger(), [&link] { link.Wake(); });
}

// Each slot looks up its function when called, so one installed after this list was made still
// runs. The list follows kTellSlots, and an empty slot does nothing.
std::vector<std::function<void(Time)>> TellSlots(engine::Engine& e) {
  std::vector<std::function<void(Time)>> out;
  for (const char* name : kTellSlots) {
    out.push_back([&e, name](Time now) {
      ScanState& st = StateOf(e);
      std::function<void(engine::Engine&, Time)> tell;
      {
        std::lock_guard lock(st.mu);
        if (auto it = st.tells.find(name); it != st.tells.end()) tell = it->second;
      }
      if (tell) tell(e, now);
    });
  }
  return out;
}

// Empty until a first pass has stored its record; a pass that could not read the store leaves one
// too.
std::optional<wire::OutputScan> LastScan(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  return st.outScan;
}

// The key is the generation, so it changes when a kept scan differs in more than its horizon
// start.
void InstallOutputsMemoKeys(engine::Engine& e) {
  e.Needs().SetMemoKey("outscan", [&e] {
    ScanState& st = StateOf(e);
    std::lock_guard lock(st.mu);
    return st.outScanGen;
  });
}

wire::OutputScan ScanOutputs(engine::Engine& e, Time now) {
  ScanState& st = StateOf(e);
  const config::Config cfg = e.Config();
  wire::OutputScan rec;
  rec.horizon_s = cfg.OutputsHorizon / kSecond;
  const Time since = now - cfg.OutputsHorizon;
  rec.since = since;

  auto* handle = engine::OutputsDb(e.Outputs());
  if (handle == nullptr) {
    rec.detail = "the outputs store could not be read this pass, so nothing was scanned: "
                 "this engine has no outputs store";
    Store(st, rec);
    return rec;
  }
  out::Store& store = *handle;
  std::shared_ptr<const out::State> prev = store.Snapshot();
  // Without a readable store the positions in the snapshot mean nothing, so the pass ends here.
  // The record is still stored, so LastScan can tell why.
  if (std::string why = store.ReadFailed(); !why.empty()) {
    rec.detail = "the outputs store could not be read this pass, so nothing was scanned: " + why;
    Store(st, rec);
    return rec;
  }

  // Choosing the sessions.
  std::vector<Cand> cands = e.WithLock([&] { return ChooseLocked(e, cfg, since); });

  std::function<bool(const std::vector<std::string>&, Time)> retry;
  std::function<bool(const std::string&)> machine;
  out::RepoResolver* resolver = nullptr;
  std::map<std::string, std::vector<std::string>> blocked;
  {
    std::lock_guard lock(st.mu);
    retry = st.retryPending;
    machine = st.failedForTheMachine;
    resolver = st.resolver;
    // A copy for the whole loop; changes made along the way go to st.repositoryBlocked.
    blocked = st.repositoryBlocked;
  }
  if (!retry) retry = [](const std::vector<std::string>& f, Time t) { return out::RetryPending(f, t); };
  if (!machine) machine = [](const std::string& root) { return out::FailedForTheMachine(root); };
  if (resolver == nullptr) resolver = &out::DefaultRepoResolver();

  const int64_t max = cfg.TxMax > 0 ? cfg.TxMax : txread::Reader::kDefaultMax;
  std::vector<out::Detected> seen;
  std::map<std::string, int64_t> bytesNow;
  std::set<std::string> candIDs;

  // True when staying out is switched on and a blocked folder lies in a checkout that failed for
  // the machine. The session is then skipped with nothing written, so its next read starts from
  // the same position.
  auto keptOut = [&](const std::vector<std::string>& folders) {
    if (!out::StayOut()) return false;
    for (const std::string& f : folders) {
      const std::string root = out::CheckoutRoot(f);
      if (!root.empty() && machine(root)) return true;
    }
    return false;
  };
  // Points into the snapshot, so it is valid while prev is held.
  auto storedRepo = [&](const std::string& id) -> const out::WorkingRepository* {
    if (!prev->WorkingRepositories) return nullptr;
    auto it = prev->WorkingRepositories->find(id);
    return it != prev->WorkingRepositories->end() ? it->second.get() : nullptr;
  };

  for (const Cand& c : cands) {
    candIDs.insert(c.id);
    SessionRun run{.c = c};
    int64_t from = 0;
    if (prev->Scanned) {
      auto it = prev->Scanned->find(c.id);
      // Resumes after the last event read: a stored Seq of 41 gives 42.
      if (it != prev->Scanned->end() && it->second) from = it->second->Seq + 1;
    }
    // Kept from before the reset below, so that a session read again can be told from a new one.
    const int64_t resumeAt = from;
    run.codexReplay = c.runtime == "codex" && IntOf(prev->CodexSpawnVersion, c.id) < 1;
    // If any kind was never counted for this session, detection reads from the start to find it.
    if (run.codexReplay || !True(prev->SubagentCounted, c.id) || !True(prev->ClaimCounted, c.id) ||
        !True(prev->SpawnCounted, c.id))
      from = 0;
    const bool counted = True(prev->RepositoryCounted, c.id);
    // The evidence can skip the start only if the session resumes, is marked counted and has
    // entries version 1 or later. Resuming at 42 with version 0 still reads all of it.
    run.readWhole = !(from > 0 && counted && IntOf(prev->RepositoryEntriesVersion, c.id) >= 1);
    const std::vector<std::string>* kept = nullptr;
    // While the retry function answers true for the folders blocked earlier, the evidence is read
    // from the resume position only, and the earlier list is carried along.
    if (auto it = blocked.find(c.id);
        it != blocked.end() && from > 0 && !counted && retry(it->second, now)) {
      run.readWhole = false;
      kept = &it->second;
    }

    // A session with no transcript file to name cannot be loaded.
    std::shared_ptr<txread::Transcript> loaded =
        c.refs.empty() ? nullptr : e.Needs().LoadTranscript(c.id, c.runtime, c.refs);
    // With no transcript, the session's own folder is the only evidence. The read position is not
    // touched, and the run counts as incomplete, so no counted mark is set.
    if (!loaded) {
      std::vector<wire::TxEvent> evs = WithFolder({}, c);
      out::EvidenceResult ev = out::RepositoryEvidenceBlocked(storedRepo(c.id), c.cwd, evs, *resolver);
      if (keptOut(ev.blocked)) continue;
      run.complete = false;
      (void)store.Update([&](out::State& s) { SaveRepository(s, run, ev.record, ev.blocked.empty()); });
      continue;
    }
    const txread::Transcript& tx = *loaded;
    const std::vector<wire::TxFile> files = tx.Files();
    const int64_t readNow = tx.View([](const txread::TranscriptState& s) { return s.ReadBytes; });
    bytesNow[c.id] = readNow;
    {
      std::lock_guard lock(st.mu);
      auto was = st.readBytes.find(c.id);
      // Reports growth since the last pass: 1000 then 1500 adds 500. If the number fell, to 300
      // say, the earlier value is ignored and all 300 count.
      const int64_t before = was != st.readBytes.end() && was->second <= readNow ? was->second : 0;
      rec.bytes += readNow - before;
    }
    rec.sessions += 1;
    rec.files += static_cast<int64_t>(files.size());
    run.complete = tx.Complete();

    std::vector<wire::TxEvent> events = tx.Spine(from, max, c.id);
    // Evidence may go back to the start while detection reads new events only, so outputs are not
    // detected twice just to find the repository.
    std::vector<wire::TxEvent> evidence =
        from > 0 && run.readWhole ? tx.Spine(0, max, c.id) : events;
    evidence = WithFolder(std::move(evidence), c);
    out::EvidenceResult ev = out::RepositoryEvidenceBlocked(storedRepo(c.id), c.cwd, evidence, *resolver);
    if (keptOut(ev.blocked)) continue;
    const bool looked = ev.blocked.empty();
    // A partial read did not look at the earlier blocked folders again, so they stay listed,
    // joined by any new ones. Otherwise this read's list replaces the old one, and an empty list
    // clears the entry.
    std::vector<std::string> nowBlocked =
        kept ? (ev.blocked.empty() ? *kept : SortedUnion(*kept, ev.blocked)) : ev.blocked;
    {
      std::lock_guard lock(st.mu);
      if (nowBlocked.empty()) {
        st.repositoryBlocked.erase(c.id);
      } else {
        st.repositoryBlocked[c.id] = std::move(nowBlocked);
      }
    }
    // With no new events there is nothing to detect, but the repository evidence may still have
    // changed.
    if (events.empty()) {
      (void)store.Update([&](out::State& s) { SaveRepository(s, run, ev.record, looked); });
      continue;
    }
    out::Detection d =
        out::DetectWith(c.id, c.cwd, events, out::OpenPendingFor(*prev, c.id, now, cfg.OutputsHorizon));
    if (NothingFound(d)) continue;
    seen.insert(seen.end(), d.Detected.begin(), d.Detected.end());
    // A counted session read again from its start has its helper runs up to
    // where it was read counted already.
    if ((run.codexReplay || (resumeAt > 0 && from == 0)) && True(prev->SubagentCounted, c.id))
      d.SubagentRuns.reset();
    (void)store.Update([&](out::State& s) { Apply(s, run, ev, looked, d); });
  }

  // The follow-up slots, in their order.
  std::map<std::string, FollowUpFn> followUps;
  {
    std::lock_guard lock(st.mu);
    followUps = st.followUps;
  }
  HandoffRead handoff;
  // One HandoffRead is shared by the slots of this pass, along with the detections gathered above.
  const FollowUpRun fr{e, now, seen, &handoff};
  for (const char* name : kFollowUpSlots) {
    auto it = followUps.find(name);
    if (it == followUps.end() || !it->second) continue;
    (void)it->second(fr);  // each slot reports its own failures
  }

  {
    std::lock_guard lock(st.mu);
    rec.detail = kDetail;
    // Read after the slots have run, so a number they set in this pass is the one reported.
    if (st.moSkipped > 0) {
      rec.detail += fmt::format(
          " — and {} plan(s) published through mo before the horizon are history rather than new "
          "work, so they are not listed here; `mo plan list` has them all",
          st.moSkipped);
    }
    if (cfg.OutputsSessions > 0 && rec.sessions >= cfg.OutputsSessions) rec.detail += kCapped;
    // Drops sessions that were not chosen this time, so the maps do not grow without end. One that
    // returns later has its full size counted again.
    std::erase_if(st.repositoryBlocked, [&](const auto& kv) { return !candIDs.contains(kv.first); });
    for (auto& [id, n] : bytesNow) st.readBytes[id] = n;
    std::erase_if(st.readBytes, [&](const auto& kv) { return !candIDs.contains(kv.first); });
    // The mutex is already held here, so Store, which takes it, cannot be used.
    KeepScanLocked(st, rec);
  }
  return rec;
}

}  // namespace kesh::topics::outputs
