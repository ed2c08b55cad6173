#pragma once
// Handoff documents: Markdown or HTML files whose name begins with
// "handoff", committed so that whoever picks the work up next finds them.
// ScanHandoffs lists those added or modified since a time, from one log over
// every ref that is remembered per repository while its refs and settings
// hold still, else from a narrower direct query. Safe for concurrent use;
// the memo locks itself, git runs on the caller's thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "gitenv/run.h"
#include "repos/git_memos.h"

namespace kesh::outputs {

struct Handoff {
  std::string Ref;  // relative to the repository, as git prints it
  std::string Repo;
  std::string Author;
  std::string Subject;
  Time At;
  std::string Commit;
  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// The last element of path is a handoff document's name.
bool HandoffName(std::string_view path);

// The runner of the two log commands (cleaned environment, 15 s); tests
// count or replace it.
gitenv::Runner& HandoffGit();

// Parses the remembered log's output: commits newest first, cut when the
// counted header and path text passed 8 MiB or 2000 commits came back.
HandoffLog ReadHandoffLog(std::string_view out, int64_t since);
struct HandoffWindow {
  std::vector<HandoffRec> recs;
  bool ok = false;  // the log could answer
};
HandoffWindow Window(const HandoffLog& log, Time since);
std::vector<Handoff> HandoffsIn(const std::vector<HandoffRec>& recs, const std::string& repo);

// Newest commit first, one record per document; none for a folder that is
// no checkout. No error reaches the caller.
std::vector<Handoff> ScanHandoffs(const std::string& repo, Time since);

}  // namespace kesh::outputs
