/*
 * Credits pull requests and files noticed in agent sessions to the work tasks those sessions held,
 * by calling RecordTouched on a work store. foldSeen drives it: it asks once for the attempts of
 * the sessions in a batch, builds a function that names the agent behind a session's thread, and
 * shares one rule for covered tasks between the pull request fold and the file fold.
 * storeChildLaunches separately writes launches found in transcripts onto stored detections, where
 * openerOf finds them without reading the transcript again. InstallFolds hooks this work into the
 * output scan as named follow-ups. The replaceable hooks live in ScanState, are copied under its
 * mutex and run after it is released.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "engine/family_needs.h"
#include "observed/observer.h"
#include "outputs/repository_evidence.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "repos/git_queries.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/handoffs.h"
#include "topics/outputs/scan.h"
#include "topics/outputs/snapshot.h"
#include "txread/txread.h"
#include "work/core/held.h"
#include "work/core/records.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/store.h"
#include "workbridge/repository_index.h"

namespace kesh::topics::outputs {

namespace out = kesh::outputs;

namespace {

// The rooms of a work store the folds ask, each borrowed from a store the
// caller holds open; verbs and held are never null.
struct foldRooms {
  kesh::work::Store* verbs = nullptr;
  kesh::work::HeldAttemptReader* held = nullptr;
  // From here down a pointer may be null: FoldStoreOf tests the two above and passes these on as
  // it finds them.
  kesh::work::DeclaredPRLister* declared = nullptr;
  kesh::work::RefLedger* ledger = nullptr;
  kesh::work::PRObservationInspector* inspector = nullptr;
  kesh::work::EventAnswerer* answerer = nullptr;
};

// A work store as the folds ask it.
class WorkDBFoldStore : public FoldStore {
 public:
  explicit WorkDBFoldStore(const foldRooms& r) : r_(r) {}
  Result<std::map<std::string, std::vector<kesh::work::HeldAttempt>>> SessionAttempts(
      const Context& ctx, const std::vector<std::string>& sessions) override {
    return r_.held->SessionAttempts(ctx, sessions);
  }
  Status RecordTouched(const Context& ctx, std::string_view task, const std::vector<std::string>& paths,
                       const std::vector<kesh::work::Ref>& refs, std::string_view source, Time at) override {
    return r_.verbs->RecordTouched(ctx, task, paths, refs, source, at);
  }
  Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context& ctx) override {
    return r_.verbs->HandedOffBranches(ctx);
  }
  kesh::work::DeclaredPRLister* Declared() override { return r_.declared; }
  kesh::work::RefLedger* Ledger() override { return r_.ledger; }
  kesh::work::PRObservationInspector* Inspector() override { return r_.inspector; }
  kesh::work::EventAnswerer* Answerer() override { return r_.answerer; }

 private:
  foldRooms r_;
};

// Joins the two as "s1|th1". ChildCredits::thread is looked up with the same shape, so a change
// here must be matched where those credits are filled.
std::string FoldThreadKey(const std::string& session, const std::string& thread) {
  return session + "|" + thread;
}

// The transcript's own description of the launch that started the thread.
std::string FoldChildLaunch(engine::Engine& e, const std::string& transcript, const std::string& thread) {
  ScanState& st = StateOf(e);
  // The hook is copied under the lock and called after the block ends, so it does not run with the
  // scan state's mutex held.
  std::function<std::string(const std::string&, const std::string&)> seam;
  {
    std::lock_guard lock(st.mu);
    seam = st.childLaunch;
  }
  if (seam) return seam(transcript, thread);
  const config::Config cfg = e.Config();
  return observed::ChildLaunch(transcript, thread,
                               txread::Roots(std::vector<std::string>{cfg.ClaudeProjects, cfg.CodexSessions}));
}

// Gives null for an engine without a registry. The shared pointer keeps one state alive for
// whoever holds it, so an opener keeps answering from the state it was built with.
std::shared_ptr<const registry::State> FoldRegistry(engine::Engine& e) {
  registry::Registry* reg = e.Reg();
  return reg != nullptr ? reg->Model().Snapshot() : nullptr;
}

// Kind and ID must match exactly while Repo ignores case, so number 7 in Acme/App and in acme/app
// is one pull request.
bool FoldSameRef(const kesh::work::Ref& a, const kesh::work::Ref& b) {
  return a.Kind == b.Kind && EqualFold(a.Repo, b.Repo) && a.ID == b.ID;
}

// Returns the first attempt of the task in list order, or null. The pointer leads into the given
// vector and holds as long as that vector is left unchanged.
const kesh::work::HeldAttempt* FoldAttemptOf(const std::vector<kesh::work::HeldAttempt>& attempts, std::string_view task) {
  for (const kesh::work::HeldAttempt& a : attempts)
    if (a.TaskID == task) return &a;
  return nullptr;
}

}  // namespace

// Null tells callers there is nothing to fold into. A store hook in ScanState replaces the
// engine's store completely, capability test included.
std::shared_ptr<FoldStore> FoldStoreOf(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::function<std::shared_ptr<FoldStore>()> seam;
  {
    std::lock_guard lock(st.mu);
    seam = st.foldStore;
  }
  if (seam) return seam();
  // Only a store that offers its verbs and its sessions' attempts is folded into.
  const engine::WorkCapabilities caps = e.Needs().WorkStoreCapabilities();
  if (caps.reader == nullptr || caps.held == nullptr) return nullptr;
  return std::make_shared<WorkDBFoldStore>(foldRooms{caps.reader, caps.held, caps.declared_prs,
                                                     caps.ref_ledger, caps.pr_inspector,
                                                     caps.event_answerer});
}

// Builds the same adapter from an open SQLite store, which serves as its own verbs and lends its
// core as the held reader, so neither can be null. The store must outlive the result.
std::shared_ptr<FoldStore> WorkDBFold(kesh::work::SQLite& store) {
  const kesh::work::StoreCapabilities caps = store.Capabilities();
  return std::make_shared<WorkDBFoldStore>(foldRooms{
      &store, &store.core(), caps.declared_prs, caps.ref_ledger, caps.pr_inspector, caps.event_answerer});
}

// Maps a lane to the remotes that declare it, lowercased and without the "remote:" prefix: ids
// "remote:host/App" and "git:/x" leave just "host/app". A lane without remotes gets no entry, and
// a null registry gives an empty map.
std::map<std::string, std::vector<std::string>> declaringRepos(const registry::State* reg) {
  std::map<std::string, std::vector<std::string>> by;
  if (reg == nullptr) return by;
  const workbridge::RepositoryIndex idx = workbridge::DeclaringRepositories(reg);
  for (const auto& [lane, ids] : idx.Declaring) {
    std::vector<std::string> remotes;
    for (const std::string& id : ids)
      if (id.starts_with("remote:")) remotes.push_back(ToLower(std::string_view(id).substr(7)));
    if (remotes.empty()) continue;
    std::sort(remotes.begin(), remotes.end());
    // std::unique drops equal neighbours, hence the sort before it. Ids that differ in case alone
    // become one remote, which matters because foldTouchedFiles counts the remotes of a lane.
    remotes.erase(std::unique(remotes.begin(), remotes.end()), remotes.end());
    by[lane] = std::move(remotes);
  }
  return by;
}

// The engine's credits over the registry state rs and the outputs store's
// current state, in the credit scopes of the last gathering (made now when
// none was), with the threads of the run plans.
namespace {
ChildCredits engineCredits(engine::Engine& e, const std::shared_ptr<const registry::State>& rs) {
  e.Needs().EnsureCreditScopes();
  std::shared_ptr<const out::State> os;
  if (auto* handle = engine::OutputsDb(e.Outputs())) os = handle->Snapshot();
  // The scopes and the outputs snapshot are made ready before the engine lock is taken. thread_of
  // is read by reference, so both that read and its use stay inside the lambda.
  return e.WithLock([&] {
    const engine::RunThreadFn& threads = e.Needs().StateOf<engine::RunPlanThreads>().thread_of;
    return e.Needs().ChildCreditsLocked(rs.get(), os.get(), threads);
  });
}
}  // namespace

// Returns a function from session and thread to an agent name, "" when unknown. A thread is tried
// against the thread credits, then against the spawn credits through its launch, and last falls
// back to the session's own agent. The function keeps a plain pointer to the engine and must not
// outlive it.
AgentOfFn openerOf(engine::Engine& e, const std::vector<out::Detected>& seen) {
  std::shared_ptr<const registry::State> rs = FoldRegistry(e);
  if (!rs) return [](const std::string&, const std::string&) { return std::string(); };
  ScanState& st = StateOf(e);

  auto noted = std::make_shared<std::map<std::string, std::string>>();
  std::optional<ChildCredits> credits;
  // Credits matter for helper threads alone, so a batch of main-thread outputs skips both the walk
  // over stored detections and the gathering of credits.
  const bool threads = std::any_of(seen.begin(), seen.end(), [](const out::Detected& d) { return !d.Thread.empty(); });
  auto* handle = engine::OutputsDb(e.Outputs());
  if (threads && handle != nullptr) {
    // Launches already stored on detections spare a transcript read later. When several detections
    // of one thread carry a launch, the last one visited wins.
    if (std::shared_ptr<const out::State> s = handle->Snapshot(); s && s->Detected)
      for (const auto& [id, d] : *s->Detected)
        if (d && !d->Thread.empty() && !d->Launch.empty()) (*noted)[FoldThreadKey(d->Session, d->Thread)] = d->Launch;
    std::function<std::optional<ChildCredits>()> credit;
    {
      std::lock_guard lock(st.mu);
      credit = st.childCredits;
    }
    // A hook may answer with no credits at all; every thread then gets the session's own agent.
    credits = credit ? credit() : engineCredits(e, rs);
  }

  engine::Engine* eng = &e;
  // Held by shared pointer because launchOf is copied into the returned function: copies share one
  // memo, and a const call can still add to it.
  auto asked = std::make_shared<std::map<std::string, std::string>>();
  auto launchOf = [noted, asked, rs, eng](const std::string& session, const std::string& thread) {
    const std::string key = FoldThreadKey(session, thread);
    if (auto it = noted->find(key); it != noted->end()) return it->second;
    if (auto it = asked->find(key); it != asked->end()) return it->second;
    std::string launch;
    if (auto it = rs->Sessions.find(session); it != rs->Sessions.end() && it->second)
      launch = FoldChildLaunch(*eng, it->second->TranscriptPath, thread);
    (*asked)[key] = launch;
    return launch;
  };

  return [rs, credits = std::move(credits), launchOf](const std::string& session, const std::string& thread) {
    std::string agent;
    if (credits && !thread.empty()) {
      if (auto it = credits->thread.find(FoldThreadKey(session, thread)); it != credits->thread.end())
        agent = it->second;
      if (agent.empty()) {
        const std::string launch = launchOf(session, thread);
        if (auto it = credits->spawn.find(launch); !launch.empty() && it != credits->spawn.end())
          agent = it->second;
      }
    }
    if (!agent.empty()) return AgentName(rs.get(), agent);
    // Reached for the main thread and for helper threads no credit could place.
    if (auto it = rs->Sessions.find(session);
        it != rs->Sessions.end() && it->second && !it->second->AgentID.empty())
      return AgentName(rs.get(), it->second->AgentID);
    return std::string();
  };
}

// Decides whether a pull request of the repository may go to the task. The session must have held
// the task, the task must not have ended, and a task that names a repository takes pull requests
// of that one. A task without a repository takes one from anywhere.
bool openTaskIn(const std::vector<kesh::work::HeldAttempt>& attempts, std::string_view task, std::string_view repository) {
  const kesh::work::HeldAttempt* a = FoldAttemptOf(attempts, task);
  if (a == nullptr || kesh::work::IsEndedState(a->TaskState)) return false;
  if (a->Repository.empty()) return true;
  return kesh::work::SameRepository(a->Repository, repository);
}

// Gives the path relative to root with forward slashes, or nothing unless it lies strictly below
// root. The work is on the text alone: no link is followed and no disk is read. For root /r,
// /r/a/../b gives "b", while /rx/a becomes "../rx/a" and is refused.
std::optional<std::string> under(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return std::nullopt;
  const std::filesystem::path r = std::filesystem::path(root).lexically_normal();
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (r.is_absolute() != p.is_absolute()) return std::nullopt;
  const std::string rel = p.lexically_relative(r).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return std::nullopt;
  return rel;
}

// Returns the path to record for a file output: its place in the checkout that holds d.Cwd, if
// that checkout has the wanted remote and the file is there now. The remote is compared as given
// with a lowercased id, so it must arrive in lower case and without its prefix.
std::optional<std::string> repoRelativeTouch(std::string_view remote, const out::Detected& d, RepoMemo& memo,
                                             out::RepoResolver& resolver) {
  if (remote.empty() || d.Cwd.empty() || !d.Ref.starts_with("/")) return std::nullopt;
  auto it = memo.find(d.Cwd);
  // A folder that resolves to no repository is memoised as well, so each folder is resolved once
  // per memo.
  if (it == memo.end()) it = memo.emplace(d.Cwd, resolver.Resolve(d.Cwd)).first;
  const std::optional<out::RepoRef>& ref = it->second;
  if (!ref || !ref->id.starts_with("remote:")) return std::nullopt;
  if (ToLower(std::string_view(ref->id).substr(7)) != remote) return std::nullopt;
  std::optional<std::string> rel = under(ref->path, d.Ref);
  // A path that goes through a symbolic link fails the text comparison although the file is in the
  // checkout: with applink pointing to app, applink/src/a.txt becomes app/src/a.txt and then
  // "src/a.txt". A path that cannot be resolved sets ec and is dropped.
  if (!rel) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(d.Ref, ec);
    if (ec) return std::nullopt;
    rel = under(ref->path, real.string());
    if (!rel) return std::nullopt;
  }
  // The text comparison never looked at the disk, so a vanished file or a folder can get this far
  // and is dropped here. status follows links, so a link to a folder counts as a folder.
  std::error_code ec;
  const std::filesystem::file_status fs = std::filesystem::status(d.Ref, ec);
  if (ec || !std::filesystem::exists(fs) || std::filesystem::is_directory(fs)) return std::nullopt;
  return rel;
}

// Collects the refs of each task first and then writes once per task, so two pull requests for one
// task make one RecordTouched call.
void foldOpenedPRs(FoldStore& store, const std::vector<out::Detected>& kept, const HeldBySession& held,
                   const CoversFn& covers, Time now) {
  // Tasks in the order they got their first ref; walking the map would give them by task id
  // instead.
  std::vector<std::string> order;
  std::map<std::string, std::vector<kesh::work::Ref>> refs;
  for (const out::Detected& d : kept) {
    if (d.Kind != "pull_request") continue;
    std::optional<kesh::work::Ref> r = kesh::work::RefFromURL(d.Ref);
    if (!r) continue;
    auto attempts = held.find(d.Session);
    if (attempts == held.end()) continue;
    const std::string repo = out::RepositoryOfPRAddress(d.Ref);
    for (const std::string& task : covers(d)) {
      if (!openTaskIn(attempts->second, task, repo)) continue;
      std::vector<kesh::work::Ref>& list = refs[task];
      if (std::any_of(list.begin(), list.end(), [&](const kesh::work::Ref& x) { return FoldSameRef(x, *r); })) continue;
      if (list.empty()) order.push_back(task);
      list.push_back(*r);
    }
  }
  // The status is dropped on purpose of the loop: a failed write for one task does not keep the
  // next from being written, and it is not retried here.
  for (const std::string& task : order)
    (void)store.RecordTouched(Context::Background(), task, {}, refs[task], "session", now);
}

// Records written files per task as paths relative to the repository. Each task's remote is
// settled once, from its own repository or, when it names none, from the single repository
// declaring its agent; a file counts if its checkout has that remote.
void foldTouchedFiles(engine::Engine& e, FoldStore& store, const std::vector<out::Detected>& kept,
                      const HeldBySession& held, const CoversFn& covers, Time now) {
  ScanState& st = StateOf(e);
  // Borrowed, not owned: a resolver set in the scan state has to stay alive for the whole pass,
  // which uses it after the lock is gone.
  out::RepoResolver* resolver = nullptr;
  {
    std::lock_guard lock(st.mu);
    resolver = st.resolver;
  }
  if (resolver == nullptr) resolver = &out::DefaultRepoResolver();

  // Filled at the first task that names no repository, so other batches never work out the
  // declarations.
  std::optional<std::map<std::string, std::vector<std::string>>> declaring;
  std::map<std::string, std::string> remotes;  // task -> its remote, "" for none
  RepoMemo memo;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> paths;
  for (const out::Detected& d : kept) {
    if (d.Kind != "file") continue;
    auto attempts = held.find(d.Session);
    if (attempts == held.end()) continue;
    for (const std::string& task : covers(d)) {
      const kesh::work::HeldAttempt* a = FoldAttemptOf(attempts->second, task);
      if (a == nullptr || kesh::work::IsEndedState(a->TaskState)) continue;
      auto rm = remotes.find(task);
      if (rm == remotes.end()) {
        std::string remote;
        if (!a->Repository.empty()) {
          // A "git:" repository has no remote: its files are never recorded.
          if (a->Repository.starts_with("remote:")) remote = a->Repository.substr(7);
        } else {
          if (!declaring) {
            std::shared_ptr<const registry::State> rs = FoldRegistry(e);
            declaring = declaringRepos(rs.get());
          }
          auto it = declaring->find(ToLower(kesh::work::agentNameHalf(a->Agent)));
          // Exactly one remote is required. An agent declared in both app and api leaves the
          // choice open, so the remote stays empty and repoRelativeTouch refuses the files.
          if (it != declaring->end() && it->second.size() == 1) remote = it->second.front();
        }
        // The first live attempt met settles the remote for the task, an empty one included, also
        // for other sessions that hold it.
        rm = remotes.emplace(task, std::move(remote)).first;
      }
      std::optional<std::string> rel = repoRelativeTouch(rm->second, d, memo, *resolver);
      if (!rel || !kesh::work::CheckRepoRelative(*rel)) continue;
      std::vector<std::string>& list = paths[task];
      if (std::find(list.begin(), list.end(), *rel) != list.end()) continue;
      if (list.empty()) order.push_back(task);
      list.push_back(std::move(*rel));
    }
  }
  for (const std::string& task : order) {
    std::vector<std::string>& list = paths[task];
    // Sorted, so the order in which outputs were noticed does not show in what the store receives.
    std::sort(list.begin(), list.end());
    (void)store.RecordTouched(Context::Background(), task, list, {}, "session", now);
  }
}

// Folds one batch. Outputs without a session or of another kind are left out, and the pass ends
// early when no session held anything.
void foldSeen(engine::Engine& e, const std::vector<out::Detected>& seen, const OpenerFn& opener, Time now) {
  std::shared_ptr<FoldStore> store = FoldStoreOf(e);
  if (!store) return;
  std::vector<out::Detected> kept;
  std::vector<std::string> sessions;
  for (const out::Detected& d : seen) {
    if (d.Session.empty() || (d.Kind != "pull_request" && d.Kind != "file")) continue;
    kept.push_back(d);
    if (std::find(sessions.begin(), sessions.end(), d.Session) == sessions.end()) sessions.push_back(d.Session);
  }
  if (kept.empty()) return;
  Result<HeldBySession> held = store->SessionAttempts(Context::Background(), sessions);
  if (!held || held->empty()) return;
  // Called after the attempts are known to exist, because building and using an opener can mean
  // gathering credits and reading transcripts. Without an opener, agentOf stays empty and the
  // agent is passed on as "".
  const AgentOfFn agentOf = opener ? opener(kept) : AgentOfFn();
  const HeldBySession& h = *held;
  // Names the tasks an output falls to. It refers to locals of foldSeen, so it may be used during
  // this call but not kept.
  const CoversFn covers = [&h, &agentOf, now](const out::Detected& d) -> std::vector<std::string> {
    auto it = h.find(d.Session);
    if (it == h.end()) return {};
    // An output that carries no time is treated as made now.
    const Time at = d.At != Time{} ? d.At : now;
    const std::string agent = agentOf ? agentOf(d.Session, d.Thread) : std::string();
    std::vector<std::string> tasks = kesh::work::OpenedFor(it->second, at, agent);
    // A helper whose agent held nothing counts for the session's main agent: with the thread
    // credited to gamma and T-1 held by alpha, the output goes to T-1. When both names are equal
    // the second question would repeat the first.
    if (tasks.empty() && !d.Thread.empty() && agentOf) {
      const std::string main = agentOf(d.Session, "");
      if (!main.empty() && main != agent) tasks = kesh::work::OpenedFor(it->second, at, main);
    }
    return tasks;
  };
  foldOpenedPRs(*store, kept, h, covers, now);
  foldTouchedFiles(e, *store, kept, h, covers, now);
}

// Fills in the launch of stored helper outputs that have none. Transcripts are read first, against
// a snapshot, so no file is read inside the store's Update.
void storeChildLaunches(engine::Engine& e) {
  std::shared_ptr<const registry::State> rs = FoldRegistry(e);
  auto* handle = engine::OutputsDb(e.Outputs());
  if (!rs || handle == nullptr) return;
  std::shared_ptr<const out::State> s = handle->Snapshot();
  if (!s || !s->Detected) return;
  std::map<std::string, std::string> asked;  // thread key -> launch, "" for none
  bool any = false;
  for (const auto& [id, d] : *s->Detected) {
    if (!d || d->Thread.empty() || !d->Launch.empty()) continue;
    const std::string key = FoldThreadKey(d->Session, d->Thread);
    if (asked.contains(key)) continue;
    std::string launch;
    if (auto it = rs->Sessions.find(d->Session);
        it != rs->Sessions.end() && it->second && !it->second->TranscriptPath.empty())
      launch = FoldChildLaunch(e, it->second->TranscriptPath, d->Thread);
    any = any || !launch.empty();
    // Outputs of one thread share one answer. Empty answers stay in this map but are not stored,
    // so a later call asks again.
    asked.emplace(key, std::move(launch));
  }
  if (!any) return;
  (void)handle->Update([&](out::State& next) {
    if (!next.Detected) return;
    std::vector<std::pair<std::string, out::Ref<out::Detected>>> changed;
    for (const auto& [id, d] : *std::as_const(next).Detected) {
      // Tested again because the state may have changed since the snapshot: an output that got a
      // launch meanwhile keeps it.
      if (!d || d->Thread.empty() || !d->Launch.empty()) continue;
      auto it = asked.find(FoldThreadKey(d->Session, d->Thread));
      if (it == asked.end() || it->second.empty()) continue;
      // The old record may still be shared with earlier snapshots, so a changed copy takes its
      // place.
      auto copy = std::make_shared<out::Detected>(*d);
      copy->Launch = it->second;
      changed.emplace_back(id, std::move(copy));
    }
    // Applied after the walk, so the map is not written to while it is being iterated.
    for (auto& [id, d] : changed) {
      (*next.Detected)[id] = std::move(d);
      next.Mark("detected", id);
    }
  });
}

// Registers the follow-ups by name, so calling it again replaces them instead of adding more. The
// functions capture nothing and take the engine from the run they are given.
void InstallFolds(engine::Engine& e) {
  ScanState& st = StateOf(e);
  std::lock_guard lock(st.mu);
  st.followUps["storeChildLaunches"] = [](const FollowUpRun& r) {
    storeChildLaunches(r.engine);
    return Ok();
  };
  st.followUps["foldSeen"] = [](const FollowUpRun& r) {
    if (r.seen.empty() || !FoldStoreOf(r.engine)) return Ok();
    engine::Engine* e = &r.engine;
    // Wrapped in a lambda so that openerOf runs if and when foldSeen asks for it, on the outputs
    // it kept.
    foldSeen(r.engine, r.seen, [e](const std::vector<out::Detected>& kept) { return openerOf(*e, kept); }, r.now);
    return Ok();
  };
  st.followUps["foldHandoffs"] = [](const FollowUpRun& r) {
    return r.handoff != nullptr ? FoldHandoffsSlot(r.engine, r.now, *r.handoff) : Ok();
  };
  // Reports success whatever StoreHandoffs does, unlike the entry above, which passes the status
  // of its call on.
  st.followUps["storeHandoffs"] = [](const FollowUpRun& r) {
    if (r.handoff != nullptr) StoreHandoffs(r.engine, *r.handoff);
    return Ok();
  };
}

}  // namespace kesh::topics::outputs
