/*
 * Lists a repository's worktrees through git and keeps the answers in layers. WorktreesContext
 * runs git and ParseWorktrees reads its output; MemoWorktrees holds the result under a key built
 * for the folder. ListingOf adds a process-wide, 60-second cache by canonical repository, from
 * which WorktreesOf and PrimaryCheckout answer. CachedWorktrees gives its caller a separate cache
 * that lives as long as the returned function and its copies.
 */
#include "repos/worktrees.h"

#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "repos/canonical_repo.h"
#include "repos/git_keys.h"
#include "repos/git_memos.h"
#include "repos/git_runner.h"
#include "repos/keep_out.h"

namespace kesh::outputs {
namespace {

constexpr Duration kWorktreeListDeadline = std::chrono::seconds(10);
constexpr Duration kListingTTL = std::chrono::seconds(60);

struct WtCache {
  std::mutex mu;
  std::unordered_map<std::string, WtEntry> entries;  // guarded by mu
};

WtCache& Listings() {
  static auto* c = new WtCache();
  return *c;
}

}  // namespace

// A "worktree " line opens each record, so it also closes the one before; the last record is
// closed after the loop. "branch refs/heads/main" gives Branch "main", and a detached worktree has
// no branch line and keeps it empty.
std::vector<Worktree> ParseWorktrees(std::string_view porcelain) {
  std::vector<Worktree> out;
  Worktree cur;
  for (std::string line : Split(porcelain, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l = line;
    if (HasPrefix(l, "worktree ")) {
      if (!cur.Path.empty()) out.push_back(std::move(cur));
      cur = Worktree{};
      cur.Path = std::string(TrimSpace(l.substr(9)));
    } else if (HasPrefix(l, "HEAD ")) {
      cur.Head = std::string(TrimSpace(l.substr(5)));
    } else if (HasPrefix(l, "branch ")) {
      cur.Branch = std::string(TrimPrefix(TrimSpace(l.substr(7)), "refs/heads/"));
    } else if (TrimSpace(l) == "bare") {
      cur.Bare = true;
    }
  }
  if (!cur.Path.empty()) out.push_back(std::move(cur));
  return out;
}

Result<std::vector<Worktree>> WorktreesContext(const Context& ctx, const std::string& folder) {
  // Reading the git folder directly instead is left to platforms with
  // protected folders; here nothing can lie in one.
  if (KeepOutOfWorktrees(folder)) return Fail(Error(kErrKeptOut));
  auto [child, cancel] = WithTimeout(ctx, kWorktreeListDeadline);
  Result<std::string> out = GitContext(child, folder, {"worktree", "list", "--porcelain"});
  cancel();
  if (!out) return Fail(std::move(out).error());
  return ParseWorktrees(*out);
}

Result<std::vector<Worktree>> Worktrees(const std::string& folder) {
  return WorktreesContext(Context::Background(), folder);
}

ListWorktreesFn& ListWorktrees() {
  static auto* fn = new ListWorktreesFn(WorktreesContext);
  return *fn;
}

Result<std::vector<Worktree>> MemoWorktrees(const std::string& folder) {
  return ListMemo().Get(
      folder, [&] { return WorktreeListKey(folder); },
      [&] { return ListWorktrees()(Context::Background(), folder); });
}

WtEntry ListingOf(const std::string& folder, const CanonicalFn& canonical,
                  const ListingFn& list, Time now) {
  const std::string canon = canonical(folder);
  WtCache& cache = Listings();
  std::string earlier_primary;
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.entries.find(canon);
    if (it != cache.entries.end()) {
      const Duration age = now - it->second.at;
      // An entry is good up to but not including 60 s. A negative age means the clock went back,
      // and the listing is asked for again.
      if (age >= Duration::zero() && age < kListingTTL) return it->second;
      earlier_primary = it->second.primary;
    }
  }
  WtEntry e;
  e.at = now;
  // The lock is not held while git runs, so two callers may both ask, and the later one to finish
  // overwrites the entry. A failure is stored too, as an empty list, and is not retried until the
  // entry expires.
  if (Result<std::vector<Worktree>> got = list(canon)) {
    e.list = std::move(*got);
    for (const Worktree& w : e.list) e.paths.push_back(w.Path);
  }
  if (!e.list.empty() && !e.list.front().Bare && !e.list.front().Path.empty()) {
    e.primary = e.list.front().Path;
  } else {
    // After a failed listing, or one led by a bare entry, the last known primary is carried over,
    // so a passing git failure does not lose it.
    e.primary = earlier_primary;
  }
  std::lock_guard lock(cache.mu);
  cache.entries[canon] = e;
  return e;
}

std::vector<std::string> WorktreesOf(const std::string& folder) {
  return ListingOf(folder, CanonicalRepo, MemoWorktrees, Now()).paths;
}

CheckoutResult PrimaryCheckout(const std::string& folder) {
  std::string p = ListingOf(folder, CanonicalRepo, MemoWorktrees, Now()).primary;
  const bool found = !p.empty();
  return {std::move(p), found};
}

WorktreeLister CachedWorktrees() {
  struct Held {
    std::mutex mu;
    std::unordered_map<std::string, Result<std::vector<Worktree>>> by_repo;  // guarded by mu
  };
  auto held = std::make_shared<Held>();
  return [held](const std::string& folder) -> Result<std::vector<Worktree>> {
    const std::string canon = CanonicalRepo(folder);
    {
      std::lock_guard lock(held->mu);
      // Errors are kept as well, and nothing expires: the first result for a repository stands for
      // the life of this lister.
      if (auto it = held->by_repo.find(canon); it != held->by_repo.end()) return it->second;
    }
    Result<std::vector<Worktree>> got = Worktrees(folder);
    std::lock_guard lock(held->mu);
    // If another thread stored a result meanwhile, emplace leaves it in place and this call
    // returns that one, so callers agree.
    return held->by_repo.emplace(canon, std::move(got)).first->second;
  };
}

}  // namespace kesh::outputs
