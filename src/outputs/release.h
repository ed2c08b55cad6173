#pragma once
// Plain records of what reached a repository's default branch since its
// newest release and of how recently each worktree got a commit. Values;
// safe to copy between threads.

#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::outputs {

struct Merge {
  std::string SHA;      // full commit id
  std::string Subject;  // first line of the message
  Time At{};            // committer time, UTC; zero when unreadable
};

struct Release {
  std::string Branch;   // short name: origin/main, main
  std::string Tag;      // empty when there is no release
  std::string Source;   // "tag", "forge", or empty
  std::vector<Merge> Merges;  // first-parent commits after the release, newest first
  Time FetchedAt{};     // last fetch of a remote-tracking default; zero otherwise
};

struct WorktreeAge {
  std::string Path;
  std::string Branch;   // short form; empty when detached
  bool Primary = false;
  Time NewestCommit{};  // zero when unknown
};

}  // namespace kesh::outputs
