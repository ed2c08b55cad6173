#pragma once
// The issue mirror's reads that filing intake needs: issue ids, the hidden
// task marker of an issue body, a repository's mirror switch, and where a
// task's GitHub writes go. The reads go through the caller's transaction or
// connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/issue_body.h"
#include "work/issue_id.h"
#include "work/issue_mirror.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// A task's link to its GitHub issue, as far as filing intake reads it.
struct IssueLink {
  std::string Key;  // the repository key its writes go to
  int64_t Number = 0;
  std::string URL;
  std::string State;
};

// The task's link; nothing for no row or no table. Error: "work: reading the
// issue of %s: %w".
[[nodiscard]] Result<std::optional<IssueLink>> issueOfTx(store::Db& q, std::string_view task);

// Where the task's GitHub writes go: its link, or else only the repository
// key of its oldest unsettled "create" (writes queued now wait behind it).
struct IssueTarget {
  IssueLink Link;
  bool Linked = false;
  bool Somewhere = false;
};
[[nodiscard]] Result<IssueTarget> issueTargetTx(store::Db& q, std::string_view task);

// The words of a filing as one issue comment: title, summary, description
// and acceptance, each trimmed, empty ones dropped, joined by a blank line.
std::string addendumText(std::string_view title, std::string_view summary, std::string_view description,
                         std::string_view acceptance);

}  // namespace kesh::work
