#pragma once
// Relations between two board items (related, separate), each recorded
// once with its first reason, source and author. Callers hold the
// transaction they pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

#include "base/error.h"
#include "base/time.h"
#include "work/records.h"
#include "work/verbs.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

class SQLite;

// One task_addenda row of the thirteen columns id, task_id, kind, title,
// summary, description, acceptance, by_session, by_agent, discovered_from,
// from_task, at, done_at (nulls as empty); a bad time is its parse error.
[[nodiscard]] Result<Addendum> scanAddendum(store::Stmt& row);
inline constexpr std::string_view kAddendumColumns =
    "id, task_id, kind, title, COALESCE(summary, ''), description, acceptance, by_session, by_agent, "
    "COALESCE(discovered_from, ''), COALESCE(from_task, ''), at, COALESCE(done_at, '')";
// The addendum stored under the key; nothing on a file without the table.
// Error: "work: reading addenda: %w".
[[nodiscard]] Result<std::optional<Addendum>> addendumByKey(store::Db& q, std::string_view key);
// What a filing key already made, inside the caller's transaction: the
// task it filed, else the task its words were added to (the addendum
// marked replayed), else the pause met under the key while it holds.
[[nodiscard]] Result<Replayed> replayTx(const SQLite& s, store::Db& tx, std::string_view key);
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
// Puts the filing's words on the open task its add_to names, in the
// filing's repository, and gives that task back with its Addendum; a
// Refusal naming the target otherwise.
[[nodiscard]] Result<Task> addAddendum(const SQLite& s, store::Db& tx, Time now, const Draft& d);

// Records the relation, its pair in PairOf's order, unless the pair
// already has it with that verdict.
// Error: "work: recording that %s and %s are %s: %w".
[[nodiscard]] Status relate(store::Db& tx, std::string_view x, std::string_view y, std::string_view verdict,
                            std::string_view reason, std::string_view source, std::string_view by, Time now);


// ---- pauses, separations and model attempts ----

// A filing the judgement paused: what the filer is told now, the labels to
// store (pausing, then answered, then related, each naming its resolved
// item), what a bare retry is told later, and the issue repository used.
struct errPaused {
  std::string sentence;
  std::vector<Label> labels;
  std::string recorded;
  std::string repository;
};
// What the judgement gives a filing: a pause, or the labels to record as
// related relations of the new task, in judgement order.
struct pauseJudged {
  std::optional<errPaused> paused;
  std::vector<Label> related;
};
// Weighs the filing's judged labels (none: no pause, no relations).
[[nodiscard]] Result<pauseJudged> judgePause(const SQLite& s, store::Db& tx, std::string_view issue_repository,
                                             const Draft& d);
// The task a judged item stands for when it is live work of the filing's
// repository: an open issue nobody took (as a task record made from it), an
// issue's open linked task, or an open task of that repository; none
// otherwise. Errors: the issue lookups' and loadTask's.
[[nodiscard]] Result<std::optional<Task>> pauseItem(const SQLite& s, store::Db& tx, std::string_view item,
                                                    std::string_view filing_repository,
                                                    std::string_view issue_repository);
// The task the session's newest open attempt is on (as the agent, when one
// is given; agents trimmed, case aside); empty without a session. Error:
// "work: reading what %s holds as %s: %w".
[[nodiscard]] Result<std::string> liveAttemptAs(store::Db& q, std::string_view session, std::string_view agent);
// The task when the session ever held an attempt on it (as the agent, when
// asked); empty without a task. Error: "work: reading whether %s held %s: %w".
[[nodiscard]] Result<std::string> heldEverAs(store::Db& q, std::string_view session, std::string_view task,
                                             std::string_view agent, bool match_agent);
// Normalises separate_from and separate_reason in place and refuses what
// cannot be filed apart from. Error: "work: reading %s: %w".
[[nodiscard]] Status checkSeparate(store::Db& tx, Draft& d, std::string_view issue_repository);
// A "separate"/"filing" relation per checked entry, then one "separated"
// event on the new task; nothing without entries.
[[nodiscard]] Status separate(store::Db& tx, std::string_view task, Time now, const Draft& d);
// Stores the pause under the key in a transaction of its own ("work.pause").
// Error: "work: recording a paused filing: %w".
[[nodiscard]] Status recordPause(SQLite& s, const Context& ctx, std::string_view key, const errPaused& p);

}  // namespace kesh::work
