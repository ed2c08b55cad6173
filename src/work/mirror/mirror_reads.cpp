// Where a task's GitHub writes go, and an addendum's comment.

#include "work/mirror/mirror_reads.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "store/db.h"
#include "work/mirror/issue_outbox.h"
#include "work/core/repository.h"

namespace kesh::work {

Result<IssueTarget> issueTargetTx(store::Db& q, std::string_view task) {
  IssueTarget out;
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(q, task));
  if (link) {
    out.Link = std::move(*link);
    out.Linked = out.Somewhere = true;
    return out;
  }
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> create, hasUnsettledCreate(q, task));
  if (create) {
    // Linked stays false here, so callers can tell a create still waiting in the queue from an
    // existing link. queueIssueFold relies on that before it drops a draft's link.
    out.Link.Key = std::move(*create);
    out.Somewhere = true;
  }
  return out;
}

// A separator goes in only once out holds text, so dropped parts leave no stray blank lines: "A",
// "  ", " B ", "" gives "A\n\nB". Four blank parts give an empty string.
std::string addendumText(std::string_view title, std::string_view summary, std::string_view description,
                         std::string_view acceptance) {
  std::string out;
  for (std::string_view part : {title, summary, description, acceptance}) {
    part = TrimSpace(part);
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace kesh::work
