#pragma once
// Folds a folder inside a git checkout, or inside a linked worktree, to the
// main checkout's folder: the parent of git's common folder. Answers are
// remembered per path for a while. Safe for concurrent use.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "gitenv/run.h"

namespace kesh::outputs {

class RepoLookup {
 public:
  static constexpr std::chrono::minutes kDefaultTTL{10};
  static constexpr std::chrono::seconds kDeadline{5};

  // run is the seam for git; clock (borrowed, outlives the lookup) times the
  // remembered answers; nullptr is the system clock.
  explicit RepoLookup(gitenv::Runner run = gitenv::RunLocal, const Clock* clock = nullptr,
                      std::chrono::nanoseconds ttl = kDefaultTTL);

  // The main checkout's folder for path, from "git rev-parse
  // --path-format=absolute --git-common-dir" run in it (cleaned git
  // environment, 5 s deadline) when the answer's last element is ".git";
  // path as given otherwise (not a checkout, a bare repository, git failing,
  // a kept-out path). Never fails.
  std::string Canonical(const std::string& path);

 private:
  struct Entry {
    Time at;
    std::string answer;
  };
  std::string Ask(const std::string& path);

  gitenv::Runner run_;
  const Clock* clock_;
  std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

// RepoLookup::Canonical through one process-wide lookup.
std::string CanonicalRepo(const std::string& path);

}  // namespace kesh::outputs
