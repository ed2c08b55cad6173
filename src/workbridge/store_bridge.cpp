#include "workbridge/store_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/path.h"
#include <fmt/format.h>

#include "base/strings.h"
#include "hooks/declarations.h"
#include "outputs/store.h"
#include "platform/words.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "repos/keep_out.h"
#include "work/core/repository.h"

namespace kesh::workbridge {

const std::string& SharedBoardRetired() {
  static const std::string text = fmt::format(
      "shared work boards were removed in this version of Kesh. {} is still pointed at one "
      "(KESH_WORK_SERVICE_URL is set), so its work board stays closed. Remove KESH_WORK_SERVICE_URL "
      "and KESH_WORK_SERVICE_TOKEN_FILE from your shell profile (for example ~/.zshrc), because kesh "
      "mcp, the agents' work tool, reads it too, and open your terminals again. Do not edit Kesh's "
      "startup files; run kesh integrate autostart, which restarts the daemon without those "
      "settings. It will then use {}'s own board.",
      platform::kWords.this_machine_start, platform::kWords.this_machine);
  return text;
}

namespace {

bool Retired(const config::Config& cfg) { return !TrimSpace(cfg.RetiredWorkServiceURL).empty(); }

// The registry as on disk; null when it could not be read.
std::shared_ptr<const registry::State> ReadRegistry(const std::string& dir) {
  auto r = registry::Registry::NewReader(dir);
  registry::CheckedSnapshot got = r->Model().SnapshotChecked();
  (void)r->Close();
  return got.status ? got.state : nullptr;
}

}  // namespace

work::Options OptionsFrom(const WorkHooks& h) {
  work::Options o;
  o.Sponsor = h.Sponsor;
  o.Declared = h.Declared;
  o.ObservedCapped = h.ObservedCapped;
  o.SessionEnded = h.SessionEnded;
  o.SessionLive = h.SessionLive;
  o.SessionQuiet = h.SessionQuiet;
  o.SessionSeen = h.SessionSeen;
  o.RuleFor = h.RuleFor;
  o.Judge = h.Judge;
  o.SessionVerdicts = h.SessionVerdicts;
  o.HelperVerdicts = h.HelperVerdicts;
  o.SessionStartedSince = h.SessionStartedSince;
  return o;
}

Result<std::unique_ptr<work::SQLite>> OpenWorkStore(const config::Config& cfg, const WorkHooks& hooks) {
  if (Retired(cfg)) return Fail(MakeRefusal(SharedBoardRetired()));
  if (cfg.StateDir.empty()) return std::unique_ptr<work::SQLite>();
  return openEmbeddedWork(cfg.StateDir, hooks);
}

Result<std::unique_ptr<work::SQLite>> OpenWorkStoreReadOnly(const config::Config& cfg) {
  if (Retired(cfg)) return Fail(MakeRefusal(SharedBoardRetired()));
  if (cfg.StateDir.empty()) return std::unique_ptr<work::SQLite>();
  return work::SQLite::OpenReadOnly(path::Join({cfg.StateDir, "work.db"}));
}

Result<std::unique_ptr<work::SQLite>> openEmbeddedWork(const std::string& dir, const WorkHooks& hooks) {
  if (dir.empty()) return std::unique_ptr<work::SQLite>();
  if (Status made = MkdirPrivate(dir); !made)
    return Fail(Wrap(std::move(made).error(), "work: making the state directory " + dir));
  return work::SQLite::Open(path::Join({dir, "work.db"}), OptionsFrom(hooks));
}

std::string ScopeOfFolder(const std::string& folder) {
  std::optional<RepositoryRef> ref = repositoryRefOf(folder);
  return ref ? registry::AgentScope(&*ref) : "";
}

std::vector<const registry::Session*> sessionsOf(const registry::State* st, const AgentMatch& match,
                                                 std::string_view repository_key,
                                                 const FolderResolver& repo_of,
                                                 const KeepSession& keep) {
  std::vector<const registry::Session*> out;
  if (st == nullptr || TrimSpace(repository_key).empty()) return out;
  for (const auto& [_, s] : st->Sessions) {
    if (!s || s->AgentID.empty()) continue;
    const registry::Agent* a = st->FindAgent(s->AgentID);
    if (a == nullptr || !match(*a)) continue;
    if (!work::SameRepository(repo_of(s->Cwd), repository_key)) continue;
    if (keep && !keep(*s)) continue;
    out.push_back(s.get());
  }
  return out;
}

std::vector<const registry::Session*> SessionsOfLane(const registry::State* st, std::string_view agent,
                                                     std::string_view repository_key,
                                                     const FolderResolver& repo_of,
                                                     const KeepSession& keep) {
  const std::string_view name = TrimSpace(agent);
  if (name.empty()) return {};
  return sessionsOf(
      st, [name](const registry::Agent& a) { return EqualFold(a.Name, name); }, repository_key,
      repo_of, keep);
}

std::vector<const registry::Session*> SessionsOfBuiltIn(const registry::State* st,
                                                        std::string_view built_in,
                                                        std::string_view repository_key,
                                                        const FolderResolver& repo_of,
                                                        const KeepSession& keep) {
  return sessionsOf(
      st, [built_in](const registry::Agent& a) { return registry::IsBuiltIn(&a, built_in); },
      repository_key, repo_of, keep);
}

std::optional<work::LaunchSeen> startedSinceIn(const registry::State* st, std::string_view agent,
                                               std::string_view repository_key, Time since,
                                               const FolderResolver& repo_of, const ScopeOfFn& scope_of,
                                               const SpawnReader& spawns_of) {
  std::vector<const registry::Session*> own = SessionsOfLane(
      st, agent, repository_key, repo_of,
      [since](const registry::Session& s) { return s.StartedAt > since; });
  const registry::Session* first = nullptr;
  for (const registry::Session* s : own)
    if (first == nullptr || s->StartedAt < first->StartedAt) first = s;
  if (first != nullptr) return work::LaunchSeen{first->ID, "", first->StartedAt};
  return helperStartedSinceIn(st, agent, repository_key, since, repo_of, scope_of, spawns_of);
}

std::optional<work::LaunchSeen> helperStartedSinceIn(const registry::State* st, std::string_view agent,
                                                     std::string_view repository_key, Time since,
                                                     const FolderResolver& repo_of,
                                                     const ScopeOfFn& scope_of,
                                                     const SpawnReader& spawns_of) {
  const std::string_view lane = TrimSpace(agent);
  if (lane.empty() || !spawns_of) return std::nullopt;
  std::vector<const registry::Session*> coords = SessionsOfBuiltIn(
      st, "kesh-coordinator", repository_key, repo_of, [since](const registry::Session& s) {
        return !s.RuntimeReportedEnd() || s.EndedAt > since;
      });
  if (coords.empty()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(coords.size());
  for (const registry::Session* c : coords) ids.push_back(c->ID);
  const std::map<std::string, SpawnList> spawns = spawns_of(ids);
  std::optional<work::LaunchSeen> best;
  for (const registry::Session* c : coords) {
    auto it = spawns.find(c->ID);
    if (it == spawns.end()) continue;
    std::optional<std::string> scope;
    for (const auto& rec : it->second) {
      if (!rec || rec->Refused || !(rec->At > since)) continue;
      if (!scope) scope = scope_of ? scope_of(c->Cwd) : std::string();
      const registry::Agent* credited = registry::CreditFor(st, *scope, rec->Type);
      if (credited == nullptr || !EqualFold(TrimSpace(credited->Name), lane)) continue;
      if (!best || rec->At < best->At || (rec->At == best->At && rec->Receipt < best->Helper))
        best = work::LaunchSeen{c->ID, rec->Receipt, rec->At};
    }
  }
  return best;
}

std::string registryFilesKey(const std::string& dir) {
  std::string key;
  for (const char* name : {"registry.db", "registry.db-wal", "registry.json"}) {
    struct stat sb{};
    // A reader's own open makes an empty WAL and its close removes it; an
    // empty WAL holds nothing, so it keys as no WAL.
    const bool empty_wal = std::string_view(name) == "registry.db-wal";
    if (::stat(path::Join({dir, name}).c_str(), &sb) != 0 || (empty_wal && sb.st_size == 0)) {
      key += std::string(name) + ":-;";
      continue;
    }
    const int64_t ns = int64_t(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    key += std::string(name) + ":" + std::to_string(sb.st_size) + ":" + std::to_string(ns) + ";";
  }
  return key;
}

SpawnReader doorSpawnsOf(const std::string& dir) {
  return [dir](const std::vector<std::string>& parents) {
    std::map<std::string, SpawnList> out;
    std::unique_ptr<outputs::Store> store = outputs::Store::NewReader(dir);
    for (const std::string& p : parents) {
      auto got = store->SpawnsOf(p);
      if (!got || got->empty()) continue;
      out[p] = SpawnList(got->begin(), got->end());
    }
    (void)store->Close();
    return out;
  };
}

RegistryReadFn& registrySnapshotRead() {
  static RegistryReadFn fn = ReadRegistry;
  return fn;
}

work::SessionStartedSince startedSinceFromFiles(const std::string& dir) {
  if (dir.empty())
    return [](std::string_view, std::string_view, Time) { return std::optional<work::LaunchSeen>(); };
  struct Kept {
    std::mutex mu;
    std::string key;
    bool read = false;
    std::shared_ptr<const registry::State> st;
  };
  auto kept = std::make_shared<Kept>();
  SpawnReader spawns = doorSpawnsOf(dir);
  return [dir, kept, spawns](std::string_view lane, std::string_view repository_key, Time since) {
    std::shared_ptr<const registry::State> st;
    {
      std::lock_guard lock(kept->mu);
      std::string key = registryFilesKey(dir);
      if (!kept->read || key != kept->key) {
        kept->st = registrySnapshotRead()(dir);
        kept->key = std::move(key);
        kept->read = true;
      }
      st = kept->st;
    }
    return startedSinceIn(st.get(), lane, repository_key, since, RepositoryIDOf, ScopeOfFolder,
                          spawns);
  };
}

LaneLive laneLiveness(const registry::State* st, FolderResolver repo_of, SessionLiveFn live) {
  auto memo = std::make_shared<std::map<std::pair<std::string, std::string>, bool>>();
  return [st, repo_of = std::move(repo_of), live = std::move(live), memo](
             std::string_view lane, std::string_view repository) {
    std::pair<std::string, std::string> key{ToLower(TrimSpace(lane)), work::RepositoryKey(repository)};
    if (auto it = memo->find(key); it != memo->end()) return it->second;
    const bool any = !SessionsOfLane(st, key.first, key.second, repo_of,
                                     [&live](const registry::Session& s) { return live && live(s.ID); })
                          .empty();
    memo->emplace(std::move(key), any);
    return any;
  };
}

LaneLive LaneLiveFromSnapshot(const std::string& dir, DecideFn decide) {
  if (TrimSpace(dir).empty() || !decide) return {};
  struct Loaded {
    bool loaded = false;
    std::shared_ptr<const registry::State> st;
    LaneLive test;
  };
  auto l = std::make_shared<Loaded>();
  return [dir, decide = std::move(decide), l](std::string_view lane, std::string_view repository) {
    if (!l->loaded) {
      l->loaded = true;
      l->st = registrySnapshotRead()(dir);
      if (l->st) {
        SessionLiveFn live = decide(l->st);
        if (live) l->test = laneLiveness(l->st.get(), RepositoryIDOf, std::move(live));
      }
    }
    return l->test ? l->test(lane, repository) : false;
  };
}

std::vector<std::string> declaredRepos(const std::string& dir) {
  std::set<std::string> folders;
  if (std::shared_ptr<const registry::State> st = registrySnapshotRead()(dir)) {
    for (const auto& [_, s] : st->Sessions)
      if (s && !s->Cwd.empty() && !outputs::SkipFolder(s->Cwd)) folders.insert(s->Cwd);
  }
  return {folders.begin(), folders.end()};
}

std::vector<std::string> declaredAgents(const std::string& dir) {
  std::set<std::string> names;
  for (const std::string& folder : declaredRepos(dir)) {
    std::optional<std::map<std::string, std::string>> charters = hooks::DeclaredCharters(folder);
    if (!charters) continue;
    for (const auto& [name, _] : *charters) names.insert(name);
  }
  return {names.begin(), names.end()};
}

}  // namespace kesh::workbridge
