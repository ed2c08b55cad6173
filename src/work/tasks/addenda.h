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
#include "work/core/records.h"
#include "work/mirror/replay.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// Puts the filing's words on the open task its add_to names, in the
// filing's repository, and gives that task back with its Addendum; a
// Refusal naming the target otherwise.
[[nodiscard]] Result<Task> addAddendum(const Core& s, store::Db& tx, Time now, const Draft& d);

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
[[nodiscard]] Result<pauseJudged> judgePause(const Core& s, store::Db& tx, std::string_view issue_repository,
                                             const Draft& d);
// The task a judged item stands for when it is live work of the filing's
// repository: an open issue nobody took (as a task record made from it), an
// issue's open linked task, or an open task of that repository; none
// otherwise. Errors: the issue lookups' and loadTask's.
[[nodiscard]] Result<std::optional<Task>> pauseItem(const Core& s, store::Db& tx, std::string_view item,
                                                    std::string_view filing_repository,
                                                    std::string_view issue_repository);
// Normalises separate_from and separate_reason in place and refuses what
// cannot be filed apart from. Error: "work: reading %s: %w".
[[nodiscard]] Status checkSeparate(store::Db& tx, Draft& d, std::string_view issue_repository);
// A "separate"/"filing" relation per checked entry, then one "separated"
// event on the new task; nothing without entries.
[[nodiscard]] Status separate(store::Db& tx, std::string_view task, Time now, const Draft& d);
// Stores the pause under the key in a transaction of its own ("work.pause").
// Error: "work: recording a paused filing: %w".
[[nodiscard]] Status recordPause(Core& s, const Context& ctx, std::string_view key, const errPaused& p);

}  // namespace kesh::work
