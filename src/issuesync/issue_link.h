#pragma once
// A link to an issue as GitHub shows it now, synced at the given time.

#include <string>

#include "base/time.h"
#include "forge/issue_calls.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

inline work::IssueLink linkToIssue(const std::string& key, const outputs::CachedIssue& issue, Time now) {
  work::IssueLink link;
  link.Key = key;
  link.Number = issue.Number;
  link.NodeID = issue.NodeID;
  link.URL = issue.URL;
  link.State = issue.State;
  link.StateReason = issue.StateReason;
  link.RemoteUpdatedAt = issue.UpdatedAt;
  link.LastSyncedAt = now;
  return link;
}

}  // namespace kesh::issuesync
