#pragma once
// The issue pass, run on every outputs tick: between due times it costs one
// comparison (and one due-write look per sendable repository); when due it
// offers parked label tasks again, takes the state folder's issue poll lock,
// reads the due targets within one budget of GitHub calls, and hands what
// is left to the sender, the reconcile step and the pickup.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "issuesync/target_read.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;

struct PassSettings {
  int64_t perPass = 0;  // targets read per pass and the pass's budget of calls
  Duration interval{};  // how often a target is read, and how long a failed one rests
  std::string forge;    // KESH_FORGE as set; exactly "off" turns the pass off
};

inline constexpr Duration kPassBound = 20 * kSecond;
inline constexpr std::string_view kIssuePollLock = "issue-poll.lock";

// One pass; true when anything was written.
bool PollIssues(Host& host, const Context& ctx, Time now, const PassSettings& s);

// Whether a target's issues are due: a full read in progress, never read,
// or read an interval ago.
bool pollDue(const work::MirrorRepo& row, Time now, Duration interval);
// The due targets, in the order they are read.
std::vector<dueRepo> dueIssueRepos(const std::vector<work::MirrorRepo>& rows, Time now, Duration interval);
// When the next pass is due; never later than an hour from now.
Time issueNextDue(const std::vector<work::MirrorRepo>& rows, Time now, Duration interval);
// Offers again the parked label tasks nothing here judges any more; nothing
// while the workspaces file cannot be read.
void releaseParked(Host& host, const Context& ctx, work::IssueMirror& store, const std::vector<work::MirrorRepo>& rows);

}  // namespace kesh::issuesync
