#pragma once
// The issue mirror's writes that filing intake asks for. Where a task's
// writes go and what they say are read here for real; the outbox that would
// carry them to GitHub is not part of this build, so enqueueOutbox queues
// nothing and returns no error until the mirror's outbox lands.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/mirror_reads.h"
#include "work/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// One GitHub write as filing intake would queue it.
struct OutboxRow {
  std::string Task;
  std::string Key;  // the repository key
  std::string Op;
  std::string Payload;  // JSON object text
  std::string IdempotencyKey;
};

[[nodiscard]] inline Status enqueueOutbox(store::Db&, const OutboxRow&) { return Ok(); }

// The comment on the target's GitHub issue carrying an addendum's words,
// keyed "comment|<target>|a<id>", when the target's writes have somewhere
// to go.
[[nodiscard]] Status queueAddendumComment(store::Db& tx, std::string_view target, const Addendum& added);

// The issue create of a filed task, or its labels when it is linked; it
// needs the outbox, so it queues nothing yet.
[[nodiscard]] inline Status queueIssueCreate(store::Db&, bool /*linked*/, std::string_view /*filing_key*/,
                                             const Task&, const std::optional<IssueLink>&) {
  return Ok();
}

// The close of a folded member's GitHub issue in favour of the survivor's;
// nothing for a member without an issue. The write needs the outbox, so it
// queues nothing yet. Error: issueOfTx's.
[[nodiscard]] Status queueIssueFold(store::Db& tx, std::string_view into, const Task& member);

// The release of the task's claim on its GitHub issue, keyed by the task's
// newest event. It needs the outbox, so it queues nothing yet.
[[nodiscard]] inline Status queueReleaseAfterEvent(store::Db&, std::string_view /*task*/) { return Ok(); }

// The swap of the task's "agent:" label from the old agent to the new one,
// when it has an issue target. It needs the outbox, so it queues nothing
// yet.
[[nodiscard]] inline Status queueLabelSwap(store::Db&, std::string_view /*task*/, std::string_view /*from*/,
                                           std::string_view /*to*/) {
  return Ok();
}

}  // namespace kesh::work
