#include "outputs/repo_evidence.h"

#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"

namespace kesh::outputs {
namespace {

constexpr std::chrono::milliseconds kWorktreeListDeadline{2000};

struct Noted {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;  // guarded by mu
};

Noted& NotedPairs() {
  static Noted* noted = new Noted();
  return *noted;
}

}  // namespace

ProtectedFolderFn& ProtectedFolderCheck() {
  // No folder on this platform asks the owner before it may be read.
  static ProtectedFolderFn* check =
      new ProtectedFolderFn([](const std::string&) { return std::string(); });
  return *check;
}

void NotePrivateAccess(std::string_view path, std::string_view why) {
  Result<std::string> abs = path::Abs(path);
  std::string clean = abs ? *abs : path::Clean(path);
  std::string folder = ProtectedFolderCheck()(clean);
  if (folder.empty()) return;
  Noted& noted = NotedPairs();
  {
    std::lock_guard lock(noted.mu);
    if (!noted.pairs.emplace(clean, std::string(why)).second) return;
  }
  std::string line = "kesh: reading " + clean + " — " + std::string(why) +
                     ". That is inside your " + folder +
                     " folder, so macOS will ask you for access to " + folder + ".\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

Result<std::string> ListWorktrees(const std::string& folder) {
  gitenv::Command cmd;
  // The folder may come from a hook payload: no fsmonitor hook runs for it.
  cmd.argv = {"git", "-c", "core.fsmonitor=false", "-C", folder, "worktree", "list",
              "--porcelain", "-z"};
  cmd.env = gitenv::Env();
  cmd.env.push_back("GIT_OPTIONAL_LOCKS=0");
  cmd.env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.deadline = kWorktreeListDeadline;
  Result<gitenv::Output> out = gitenv::RunLocal(cmd);
  if (!out) return Fail(Wrap(gitenv::Classify(std::move(out).error()), "outputs: listing worktrees"));
  return std::move(out->out);
}

std::optional<std::string> FirstWorktree(std::string_view porcelain) {
  // -z ends each attribute with NUL and each entry with one more; without it
  // the same shape uses line feeds.
  const char sep = porcelain.find('\0') != std::string_view::npos ? '\0' : '\n';
  std::optional<std::string> worktree;
  size_t pos = 0;
  while (pos <= porcelain.size()) {
    size_t end = porcelain.find(sep, pos);
    if (end == std::string_view::npos) end = porcelain.size();
    std::string_view line = porcelain.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) break;  // the first entry ends here
    if (HasPrefix(line, "worktree ")) {
      worktree = std::string(line.substr(9));
    } else if (line == "bare") {
      return std::nullopt;
    }
  }
  if (worktree && worktree->empty()) return std::nullopt;
  return worktree;
}

CheckoutCache::CheckoutCache(WorktreeLister lister, const Clock* clock,
                             std::chrono::nanoseconds ttl)
    : lister_(std::move(lister)), clock_(clock ? clock : &SystemClock()), ttl_(ttl) {}

CheckoutResult CheckoutCache::Primary(const std::string& folder) {
  const std::string key = path::Clean(folder);
  const Time now = clock_->Now();
  std::string known;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (now - it->second.listed_at < ttl_) {
        return {it->second.path, !it->second.path.empty()};
      }
      known = it->second.path;
    }
  }
  // git runs without the lock; two callers may list at once, which is harmless.
  std::optional<std::string> fresh;
  if (Result<std::string> listing = lister_(key)) fresh = FirstWorktree(*listing);
  std::string path = fresh ? *fresh : known;
  {
    std::lock_guard lock(mu_);
    Entry& e = entries_[key];
    e.listed_at = now;
    if (fresh) {
      e.path = *fresh;
    } else if (e.path.empty()) {
      e.path = known;
    }
    path = e.path;
  }
  return {path, !path.empty()};
}

CheckoutResult PrimaryCheckout(const std::string& folder) {
  static CheckoutCache* cache = new CheckoutCache();
  return cache->Primary(folder);
}

}  // namespace kesh::outputs
