/*
 * Answers requests about a repository's map, writes the policy and corrections they change, and
 * publishes the maps record again when something moves. A request looks its repository up in
 * repositoryInputs, which the scan fills and RepublishMaps replaces, and hands generation to one
 * Jobs object made on first use. Changes reported by that object go through RepublishSoon to a
 * single background thread, which gathers them and calls RepublishMaps. The scan lock is taken
 * outside the engine lock that guards the shared state, while mapPubMu guards the republish flags.
 * A runner or generator of one's own must be set before the Jobs object is made.
 */
#include "places/repository_maps.h"

#include <chrono>
#include <exception>

#include "agentmap/corrections.h"
#include "agentmap/folder.h"
#include "agentmap/generate.h"
#include "agentmap/jobs.h"
#include "agentmap/observe.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "engine/memo.h"
#include "identity/identity.h"
#include "places/state.h"
#include "topics/runtimes/limits.h"
#include "wire/snapshot.h"
#include "wire/topics_maps.h"

namespace kesh::places {
namespace {

constexpr std::string_view kClick = "click";
// Changes that arrive within this time of the first one share a single republish.
constexpr auto kRepublishWait = std::chrono::milliseconds(250);

MapAnswer Unavailable(std::string reason) { return {"unavailable", std::move(reason)}; }

// The path stored is the checkout the scan picked, so later scans stay with it while it is a
// folder. The runtime has a name even when none is installed, because MapRuntime falls back to
// claude.
Status WriteMapPolicy(engine::Engine& e, const std::string& dir, const agentmap::RepoInput& repo,
                      bool on, std::string_view by) {
  agentmap::Policy p;
  p.schema = 2;
  p.repository_id = repo.ID;
  p.auto_refresh = on;
  p.path = repo.Path;
  p.generated_by = std::string(by);
  p.runtime = MapRuntime(e).Name;
  p.updated_at = SystemClock().Now();
  return agentmap::RecordPolicy(dir, std::move(p));
}

// A stored policy is left alone, so asking for a map by hand doesn't switch automatic refresh back
// on after the owner turned it off.
Status EnsureMapPolicy(engine::Engine& e, const std::string& dir,
                       const agentmap::RepoInput& repo) {
  Result<agentmap::Stored> stored = agentmap::Load(dir, repo.ID);
  if (stored && stored->policy) return Ok();
  return WriteMapPolicy(e, dir, repo, true, kClick);
}

struct CorrectionOutcome {
  MapAnswer answer;
  // Tells the caller that the observer's memory of this checkout is out of date and has to be
  // dropped, which is separate from whether the request succeeded.
  bool moved = false;
};

CorrectionOutcome WriteMapCorrection(const agentmap::RepoInput& repo, const MapRequest& req) {
  Result<std::optional<agentmap::Corrections>> read = agentmap::LoadCorrections(repo.Path);
  // Reported as moved although nothing was written, so the observer looks at the unreadable file
  // again instead of keeping an earlier reading.
  if (!read) return {Unavailable(read.error().text()), true};
  if (Status st = agentmap::TooNewToWrite(*read ? &**read : nullptr); !st) {
    return {Unavailable(st.error().text()), true};
  }
  agentmap::Corrections doc = *read ? std::move(**read) : agentmap::Corrections{};
  const std::string by = CorrectionAuthor();
  const Time at = SystemClock().Now();
  const MapAnswer refused_alias{"invalid_request", std::string(kAliasBlank)};
  const MapAnswer refused_path{"invalid_request", std::string(kTemplateOutside)};
  if (req.action == "set_alias") {
    std::string alias = std::string(TrimSpace(req.alias));
    // The text is trimmed first, so an alias of blanks alone is refused and no file is written.
    if (alias.empty()) return {refused_alias, false};
    doc.SetAlias(std::move(alias), req.agent, by, at);
  } else if (req.action == "clear_alias") {
    const std::string alias = std::string(TrimSpace(req.alias));
    if (alias.empty()) return {refused_alias, false};
    // Clearing an alias that isn't there succeeds without a write, so the request can be repeated.
    // Clearing a template below works the same way.
    if (!doc.ClearAlias(alias)) return {{"ready", ""}, false};
  } else if (req.action == "set_template") {
    auto [p, ok] = agentmap::NormalizeCorrectionPath(req.path);
    if (!ok) return {refused_path, false};
    doc.SetTemplate(std::move(p), by, at);
  } else {
    // This branch takes whatever action is left, so the caller must let just the four correction
    // actions through, as RepositoryMap does.
    auto [p, ok] = agentmap::NormalizeCorrectionPath(req.path);
    if (!ok) return {refused_path, false};
    if (!doc.ClearTemplate(p)) return {{"ready", ""}, false};
  }
  if (Status st = agentmap::SaveCorrections(repo.Path, std::move(doc)); !st) {
    return {Unavailable(st.error().text()), false};
  }
  return {{"ready", ""}, true};
}

// Runs on the detached thread, one at a time. A round waits, clears mapPubPending, republishes and
// then leaves, unless a change came in meanwhile. On its ways out it clears mapPubRunning and
// wakes whoever waits for the thread to end.
void RepublishLoop(engine::Engine* e, PlacesState* st) {
  try {
    for (;;) {
      std::function<void()> wait;
      {
        std::unique_lock lock(st->mapPubMu);
        // The hook is copied under the lock and called after it is released, so it can block
        // without holding up RepublishSoon. Without a hook the timed wait is used, which a stop
        // cuts short.
        wait = st->republishWait;
        if (!wait) {
          st->mapPubCv.wait_for(lock, kRepublishWait, [st] { return st->mapPubStopped; });
        }
        if (st->mapPubStopped) {
          st->mapPubRunning = false;
          st->mapPubCv.notify_all();
          return;
        }
      }
      if (wait) wait();
      {
        std::lock_guard lock(st->mapPubMu);
        // Cleared before the republish, not after: a change that arrives while the record is being
        // built sets it again and gets another round. Clearing it afterwards would lose that
        // change.
        st->mapPubPending = false;
      }
      RepublishMaps(*e);
      std::lock_guard lock(st->mapPubMu);
      // The test and the clearing of mapPubRunning share one hold of the lock. A change therefore
      // either sets mapPubPending before this test or finds no thread running and starts one.
      if (!st->mapPubPending || st->mapPubStopped) {
        st->mapPubRunning = false;
        st->mapPubCv.notify_all();
        return;
      }
    }
  } catch (const std::exception& ex) {
    Log(std::string("repository maps: republish: internal error: ") + ex.what());
    // Without this reset, RepublishSoon would go on believing a thread is running and would start
    // no other.
    std::lock_guard lock(st->mapPubMu);
    st->mapPubRunning = false;
    st->mapPubCv.notify_all();
  }
}

}  // namespace

// Prefers the login. The display name is used just when the identity was asserted; otherwise the
// author is left empty rather than guessed.
std::string CorrectionAuthor() {
  const identity::Identity id = identity::Resolve();
  if (!id.Login.empty()) return id.Login;
  if (id.Provenance.starts_with("asserted")) return id.Display;
  return "";
}

// Codex is chosen when claude isn't found and codex is. With neither found, claude's result is
// returned, so the caller still has a name to work with.
runtimes::Choice PreferredRuntime(
    const std::function<runtimes::Choice(std::string_view name)>& resolve) {
  runtimes::Choice claude = resolve("claude");
  if (runtimes::Found(claude)) return claude;
  runtimes::Choice codex = resolve("codex");
  if (runtimes::Found(codex)) return codex;
  return claude;
}

runtimes::Choice MapRuntime(engine::Engine& e) {
  const Time now = SystemClock().Now();
  return PreferredRuntime(
      [&](std::string_view name) { return topics::runtimes::ResolveRuntime(e, name, now); });
}

// Call with the engine lock held. Model, effort, runner and generator are copied when the object
// is made, so a later change to them in the state doesn't reach it.
agentmap::Jobs* MapJobsLocked(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  if (st.agentMapJobs) return st.agentMapJobs.get();
  const config::Config& cfg = e.ConfigLocked();
  agentmap::Runner runner = st.agentMapRunner
                                ? agentmap::Runner(st.agentMapRunner)
                                : agentmap::ExecRunnerWithModel(cfg.AgentMapModel,
                                                                cfg.AgentMapEffort, nullptr);
  engine::Engine* eng = &e;
  std::string model = cfg.AgentMapModel;
  agentmap::GenerateFunc generate = st.agentMapGenerate;
  // The order's model is the one the runner was built with.
  agentmap::GenerateFunc with_model = [generate, model](const Context& ctx,
                                                        const agentmap::Request& req) {
    agentmap::Request r = req;
    r.Model = model;
    return generate(ctx, r);
  };
  st.agentMapJobs = std::make_unique<agentmap::Jobs>(
      cfg.StateDir, std::move(runner), [eng] { return MapRuntime(*eng); }, SystemClock(),
      std::move(with_model));
  st.agentMapJobs->SetOnChange([eng] { RepublishSoon(*eng); });
  return st.agentMapJobs.get();
}

agentmap::Jobs* MapJobs(engine::Engine& e) {
  return e.WithLock([&] { return MapJobsLocked(e); });
}

// RepublishMaps takes mapPublish from the state when it runs, so a replaced function is used from
// the next republish on, without a new Jobs object.
void SetOnMapsChanged(engine::Engine& e, std::function<void(const wire::Snapshot&)> fn) {
  agentmap::Jobs* jobs = e.WithLock([&] {
    StateOf(e).mapPublish = std::move(fn);
    return MapJobsLocked(e);
  });
  engine::Engine* eng = &e;
  jobs->SetOnChange([eng] { RepublishSoon(*eng); });
}

void SetMapContext(engine::Engine& e, Context ctx) { MapJobs(e)->SetContext(std::move(ctx)); }

// Has an effect only before the Jobs object is made, so call it ahead of MapJobs, SetMapContext
// and SetOnMapsChanged, which make it.
void SetMapGenerator(engine::Engine& e,
                     std::function<agentmap::Generated(const Context&, const agentmap::Request&)> fn) {
  e.WithLock([&] { StateOf(e).agentMapGenerate = std::move(fn); });
}

void SetMapTimings(engine::Engine& e, const agentmap::ObserverTimings& t) {
  // The observer has its own lock; only the state's making needs the main one.
  agentmap::Observer* obs = e.WithLock([&] { return StateOf(e).agentMaps.get(); });
  obs->SetTimings(t);
}

// The scan lock is held from copying the inputs to storing the results, so two republishes can't
// overwrite each other's work. The engine lock is taken twice, briefly, and not held during
// Observe, so others can read the state meanwhile.
void RepublishMaps(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  auto [publish, snap] = e.WithScanLock([&] {
    std::string dir;
    std::vector<agentmap::RepoInput> repos;
    std::function<void(const wire::Snapshot&)> publish;
    agentmap::Jobs* jobs = nullptr;
    e.WithLock([&] {
      dir = e.ConfigLocked().StateDir;
      for (const auto& [id, o] : st.repositoryInputs) repos.push_back(o.Repo);
      publish = st.mapPublish;
      jobs = MapJobsLocked(e);
    });
    auto [maps, observed] = st.agentMaps->Observe(dir, repos, jobs);
    // Encoded before maps is moved into the record on a later line; the hash of these bytes
    // decides whether the content changed.
    Result<std::string> bytes = json::Encode(maps);
    const uint64_t key = engine::HashOf(bytes ? *bytes : std::string());
    auto record = std::make_shared<const wire::RepositoryMaps>(std::move(maps));
    auto folders = std::make_shared<std::vector<MapCheckout>>();
    for (const wire::RepositoryMap& m : record->maps) folders->push_back({m.repository_id, m.path});
    wire::Snapshot snap;
    e.WithLock([&] {
      st.mapsRecord = record;
      st.repositoryMaps = folders;
      // The generation moves when the content differs from the last record. The test for 0 makes
      // the first record count whatever its hash happens to be.
      if (key != st.mapsKeyAt || st.mapsGen == 0) {
        st.mapsKeyAt = key;
        ++st.mapsGen;
      }
      st.repositoryInputs = std::move(observed);
      // Reset in the same locked step as the new record, so no reader sees that record beside an
      // old rowRepos.
      st.rowRepos.reset();
      snap.repository_maps = wire::TopicValue::Of(record);
    });
    return std::make_pair(std::move(publish), std::move(snap));
  });
  // Told after both locks are released.
  if (publish) publish(snap);
}

// Returns without waiting for the republish. Five changes within the first 250 ms start one thread
// and give one republish; a sixth during that republish sets mapPubPending and gets a second round
// after another wait.
void RepublishSoon(engine::Engine& e) {
  PlacesState& st = StateOf(e);
  std::lock_guard lock(st.mapPubMu);
  if (st.mapPubStopped) return;
  if (st.mapPubRunning) {
    st.mapPubPending = true;
    return;
  }
  st.mapPubRunning = true;
  engine::Engine* eng = &e;
  PlacesState* s = &st;
  // Detached, so a task that has ended leaves no thread to join; Stop waits
  // for one still running.
  std::thread([eng, s] { RepublishLoop(eng, s); }).detach();
}

MapAnswer RepositoryMap(engine::Engine& e, const Context& ctx, const MapRequest& req) {
  std::optional<agentmap::ObservedRepo> repo;
  std::string dir;
  agentmap::Jobs* jobs = nullptr;
  PlacesState& st = StateOf(e);
  // The input is copied out, so the file work below runs without the engine lock and a republish
  // may replace repositoryInputs meanwhile.
  e.WithLock([&] {
    auto it = st.repositoryInputs.find(req.repo_id);
    if (it != st.repositoryInputs.end()) repo = it->second;
    dir = e.ConfigLocked().StateDir;
    jobs = MapJobsLocked(e);
  });
  // Looked at after the lock was taken, since the caller may have given up while waiting for it.
  if (ctx.IsDone()) return Unavailable(std::string(kMapBusy));
  if (!repo) return Unavailable(std::string(kMapUnknownRepo));
  const std::string& a = req.action;
  if (a == "generate" || a == "retry") {
    if (Status st2 = EnsureMapPolicy(e, dir, repo->Repo); !st2) {
      return Unavailable(st2.error().text());
    }
    // The policy is already stored at this point, so the click is kept even when the inputs can't
    // be read and no job is queued.
    if (repo->Revision.empty()) return Unavailable(repo->Unreadable);
    auto [status, reason] = jobs->Enqueue(repo->Repo, repo->Revision);
    return {status, reason};
  }
  if (a == "set_auto") {
    // A missing value is refused rather than read as false, which would switch automatic refresh
    // off by accident.
    if (!req.auto_refresh) return {"invalid_request", std::string(kSetAutoNeedsValue)};
    if (Status s = WriteMapPolicy(e, dir, repo->Repo, *req.auto_refresh, kClick); !s) {
      return Unavailable(s.error().text());
    }
    jobs->Changed();
    return {"ready", ""};
  }
  if (a == "set_alias" || a == "clear_alias" || a == "set_template" || a == "clear_template") {
    CorrectionOutcome out = WriteMapCorrection(repo->Repo, req);
    // Forget has to come before Changed: the republish that follows would otherwise build the
    // record from the remembered corrections.
    if (out.moved) st.agentMaps->Forget(repo->Repo.Path);
    if (out.answer.status == "ready") jobs->Changed();
    return out.answer;
  }
  return {"invalid_request", std::string(kMapActions)};
}

}  // namespace kesh::places
