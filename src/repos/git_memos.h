#pragma once
// The process's git answer memos, one per kind of answer, each keeping an
// answer for 15 minutes while its state key (git_keys.h) holds, and the
// 60-second keyless memo for logs of repositories that give no key. They
// live for the whole process and start empty.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "repos/git_memo.h"
#include "repos/release.h"
#include "repos/worktrees.h"

namespace kesh::outputs {

// One commit of a remembered handoff log.
struct HandoffRec {
  int64_t ct = 0;  // commit time, Unix seconds
  bool am = false;  // added or modified some file
  bool ok = false;  // its header line had every field
  std::string commit, author, subject, aDate;
  std::vector<std::string> paths;
};

// A repository's remembered handoff log.
struct HandoffLog {
  int64_t since = 0;  // Unix seconds the log was asked from
  std::vector<HandoffRec> recs;  // newest first
  bool cut = false;   // may be incomplete
  bool mono = false;  // commit times parsed and in order
};

// A repository's worktree listing, keyed by WorktreeListKey.
GitMemo<std::vector<Worktree>>& ListMemo();
// A worktree's newest commit time, keyed by TreeAgeKey.
GitMemo<Time>& AgeMemo();
// The newest release and what merged since, keyed by ReleaseKeys.
GitMemo<Release>& ReleaseMemo();
// The raw recent-commits log of "<folder>\0<n>", keyed by HeadLogKey.
GitMemo<std::string>& HeadLogMemo();
// A repository's handoff log, keyed by HandoffsKey.
GitMemo<HandoffLog>& HandoffMemo();
// The recent-commits log when no head-log key can be formed.
KeylessMemo& KeylessLog();

}  // namespace kesh::outputs
