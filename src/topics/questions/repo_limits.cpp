/*
 * Maps the working directory of each live coordinator session to its repository's limit, read
 * through a cache that parses a settings file again only when its size or modification time
 * changes.
 */
#include "topics/questions/repo_limits.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "engine/engine.h"
#include "registry/bind.h"
#include "registry/store.h"

namespace kesh::topics::questions {

int repoLimitCache::of(const std::string& top) {
  // The look-up stays outside the lock: a slow file system holds up no
  // other caller.
  struct stat fi {};
  const std::string path = top + "/.kesh/workers.toml";
  const bool found = ::stat(path.c_str(), &fi) == 0 && S_ISREG(fi.st_mode);
  // Whole nanoseconds, so edits within one second still differ: 5 s and 7 ns give 5000000007.
  const int64_t mod = static_cast<int64_t>(fi.st_mtim.tv_sec) * 1'000'000'000 + fi.st_mtim.tv_nsec;
  std::lock_guard lock(mu);
  if (!found) {
    // Dropping the entry forces a fresh reading if the file comes back.
    files.erase(top);
    return 0;
  }
  auto it = files.find(top);
  if (it != files.end() && it->second.size == fi.st_size && it->second.mod == mod) return it->second.limit;
  const slotlimit::LimitReading r = slotLimitAt ? slotLimitAt(top) : slotlimit::LimitReading{};
  const int limit = r.limit > 0 ? r.limit : 0;
  files[top] = repoLimitFile{fi.st_size, mod, limit};
  return limit;
}

std::map<std::string, int> CoordinatorRepoLimits(engine::Engine& e, const registry::State* st) {
  std::map<std::string, int> out;
  if (st == nullptr) return out;
  repoLimitCache& cache = e.States().Of<repoLimitCache>();
  for (const auto& [id, s] : st->Sessions) {
    if (!s || s->EndedAt != Time{} || TrimSpace(s->Cwd).empty() || out.contains(s->Cwd)) continue;
    if (!registry::BoundToBuiltIn(*st, s->AgentID, "kesh-coordinator")) continue;
    const std::string top = e.Inputs().CheckoutRootOf(s->Cwd);
    // Keyed by the session's directory, not the root, so two directories in one checkout get two
    // entries; 0 means no positive limit was found.
    out[s->Cwd] = top.empty() ? 0 : cache.of(top);
  }
  return out;
}

}  // namespace kesh::topics::questions
