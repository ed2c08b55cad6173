#pragma once
// The issue mirror's reads that filing intake needs beside those of
// issue_mirror.h, issue_body.h and issue_id.h: where a task's GitHub writes
// go and what an addendum's comment says. The reads go through the
// caller's transaction or connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/mirror/issue_body.h"
#include "work/core/issue_id.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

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
