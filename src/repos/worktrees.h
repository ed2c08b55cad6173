#pragma once
// The worktrees of the repository a folder belongs to: git's porcelain
// listing, memoised by the repository's git state and for one minute per
// repository, and the primary (main) checkout it names. Safe for concurrent
// use; no lock is held while git runs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::outputs {

struct Worktree {
  std::string Path;    // absolute, as git prints it
  std::string Head;    // empty for a bare entry
  std::string Branch;  // without "refs/heads/"; empty when detached or bare
  bool Bare = false;
  friend bool operator==(const Worktree&, const Worktree&) = default;
};

// A listing git cannot give without reading inside a protected folder.
inline constexpr Sentinel kErrKeptOut{
    "a listing does not ask git about a repository with a worktree inside a private folder",
    Code::kFailedPrecondition};

// Reads "git worktree list --porcelain" output ("\r" before "\n" dropped);
// records in output order, the main worktree first.
std::vector<Worktree> ParseWorktrees(std::string_view porcelain);

// Lists the worktrees of folder's repository through the runner, under a
// 10 s deadline derived from ctx; git's failure is returned unchanged. A
// folder whose worktrees lie in a protected folder while the process keeps
// out of them answers kErrKeptOut.
[[nodiscard]] Result<std::vector<Worktree>> WorktreesContext(const Context& ctx,
                                                             const std::string& folder);
// WorktreesContext with a context that never ends.
[[nodiscard]] Result<std::vector<Worktree>> Worktrees(const std::string& folder);

using ListWorktreesFn =
    std::function<Result<std::vector<Worktree>>(const Context& ctx, const std::string& folder)>;
// The lister the memoised listing asks; WorktreesContext by default.
ListWorktreesFn& ListWorktrees();

// The listing through ListMemo, keyed by WorktreeListKey of folder.
[[nodiscard]] Result<std::vector<Worktree>> MemoWorktrees(const std::string& folder);

// One repository's minute-long listing.
struct WtEntry {
  Time at{};
  std::vector<Worktree> list;      // empty when listing failed
  std::vector<std::string> paths;  // every record's Path, bare entries too
  std::string primary;             // the main checkout's folder, or empty
};

using CanonicalFn = std::function<std::string(const std::string& folder)>;
using ListingFn = std::function<Result<std::vector<Worktree>>(const std::string& folder)>;
// The entry of folder's canonical repository, listed again once 60 s old.
// A failed listing keeps the earlier entry's primary checkout.
WtEntry ListingOf(const std::string& folder, const CanonicalFn& canonical,
                  const ListingFn& list, Time now);

// The worktree folders of folder's repository (the folder itself may be
// among them); empty while listing fails.
std::vector<std::string> WorktreesOf(const std::string& folder);

struct CheckoutResult {
  std::string path;
  bool found = false;
};
// The primary checkout of folder's repository; found is false when none
// is known.
CheckoutResult PrimaryCheckout(const std::string& folder);

using WorktreeLister = std::function<Result<std::vector<Worktree>>(const std::string& folder)>;
// A lister that remembers each canonical repository's listing and error
// for as long as it lives (one pull-request pass). Safe for concurrent use.
WorktreeLister CachedWorktrees();

}  // namespace kesh::outputs
