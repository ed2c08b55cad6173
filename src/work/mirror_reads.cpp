// Where a task's GitHub writes go, and an addendum's comment.

#include "work/mirror_reads.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "store/db.h"
#include "work/additive.h"
#include "work/repository.h"

namespace kesh::work {

Result<IssueTarget> issueTargetTx(store::Db& q, std::string_view task) {
  IssueTarget out;
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(q, task));
  if (link) {
    out.Link = std::move(*link);
    out.Linked = out.Somewhere = true;
    return out;
  }
  const std::string what = fmt::format("work: reading {}'s queued create", task);
  // A create is unsettled while both done_at and parked_at are null. The lowest id comes first, so
  // the oldest one gives the key.
  auto st = q.Prepare(
      "SELECT repository_key FROM issue_outbox WHERE task_id = ? AND op = 'create' AND done_at IS NULL AND "
      "parked_at IS NULL ORDER BY id LIMIT 1");
  if (!st) {
    // Without the outbox table nothing can be queued, so the task has no target and that is not an
    // error. The same test follows the step, where the failure may also appear.
    if (noSuchTable(st.error())) return out;
    return ::kesh::Fail(Wrap(std::move(st).error(), what));
  }
  st->Bind(1, task);
  auto row = st->Step();
  if (!row) {
    if (noSuchTable(row.error())) return out;
    return ::kesh::Fail(Wrap(std::move(row).error(), what));
  }
  // With no row, Linked and Somewhere both stay false, meaning the writes have nowhere to go.
  if (*row) {
    out.Link.Key = st->Text(0);
    out.Somewhere = true;
  }
  return out;
}

// Parts keep their argument order, and a part of only spaces adds neither text nor separator: "A",
// "", "B", " " gives "A\n\nB".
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
