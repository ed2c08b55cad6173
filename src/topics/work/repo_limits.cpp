/*
 * Maps the working folder of each live coordinator session to its repository's worker-slot limit.
 * Folders are picked from the registry state, resolved to their checkout tops, and each top is
 * asked of a cache that re-reads the limit only when the file has changed. The cache and the kept
 * folder list live in the engine's feature states, each under its own mutex.
 */
#include "topics/work/repo_limits.h"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <string_view>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "registry/bind.h"
#include "registry/state_memo.h"
#include "registry/store.h"

namespace kesh::topics::work {

int repoLimitCache::of(const std::string& top) {
  // The look-up stays outside the lock: a slow file system holds up no
  // other caller.
  struct stat fi {};
  const std::string path = top + "/.kesh/workers.toml";
  const bool found = ::stat(path.c_str(), &fi) == 0 && S_ISREG(fi.st_mode);
  const int64_t mod = static_cast<int64_t>(fi.st_mtim.tv_sec) * 1'000'000'000 + fi.st_mtim.tv_nsec;
  std::lock_guard lock(mu);
  if (!found) {
    // Dropping the entry means a file that comes back is read anew, even with its old size and
    // time.
    files.erase(top);
    return 0;
  }
  auto it = files.find(top);
  if (it != files.end() && it->second.size == fi.st_size && it->second.mod == mod) return it->second.limit;
  const slotlimit::LimitReading r = slotLimitAt ? slotLimitAt(top) : slotlimit::LimitReading{};
  // Zero and negative limits are both kept as 0, so a reading of -2 is not repeated until the file
  // changes.
  const int limit = r.limit > 0 ? r.limit : 0;
  files[top] = repoLimitFile{fi.st_size, mod, limit};
  return limit;
}

std::vector<std::string> coordinatorFoldersOf(const registry::State* st) {
  std::vector<std::string> out;
  if (st == nullptr) return out;
  std::set<std::string_view> seen;
  for (const auto& [id, s] : st->Sessions) {
    if (!s || s->EndedAt != Time{} || TrimSpace(s->Cwd).empty() || seen.contains(s->Cwd)) continue;
    if (!registry::BoundToBuiltIn(*st, s->AgentID, "kesh-coordinator")) continue;
    // Marked only after the binding check, so another agent's session in the same folder cannot
    // hide a coordinator's.
    seen.insert(s->Cwd);
    out.push_back(s->Cwd);
  }
  return out;
}

namespace {

std::map<std::string, int> limitsOf(engine::Engine& e, const std::vector<std::string>& folders) {
  std::map<std::string, int> out;
  repoLimitCache& cache = e.Needs().StateOf<repoLimitCache>();
  for (const std::string& cwd : folders) {
    const std::string top = e.Inputs().CheckoutRootOf(cwd);
    // A folder outside any checkout still gets an entry, with 0.
    out[cwd] = top.empty() ? 0 : cache.of(top);
  }
  return out;
}

// The coordinators' folders of the state read last. Safe for concurrent
// use: the gatherings of several lanes share it.
struct coordinatorFolders {
  std::mutex mu;
  registry::StateMemo<std::vector<std::string>> kept;  // guarded by mu
};

}  // namespace

std::map<std::string, int> CoordinatorRepoLimits(engine::Engine& e, const registry::State* st) {
  return limitsOf(e, coordinatorFoldersOf(st));
}

std::map<std::string, int> CoordinatorRepoLimits(engine::Engine& e,
                                                 const std::shared_ptr<const registry::State>& st) {
  if (!st) return {};
  std::vector<std::string> folders;
  {
    coordinatorFolders& k = e.Needs().StateOf<coordinatorFolders>();
    std::lock_guard lock(k.mu);
    // The list is copied out so that the file look-ups below run with the mutex released.
    folders = k.kept.Of(st, coordinatorFoldersOf);
  }
  return limitsOf(e, folders);
}

}  // namespace kesh::topics::work
