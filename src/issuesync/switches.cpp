/*
 * Works out which mirror switch each repository should have and writes only those that differ from
 * the store. The host's lock is held just for short looks at shared state, while the file and
 * store reads run outside it. The workspace generation taken at the start is compared before the
 * writes and again before the cache update, so results built from an outdated workspaces file are
 * dropped.
 */
#include "issuesync/switches.h"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>

#include "forge/pr_address.h"
#include "issuesync/host.h"
#include "work/core/repository.h"
#include "workspaces/store.h"

namespace kesh::issuesync {

namespace {

// One limit for a whole run: the read of the switches and all the writes share the same context.
constexpr Duration kSwitchesWait = 10 * kSecond;

// Existence only: a link counts, whatever it points at.
bool ForgeFileIn(const std::string& checkout) {
  struct stat st{};
  return ::lstat((checkout + "/.kesh/forge.toml").c_str(), &st) == 0;
}

work::MirrorSwitch OffSwitch(const std::string& key, const std::string& checkout) {
  work::MirrorSwitch sw;
  sw.Key = key;
  sw.MainCheckout = checkout;
  return sw;
}

}  // namespace

bool recordMirrorSwitchesOnce(Host& host, const std::vector<std::string>& known,
                              const std::function<std::string(const std::string&)>& readFrom, Time now) {
  uint64_t generation = 0;
  work::IssueMirror* store = nullptr;
  host.Locked([&] {
    // Must be taken before the workspaces are loaded. Taken afterwards, a change made between the
    // two would go unnoticed.
    generation = host.WorkspaceGenerationLocked();
    store = host.Mirror();
  });
  if (store == nullptr) return false;

  auto loaded = workspaces::LoadCached(host.StateDir());
  const bool loadFailed = !loaded.has_value();

  auto [ctx, cancel] = WithTimeout(Context::Background(), kSwitchesWait);
  auto existingRead = store->MirrorRepos(ctx, false);
  if (!existingRead) {
    cancel();
    host.Log("issues: reading mirror settings: " + existingRead.error().text());
    return false;
  }
  std::map<std::string, work::MirrorSwitch> existing;
  // Keeps only the MirrorSwitch part of the row, so the later comparison looks at the settings and
  // not at the rest of the row.
  for (const work::MirrorRepo& r : *existingRead) existing[r.Key] = static_cast<const work::MirrorSwitch&>(r);

  // The main checkout of each repository the scan knows: the one sorting
  // first among its roots.
  std::map<std::string, std::string> checkouts;
  for (const std::string& root : known) {
    const std::string key = work::RepositoryKey(host.RepositoryIDOf(root));
    if (key.empty()) continue;
    const std::string main = readFrom ? readFrom(root) : root;
    auto it = checkouts.find(key);
    if (it == checkouts.end()) {
      checkouts.emplace(key, main);
    } else if (!main.empty() && (it->second.empty() || main < it->second)) {
      it->second = main;
    }
  }
  std::set<std::string> ignored;
  for (const auto& [key, main] : checkouts) {
    if (!main.empty() && ForgeFileIn(main)) ignored.insert(key);
  }
  auto checkoutOf = [&](const std::string& key, const std::string& otherwise) {
    auto it = checkouts.find(key);
    return it != checkouts.end() ? it->second : otherwise;
  };

  std::map<std::string, work::MirrorSwitch> wanted;
  // When the workspaces cannot be loaded, every repository known to the store or the scan is
  // switched off. try_emplace keeps the entries made from the store.
  if (loadFailed) {
    for (const auto& [key, sw] : existing) wanted[key] = OffSwitch(key, checkoutOf(key, sw.MainCheckout));
    for (const auto& [key, main] : checkouts) wanted.try_emplace(key, OffSwitch(key, main));
  } else {
    for (const workspaces::Workspace& w : (*loaded)->Workspaces) {
      if (!w.Mirror || w.Mirror->Store != "github" || w.Mirror->Target.empty()) continue;
      const std::string target = work::RepositoryKey(w.Mirror->Target);
      const bool onGitHub = outputs::GitHubRepository(target).ok;
      for (const std::string& id : w.Repositories) {
        const std::string key = work::RepositoryKey(id);
        if (key.empty()) continue;
        work::MirrorSwitch sw;
        sw.Key = key;
        sw.Store = "github";
        sw.TargetKey = target;
        // A target that is not on GitHub still gets a switch, which carries the reason.
        sw.FileReason = onGitHub ? "" : "not-github";
        sw.MainCheckout = checkoutOf(key, "");
        wanted[key] = std::move(sw);  // a later workspace's target wins
      }
    }
    for (const auto& [key, sw] : existing) {
      if (!wanted.contains(key)) wanted[key] = OffSwitch(key, checkoutOf(key, sw.MainCheckout));
    }
  }

  bool moved = false;
  std::vector<work::MirrorSwitch> changes;
  host.Locked([&] {
    if (host.WorkspaceGenerationLocked() != generation) {
      moved = true;
      return;
    }
    for (const auto& [key, sw] : wanted) {  // a std::map: ascending byte order
      auto it = existing.find(key);
      if (it == existing.end() || it->second != sw) changes.push_back(sw);
    }
  });
  if (moved) {
    cancel();
    return true;
  }
  for (const work::MirrorSwitch& sw : changes) recordMirrorSwitch(host, ctx, *store, sw, now);
  cancel();

  host.Locked([&] {
    if (host.WorkspaceGenerationLocked() != generation) {
      moved = true;
      return;
    }
    mirrorStatusCache& c = host.Mem().mirrorStatus;
    std::lock_guard lock(c.mu);
    // The cached status is marked unread only when one of these two facts changed. The cache's own
    // mutex is taken inside the host's lock. The switches are already written by now, so a move
    // found just above only leaves the cache alone and returns true.
    if (c.workspacesUnreadable != loadFailed || c.ignored != ignored) {
      c.workspacesUnreadable = loadFailed;
      c.ignored = std::move(ignored);
      c.read = false;
    }
  });
  return moved;
}

void recordMirrorSwitch(Host& host, const Context& ctx, work::IssueMirror& store, const work::MirrorSwitch& sw,
                        Time now) {
  auto wrote = store.RecordMirrorSwitch(ctx, now, sw);
  if (!wrote) {
    host.Log("issues: recording the mirror setting for " + sw.Key + ": " + wrote.error().text());
    return;
  }
  // A switch that the store reports as unchanged does not bring the next pass forward.
  if (*wrote) host.Mem().issuePoll.setNextDue(Time{});
}

}  // namespace kesh::issuesync
