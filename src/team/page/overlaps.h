#pragma once
// An overlap of this person's work with one teammate's, as the overlap
// finder yields it (at most one per teammate) and the team page's finishing
// operations read it. Plain values; copy freely.

#include <optional>
#include <string>
#include <vector>

#include "team/summary.h"

namespace kesh::team {

// One side of an overlap.
struct OverlapSide {
  std::string agent;
  std::string task;    // a root task id, or empty
  std::string path;    // a repository-relative path, or empty
  std::string phrase;  // set on the person's own side only
  // Kept on this machine, never sent: the board machine the row came from
  // (empty when unknown); the page keys a teammate's rows by it.
  std::string machine;
  friend bool operator==(const OverlapSide&, const OverlapSide&) = default;
};

struct Overlap {
  std::string with;      // the teammate's login
  std::string kind;      // same_pr, same_issue, same_files, same_agent, same_topic, same_repo
  std::string strength;  // strong, likely or weak
  std::string source;    // session, text, identity or mo
  std::string sentence;
  std::string evidence;
  std::string detail;
  std::vector<std::string> also;  // the other kinds that matched, in the order tried
  OverlapSide yours;
  OverlapSide theirs;
  std::optional<Ref> ref;  // same_pr and same_issue only; no source
  std::string url;
  friend bool operator==(const Overlap&, const Overlap&) = default;
};

}  // namespace kesh::team
