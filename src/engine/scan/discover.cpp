// The registry half of a scan: the index turned into discovered sessions,
// the declarations read ahead, the processes that hold transcripts, and one
// registry update that applies all of it; the transcript sources' states.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/stages.h"
#include "base/strings.h"
#include "base/thread.h"
#include "blindlog/clocks.h"
#include "claudetx/scanner.h"
#include "codextx/rollout.h"
#include "engine/catalog.h"
#include "engine/declarations.h"
#include "engine/maintain/doors.h"
#include "engine/marks/marks.h"
#include "engine/scan/scan_steps.h"
#include "engine/scan/scan.h"
#include "engine/scan/transcript_reads.h"
#include "engine/stores.h"
#include "hooks/checkouts.h"
#include "procs/watcher.h"
#include "registry/bind.h"
#include "registry/forget.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::engine {

namespace discover_internal {

bool Under(const std::string& root, const std::string& p) {
  return !root.empty() && p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/';
}

// The runtime of a transcript path; empty outside both trees.
std::string_view RuntimeOf(const config::Config& cfg, const std::string& p) {
  if (Under(cfg.ClaudeProjects, p)) return "claude_code";
  if (Under(cfg.CodexSessions, p)) return "codex";
  return {};
}

}  // namespace discover_internal

using discover_internal::RuntimeOf;

namespace {

// How many files ahead discovery fetches what it reads of them.
constexpr size_t kLookAhead = 8;

void PrefetchState(const txindex::FileState* st) {
  if (st == nullptr) return;
  const char* p = reinterpret_cast<const char*>(st);
  for (size_t off = 0; off < sizeof *st; off += 64) __builtin_prefetch(p + off);
}

// The texts of a state that discovery reads, where they are not inside it.
void PrefetchTexts(const txindex::FileState* st) {
  if (st == nullptr) return;
  for (const std::string* s : {&st->SessionID, &st->Cwd, &st->ThreadID, &st->Title, &st->FirstPrompt})
    __builtin_prefetch(s->data());
}

}  // namespace

std::string_view RuntimeOfPath(const config::Config& cfg, const std::string& path) {
  return RuntimeOf(cfg, path);
}

ScanReads EngineScan::ReadForScan() {
  ScanState& sc = s_;
  // The declarations' walks up from every session's folder share their
  // parents; the next scan looks at the disk afresh.
  hooks::WalkMemo walks;
  hooks::StandingPass pass;
  DeclarationScan ds = ScanDeclarations(pass);
  std::map<std::string, std::string> prev_homes;
  std::map<std::string, std::vector<std::string>> prev_roots;
  {
    kesh::MutexLock lock(sc.homes_mu);
    prev_homes = sc.built_in_homes;
    prev_roots = sc.built_in_roots;
  }
  ScanReads out;
  out.ends = std::move(ds.file_ends);
  if (ds.st) {
    BuiltInHold hold;
    hold.all = ds.no_rulebook;
    hold.unplaced = ds.unplaced;
    hold.roots = prev_roots;
    hold.kept_out = ds.kept_out;
    BuiltInEnds be = BuiltInEndingAnswers(*ds.st, ds.decls, hold, n_.keep_out);
    for (auto& [id, file] : be.ended) out.ends[id] = std::move(file);
    if (!ds.no_rulebook) {
      for (const std::string& id : be.kept) {
        if (!ds.homes.contains(id)) {
          if (auto it = prev_homes.find(id); it != prev_homes.end()) ds.homes[id] = it->second;
        }
        if (!ds.roots.contains(id)) {
          if (auto it = prev_roots.find(id); it != prev_roots.end()) ds.roots[id] = it->second;
        }
      }
    }
  }
  if (registry::Registry* reg = n_.registry; reg != nullptr && !sc.scan_cwds.empty()) {
    if (auto got = reg->Folders().ResolveScopes(sc.scan_cwds)) out.scopes = std::move(*got);
  }
  out.decls = std::move(ds.decls);
  out.built_in_homes = std::move(ds.homes);
  out.built_in_roots = std::move(ds.roots);
  out.keep_homes = ds.no_rulebook;
  return out;
}

std::vector<registry::Discovered> EngineScan::DiscoverLocked(Time now) {
  ScanState& sc = s_;
  const Time horizon = now - n_.cfg->Retention;
  sc.idx.clear();
  sc.used = 0;
  sc.backfills = 0;
  sc.owner_words_owed.clear();
  sc.kept_discovery.reset();
  // Read before the walk: a state that moves during it moves these too.
  const uint64_t states_gen = n_.index->StatesGen();
  const size_t files = n_.index->Len();
  bool stale = false;
  const std::map<std::string, std::string>& names = sc.codex_names.NamesFor(n_.cfg->CodexIndex);
  std::map<std::string, RecapFact> recaps;
  const claudetx::Scanner* cs = sc.claude_scan.get();
  const codextx::Scanner* xs = sc.codex_scan.get();
  // At most one session per file: one step of growth instead of a dozen,
  // each moving every accumulator made so far.
  if (sc.accs.capacity() < n_.index->Len()) sc.accs.reserve(n_.index->Len());

  // Each session is made where it is returned: made in its accumulator,
  // resetting and then moving it cost a fifth of the discovery.
  std::vector<registry::Discovered> found;
  auto acc_of = [&](std::string_view runtime, std::string_view native) -> size_t {
    std::string key(runtime);
    key.push_back('\n');
    key += native;
    auto [it, fresh] = sc.idx.try_emplace(std::move(key), sc.used);
    if (fresh) {
      if (sc.used == sc.accs.size()) sc.accs.emplace_back();
      DiscAcc& a = sc.accs[sc.used++];
      a.threads.clear();  // keeps its buckets for the next scan
      registry::Discovered& d = found.emplace_back();
      d.Runtime = std::string(runtime);
      d.NativeID = std::string(native);
      a.have_main = a.have_title = false;
      a.main_mod = a.title_conv = Time{};
      a.main_path = a.title_path = nullptr;
    }
    return it->second;
  };

  // The files in the index's order, each with what the first pass decided;
  // the full backfills (each a read of the file's two ends) then run on the
  // scan's workers, and the second pass takes the files in the same order,
  // so the owed words, the accumulators and the cap see what one pass would.
  struct Look {
    std::string path;
    txindex::StatePtr st;
    std::string_view runtime;
    bool claude = false;
    bool past = false;  // older than the horizon: only its owed words count
    bool owed = false;
    bool backfill = false;
  };
  std::vector<Look> looks;
  looks.reserve(n_.index->Len());
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& cur) {
    if (!cur) return;
    const std::string_view runtime = RuntimeOf(*n_.cfg, p);
    const bool claude = runtime == "claude_code";
    // A look is made only for a file kept: most are older than the horizon,
    // and copying every path was most of this pass's work.
    if (cur->ModTime < horizon) {
      if (claude && cs && cs->OwnerWordsOwed(*cur))
        looks.push_back(Look{
            .path = p, .st = cur, .runtime = runtime, .claude = true, .past = true, .owed = true});
      return;
    }
    if (runtime.empty()) return;
    Look l{.path = p, .st = cur, .runtime = runtime, .claude = claude};
    txindex::StatePtr& st = l.st;
    if (st->MetaVersion < txindex::kMetaVersion) {
      // A backfill moves the index, and a capped one leaves more to do.
      stale = true;
      bool left = false;
      const bool cheap = claude ? (cs && cs->StampsWithoutRead(*st))
                                : codextx::NeedsNoRead(st->MetaVersion);
      if (cheap) {
        n_.transcripts->AssertHeld();  // the transcripts part shares n_.mu
        st = n_.transcripts->BackfillLocked(p, [&](txindex::FileState& f) {
          if (claude) {
            cs->Backfill(f);
          } else if (xs) {
            xs->Backfill(f);
          }
        });
      } else if (claude && cs && st->MetaVersion <= claudetx::kMetaOwesOptions &&
                 cs->OwnerWordsOwed(*st)) {
        l.owed = true;
        left = true;
      }
      if (!left && st->MetaVersion < txindex::kMetaVersion && sc.backfills < kMaxBackfills) {
        ++sc.backfills;
        l.backfill = true;
      }
    }
    looks.push_back(std::move(l));
  });

  std::vector<size_t> full;
  for (size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].backfill) full.push_back(i);
  }
  ForEachOnPool(full.size(), ScanWorkers(sc.workers), [&](size_t k) {
    Look& l = looks[full[k]];
    n_.transcripts->AssertHeld();  // the caller of the pool holds n_.mu
    l.st = n_.transcripts->BackfillLocked(l.path, [&](txindex::FileState& f) {
      if (l.claude) {
        if (cs) cs->Backfill(f);
      } else if (xs) {
        xs->Backfill(f);
      }
    });
  });

  // A thread below a Codex thread is filed under the session at the top of
  // its chain; one that reaches no single top counts for no session.
  n_.transcripts->AssertHeld();
  const std::shared_ptr<const ownerIndex> owners = n_.transcripts->OwnerIndexLocked();
  found.reserve(looks.size());  // at most a session a file
  for (size_t i = 0; i < looks.size(); ++i) {
    // The states were made on the readers' threads: the lines this loop
    // reads of the ones ahead are fetched meanwhile, their texts once the
    // states themselves have come.
    if (i + 2 * kLookAhead < looks.size()) PrefetchState(looks[i + 2 * kLookAhead].st.get());
    if (i + kLookAhead < looks.size()) PrefetchTexts(looks[i + kLookAhead].st.get());
    Look& l = looks[i];
    const std::string& p = l.path;
    const txindex::StatePtr& st = l.st;
    const std::string_view runtime = l.runtime;
    const bool claude = l.claude;
    if (l.backfill) l.owed = claude && cs && cs->OwnerWordsOwed(*st);
    if (l.owed) sc.owner_words_owed.push_back(p);
    if (l.past) continue;
    const bool thread = claude ? claudetx::IsSidechain(p) : !st->ThreadID.empty();
    const std::string_view owner = OwnerIn(*owners, !claude, st->ThreadID, st->SessionID);
    if (owner.empty()) continue;
    if (thread) {
      std::string id = st->ThreadID.empty() ? ThreadIDFromPath(p) : st->ThreadID;
      if (id.empty()) continue;
      const size_t at = acc_of(runtime, owner);
      registry::DiscoveredThread& t = sc.accs[at].threads[id];
      t.Type = st->ThreadType;
      t.ID = std::move(id);
      t.Brief = st->Brief;
      t.StartedAt = st->FirstAt;
      // The records' own time, not the file's: a restored copy is as old
      // as what it holds.
      t.LastWrite = st->RecordTime();
      if (t.LastWrite > found[at].LastWrite) found[at].LastWrite = t.LastWrite;
      continue;
    }
    if (!st->Recap.empty() && !st->RecapSession.empty()) {
      std::string key = std::string(runtime) + "|" + st->RecapSession;
      auto it = recaps.find(key);
      if (it == recaps.end() || st->RecapAt > it->second.at) {
        recaps[std::move(key)] = RecapFact{st->Recap, st->RecapAt};
      }
    }
    const size_t at = acc_of(runtime, owner);
    DiscAcc& a = sc.accs[at];
    registry::Discovered& d = found[at];
    if (d.StartedAt == Time{}) {
      d.StartedAt = st->FirstAt;
    } else if (st->FirstAt != Time{} && st->FirstAt < d.StartedAt) {
      d.StartedAt = st->FirstAt;
    }
    if (!st->Cwd.empty()) d.Cwd = st->Cwd;
    if (!st->Model.empty()) d.Model = st->Model;
    std::string title = st->Title;
    if (!st->AITitle.empty() && st->AITitleSession == st->SessionID) title = st->AITitle;
    if (!claude) {
      if (auto it = names.find(st->SessionID); it != names.end()) title = it->second;
    }
    if (!title.empty()) {
      if (!a.have_title || st->LastConvAt > a.title_conv ||
          (st->LastConvAt == a.title_conv && p > *a.title_path)) {
        a.have_title = true;
        a.title_conv = st->LastConvAt;
        a.title_path = &p;
        d.Brief = std::move(title);
        d.BriefSource = "title";
      }
    } else if (d.Brief.empty() && !st->FirstPrompt.empty()) {
      d.Brief = st->FirstPrompt;
      d.BriefSource = "first_prompt";
    }
    if (d.Agent.empty() && !st->Agent.empty()) {
      d.Agent = st->Agent;
      d.AgentSource = st->AgentSource;
    }
    if (const Time written = st->RecordTime(); written > d.LastWrite) d.LastWrite = written;
    if (st->LastConvAt > d.LastConvAt) d.LastConvAt = st->LastConvAt;
    if (!a.have_main || st->ModTime > a.main_mod || (st->ModTime == a.main_mod && p > *a.main_path)) {
      a.have_main = true;
      a.main_mod = st->ModTime;
      a.main_path = &p;
      d.LimitHitAt = st->LimitHitAt;
    }
  }

  for (size_t i = 0; i < sc.used; ++i) {
    DiscAcc& a = sc.accs[i];
    registry::Discovered& d = found[i];
    d.Threads.reserve(a.threads.size());
    for (auto& [id, t] : a.threads) d.Threads.push_back(std::move(t));
    a.threads.clear();
    a.main_path = a.title_path = nullptr;
  }
  sc.session_recaps = std::make_shared<const std::map<std::string, RecapFact>>(std::move(recaps));
  if (sc.keep_discovery && !stale) {
    sc.kept_discovery = ScanState::KeptDiscovery{now, states_gen, files, cs, xs, names, {}};
  }
  return found;
}

const std::vector<registry::Discovered>* EngineScan::KeptDiscoveryLocked(Time now) {
  ScanState& sc = s_;
  if (!sc.kept_discovery) return nullptr;
  if (!SameReadsLocked(*sc.kept_discovery, now)) {
    sc.kept_discovery.reset();
    return nullptr;
  }
  ++sc.discoveries_taken;
  return &sc.kept_discovery->found;
}

bool EngineScan::SameReadsLocked(const ScanState::KeptDiscovery& k, Time now) const {
  ScanState& sc = s_;
  // Everything the discovery reads: the time, every indexed state, the
  // readers and the Codex names. Its other results (the owed words, the
  // recaps, the accumulators) are still the ones it left.
  return k.now == now && k.states_gen == n_.index->StatesGen() && k.files == n_.index->Len() &&
         k.claude_scan == sc.claude_scan.get() && k.codex_scan == sc.codex_scan.get() &&
         k.names == sc.codex_names.NamesFor(n_.cfg->CodexIndex);
}

void EngineScan::DiscoverAhead(Time now) {
  // The attach of a registry made beside can replace indexed states.
  if (n_.registry_being_made() != nullptr) return;
  StageTimer ahead("  discovery ahead");
  MutexLock lock(*n_.mu);
  ScanState& sc = s_;
  sc.ahead_discovery.reset();
  std::vector<registry::Discovered> found = DiscoverLocked(now);
  // Read after: what was found is of the states its own backfills left, as
  // the discovery in its old place would have found them.
  sc.ahead_discovery = ScanState::KeptDiscovery{
      now, n_.index->StatesGen(), n_.index->Len(), sc.claude_scan.get(), sc.codex_scan.get(),
      sc.codex_names.NamesFor(n_.cfg->CodexIndex), std::move(found)};
}

const std::vector<registry::Discovered>* EngineScan::AheadDiscoveryLocked(Time now) {
  ScanState& sc = s_;
  if (!sc.ahead_discovery) return nullptr;
  if (!SameReadsLocked(*sc.ahead_discovery, now)) {
    sc.ahead_discovery.reset();
    // What the ahead discovery kept for a next scan, which is as stale.
    sc.kept_discovery.reset();
    return nullptr;
  }
  ++sc.ahead_taken;
  return &sc.ahead_discovery->found;
}

namespace {

// Every topic the pid probe's marks reach, in the catalog's order: what a
// move of processes that cannot be told session by session makes stale.
std::vector<std::string> PIDMovedTopics(const Catalog& catalog) {
  std::vector<std::string> out;
  if (const std::vector<TopicTarget>* targets = catalog.TargetsOf(kGroupPIDs)) {
    for (const TopicTarget& t : *targets)
      if (std::find(out.begin(), out.end(), t.topic) == out.end()) out.emplace_back(t.topic);
  }
  return out;
}

// The process table read on a thread of its own; joined when taken or let go.
struct EarlyTable {
  std::thread reader;
  std::optional<Result<std::vector<procs::Proc>>> got;
  Result<std::vector<procs::Proc>> Take() {
    if (reader.joinable()) reader.join();
    if (!got) return procs::ListProcs(procs::RuntimeCommand);
    Result<std::vector<procs::Proc>> out = std::move(*got);
    got.reset();
    return out;
  }
  ~EarlyTable() {
    if (reader.joinable()) reader.join();
  }
};

}  // namespace

// A new watcher for these roots, with the test's operations when it set any;
// true when the watcher was made.
static bool EnsureWatcher(ScanState& sc, const std::vector<std::string>& roots) {
  if (sc.pid_watch && sc.pid_watch->Watches(roots)) return false;
  sc.pid_watch = std::make_unique<procs::Watcher>(roots);
  if (sc.seams.watcher) sc.seams.watcher(*sc.pid_watch);
  return true;
}

std::pair<Duration, std::vector<std::string>> EngineScan::WatchedRoots() const {
  MutexLock lock(*n_.mu);
  std::vector<std::string> roots;
  for (const std::string* r : {&n_.cfg->ClaudeProjects, &n_.cfg->CodexSessions})
    if (!TrimSpace(*r).empty()) roots.push_back(*r);
  return {n_.cfg->PIDRecoveryInterval, std::move(roots)};
}

void EngineScan::ListProcessesEarly() {
  ScanState& sc = s_;
  auto [interval, roots] = WatchedRoots();
  // A test's own operations, or watching switched off, are left as they are.
  if (interval <= Duration::zero() || !EnsureWatcher(sc, roots) || sc.seams.watcher) return;
  auto early = std::make_shared<EarlyTable>();
  Result<std::thread> started = StartThread("a process table reader", [t = early.get()] {
    try {
      t->got = procs::ListProcs(procs::RuntimeCommand);
    } catch (const std::exception& ex) {
      Log(std::string("kesh: reading the process table failed: ") + ex.what());
    }
  });
  if (!started) return;
  early->reader = std::move(*started);
  // The first look takes the table read beside the walk; later ones read
  // their own, as the default does.
  sc.pid_watch->List = [early] { return early->Take(); };
}

std::pair<std::map<std::string, int64_t>, bool> EngineScan::ProbePIDs(Time now, bool new_file,
                                                                  bool moved) {
  ScanState& sc = s_;
  auto [interval, roots] = WatchedRoots();
  EnsureWatcher(sc, roots);
  procs::Watcher::Answer a = sc.pid_watch->Poll(now, interval, new_file, moved);
  std::map<std::string, int64_t> out;
  for (const auto& [p, pid] : a.paths) out.emplace(p, pid);
  return {std::move(out), a.changed};
}

std::map<std::string, int64_t> EngineScan::RecoveredFromLocked(
    const registry::State& st, const std::map<std::string, int64_t>& open) const {
  std::map<std::string, int64_t> out;
  for (const auto& [p, pid] : open) {
    txindex::StatePtr e = n_.index->Get(p);
    if (!e || e->SessionID.empty()) continue;
    const std::string_view runtime = RuntimeOf(*n_.cfg, p);
    if (runtime.empty()) continue;
    out[registry::SessionID(st.MachineID, runtime, e->SessionID)] = pid;
  }
  return out;
}

void EngineScan::NotePIDMovesLocked(const std::map<std::string, int64_t>& old_map,
                                const std::map<std::string, int64_t>& new_map) {
  if (old_map == new_map) return;
  ScanState& sc = s_;
  registry::Registry* reg = n_.registry;
  if (reg == nullptr) {
    sc.pid_moves_whole = true;
    return;
  }
  std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  for (std::string& id :
       registry::RecoveredMoved(RecoveredFromLocked(*st, old_map), RecoveredFromLocked(*st, new_map)))
    sc.pid_moves.push_back(std::move(id));
}

void EngineScan::FlushPIDMoves() {
  std::vector<std::string> ids;
  bool whole = false;
  {
    MutexLock lock(*n_.mu);
    ids = std::exchange(s_.pid_moves, {});
    whole = std::exchange(s_.pid_moves_whole, false);
  }
  if (whole) n_.mark_topics(PIDMovedTopics(*n_.catalog));
  if (!ids.empty()) MarkPIDsMoved(n_.journal(), ids);
}

void EngineScan::NoteSourceLocked(std::string_view id, const std::string& root, std::string_view label,
                              const std::optional<Error>& err, Time now) {
  auto it = s_.sources.find(std::string(id));
  const bool known = it != s_.sources.end();
  // A root that does not exist (a runtime not installed, or not run yet)
  // holds nothing unseen: it is no unread source and opens no blind period.
  // Its tree is polled at every scan, so it is watched once it appears.
  if (err && !HasCode(*err, Code::kNotFound)) {
    if (known && it->second.unreadable()) return;
    s_.sources[std::string(id)] =
        registry::Source{std::string(id), "unreadable", now, UnreadableDetail(label, root)};
    if (BlindLog* blind = n_.blind) blind->SourceLost(id, now, err->text());
    return;
  }
  if (known && it->second.State == "ok") return;
  s_.sources[std::string(id)] = registry::Source{std::string(id), "ok", now, ""};
  if (BlindLog* blind = n_.blind) blind->SourceBack(id, now);
}

void EngineScan::ScanRegistryWithLocked(Time now, const std::map<std::string, int64_t>& pids,
                                    bool probed, ScanReads& in) {
  ScanState& sc = s_;
  StageTimer discovery("  discovery");
  std::vector<registry::Discovered> made;
  const std::vector<registry::Discovered>* ahead = AheadDiscoveryLocked(now);
  const std::vector<registry::Discovered>* kept = ahead != nullptr ? ahead : KeptDiscoveryLocked(now);
  if (kept == nullptr) made = DiscoverLocked(now);
  const std::vector<registry::Discovered>& found = kept != nullptr ? *kept : made;
  discovery.Stop();
  if (probed) {
    NotePIDMovesLocked(sc.open_pids, pids);
    sc.open_pids = pids;
  }
  const Time before = now - n_.cfg->Retention;
  const std::map<std::string, bool> readable = {
      {std::string(kSourceClaude), !sc.claude_root_err},
      {std::string(kSourceCodex), !sc.codex_root_err}};
  if (!in.keep_homes) {
    kesh::MutexLock lock(sc.homes_mu);
    sc.built_in_homes = std::move(in.built_in_homes);
    sc.built_in_roots = std::move(in.built_in_roots);
  }
  Time marks_before = before;
  if (n_.cfg->SweepChildTranscripts) marks_before = std::min(before, sc.swept_at);
  const bool reconcile = std::exchange(sc.scan_reconcile_due, false);

  registry::Registry* reg = n_.registry;
  if (reg != nullptr) {
    // Scopes: every folder of this scan, the previous scan's resolved ahead.
    std::vector<std::string> cwds = reg->Folders().CwdsForDiscovered(found);
    std::map<std::string, std::string> scopes;
    std::vector<std::string> missing;
    for (const std::string& c : cwds) {
      if (auto it = in.scopes.find(c); it != in.scopes.end()) {
        scopes.emplace(c, it->second);
      } else {
        missing.push_back(c);
      }
    }
    if (!missing.empty()) {
      if (auto got = reg->Folders().ResolveScopes(missing)) scopes.merge(*got);
    }
    sc.scan_cwds = std::move(cwds);
    StageTimer writing("  registry write");
    Status written = reg->Model().Update([&](registry::State& st) {
      for (const auto& [folder, scope] : scopes) st.scopes[folder] = scope;
      registry::ApplyTranscripts(st, found, now);
      registry::Declare(st, in.decls, now);
      for (const auto& [id, file] : in.ends) {
        const registry::Agent* a = st.FindAgent(id);
        if (a == nullptr || !a->Declared || a->DeclaredIn != file) continue;
        registry::Agent* e = st.EditAgent(id);
        e->Declared = false;
        e->DeclaredIn.clear();
        e->AlsoDeclaredIn.clear();
        st.Touch(id);
      }
      registry::DropOrphans(st, found, before, readable);
      registry::ForgetWithMarks(st, before, marks_before);
      if (reconcile) {
        st.ReconcileAll();
      } else {
        st.MarksComplete();
      }
    });
    writing.Stop();
    n_.note_write_locked(written ? "" : written.error().text());
  }
  StageTimer sources("  sources' states");
  NoteSourceLocked(kSourceClaude, n_.cfg->ClaudeProjects, "Claude", sc.claude_root_err, now);
  NoteSourceLocked(kSourceCodex, n_.cfg->CodexSessions, "Codex", sc.codex_root_err, now);
  sources.Stop();
  // Only a process that started watching beats: a one-shot verb's scan
  // moving the heartbeat would hide the gap a stopped daemon left.
  if (BlindLog* blind = n_.blind; blind && n_.watching())
    blind->Beat(now);
  StageTimer integ("  hook integrations");
  sc.integ = sc.seams.integrations ? sc.seams.integrations() : integrate::List();
  integ.Stop();
  StageTimer forget("  outputs forget");
  if (!sc.out_forgot_once || now - sc.out_forgot_at > kOutputsForgetEvery) {
    sc.out_forgot_once = true;
    sc.out_forgot_at = now;
    // Nothing to forget until the outputs store offers it.
    if (sc.seams.forget_outputs) {
      std::shared_ptr<const registry::State> st = reg ? reg->Model().Snapshot() : nullptr;
      sc.seams.forget_outputs(before, st.get());
    }
  }
  // Kept by move once this scan is done with it.
  if (ahead != nullptr && sc.kept_discovery)
    sc.kept_discovery->found = std::move(sc.ahead_discovery->found);
  if (kept == nullptr && sc.kept_discovery) sc.kept_discovery->found = std::move(made);
  sc.ahead_discovery.reset();
}

}  // namespace kesh::engine
