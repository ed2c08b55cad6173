#pragma once
// What a filing key already made, read in the filing's transaction: the task
// it filed, the task its words were added to, or the pause met under it
// while that pause still holds. Every room that files work replays its key
// here first (the create verb, a plan's start, an issue picked up).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// One task_addenda row of the thirteen columns id, task_id, kind, title,
// summary, description, acceptance, by_session, by_agent, discovered_from,
// from_task, at, done_at (nulls as empty); a bad time is its parse error.
[[nodiscard]] Result<Addendum> scanAddendum(const store::Stmt& row);
inline constexpr std::string_view kAddendumColumns =
    "id, task_id, kind, title, COALESCE(summary, ''), description, acceptance, by_session, by_agent, "
    "COALESCE(discovered_from, ''), COALESCE(from_task, ''), at, COALESCE(done_at, '')";
// The addendum stored under the key; nothing on a file without the table.
// Error: "work: reading addenda: %w".
[[nodiscard]] Result<std::optional<Addendum>> addendumByKey(store::Db& q, std::string_view key);
// What a filing key already made, inside the caller's transaction: the
// task it filed, else the task its words were added to (the addendum
// marked replayed), else the pause met under the key while it holds.
[[nodiscard]] Result<Replayed> replayTx(const Core& s, store::Db& tx, std::string_view key);
// Whether a stored pause still holds: its labels do not read as a list,
// or a "same_fix" or "part_of" item is still live (an open issue nobody
// took, or one linked to an open task; an open task).
[[nodiscard]] Result<bool> pauseStillHolds(store::Db& q, std::string_view labels, std::string_view repository);
// The open issue n under the repository's mirror target (any repository,
// lowest key first, without one) that no open task is linked to and whose
// body agrees with the repository; its repository key.
[[nodiscard]] Result<std::optional<std::string>> openUnlinkedIssueTx(store::Db& q, std::string_view repository,
                                                                     int64_t number);
// The first open task linked to issue n (of the repository's key, when
// given). Error: "work: reading the task issue #%d became: %w".
[[nodiscard]] Result<std::optional<std::string>> linkedOpenTaskTx(store::Db& q, std::string_view repository,
                                                                  int64_t number);

}  // namespace kesh::work
