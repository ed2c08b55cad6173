#pragma once
// The outbox of GitHub writes inside work.db: a work verb queues the write
// that mirrors its change as a row, in its own transaction, under an
// idempotency key that is never queued twice; the mirror sync takes the due
// rows and reports each as started, sent or failed; failures back off and
// at last park the row with its reason. The transaction helpers here run on
// the caller's open transaction; the IssueMirror methods of Mirror
// (mirror.h) open their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

// The eight operation words, the only ones a row may carry.
const std::vector<std::string>& outboxOps();

// The payload object's fields; an empty one is left out, except outputs,
// which is written whenever it is present.
struct OutboxPayload {
  std::string Repository;
  std::string MarkerKey;
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
  std::string Text;
  std::optional<std::vector<std::string>> Outputs;
  std::string StateReason;
  int64_t DuplicateOf = 0;
};
// The payload as JSON text; "{}" when it cannot be encoded.
std::string encodePayload(const OutboxPayload& p);

// Inside the caller's transaction: queues the row unless its idempotency
// key was ever used (then that row's id and false, whatever the new row
// says). A "comment" with outputs and no repository gets the task's.
// Errors: "work: reading the outbox: %w"; "work: an outbox row with no
// idempotency key"; "work: an outbox row needs a task and a repository";
// "work: %q is not an outbox operation"; "work: queueing for GitHub: %w".
[[nodiscard]] Result<OutboxQueued> enqueueOutboxTx(store::Db& tx, const OutboxRow& row, Time now);

// The repository key of the task's oldest unsettled create; nothing for
// none or no table. Error: "work: reading %s's queued create: %w".
[[nodiscard]] Result<std::optional<std::string>> hasUnsettledCreate(store::Db& q, std::string_view task);

// The due read's statement (repository key, now, limit), for its plan.
const std::string& dueOutboxSQL();

// The task's highest event id, 0 for none. Error: "work: reading %s's
// newest event: %w".
[[nodiscard]] Result<int64_t> newestEventOf(store::Db& q, std::string_view task);

}  // namespace kesh::work
