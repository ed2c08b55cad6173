#pragma once
// Repository evidence the agent-declaration readers need: the notice that
// reading a folder will make the system ask the owner for access, and the
// main checkout of a repository (from git's worktree listing, remembered for
// a while per folder). Safe for concurrent use.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"

namespace kesh::outputs {

// ---- Privacy-protected folders ----------------------------------------------

// The name of the privacy-protected folder ("Documents", "Desktop",
// "Downloads") an absolute, cleaned path lies in; empty when none. Linux
// protects no folder this way, so the default answers empty.
using ProtectedFolderFn = std::function<std::string(const std::string& abs_path)>;
// The check NotePrivateAccess uses; tests replace it.
ProtectedFolderFn& ProtectedFolderCheck();

// Tells the owner on standard error, once per process for each pair of path
// and reason, that reading path will make the system ask for access, when
// the path (absolute against the working folder, cleaned) lies in a
// protected folder. Never fails.
void NotePrivateAccess(std::string_view path, std::string_view why);

// ---- Main checkout -----------------------------------------------------------

// The output of `git worktree list --porcelain` run in folder.
using WorktreeLister = std::function<Result<std::string>(const std::string& folder)>;

// Runs git with the cleaned git environment and a deadline.
Result<std::string> ListWorktrees(const std::string& folder);

// The path of the first entry of a porcelain worktree listing when it is
// not bare and has a path; nullopt otherwise.
std::optional<std::string> FirstWorktree(std::string_view porcelain);

struct CheckoutResult {
  std::string path;
  bool found = false;
};

// Remembers each folder's listing for `ttl`; when a fresh listing gives no
// path, the path last known for the folder answers.
class CheckoutCache {
 public:
  static constexpr std::chrono::seconds kDefaultTTL{60};

  explicit CheckoutCache(WorktreeLister lister = ListWorktrees, const Clock* clock = nullptr,
                         std::chrono::nanoseconds ttl = kDefaultTTL);

  CheckoutResult Primary(const std::string& folder);

 private:
  struct Entry {
    Time listed_at;
    std::string path;  // last known; empty when never found
  };
  WorktreeLister lister_;
  const Clock* clock_;  // borrowed; outlives the cache
  std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// The main checkout's top folder for folder, through one process-wide cache.
CheckoutResult PrimaryCheckout(const std::string& folder);

}  // namespace kesh::outputs
