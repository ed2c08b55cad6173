#pragma once
// Where a folded task's work went, and what the tasks folded into one bring
// along to whoever takes it on: their newest checkpoints and answers, read
// inside the caller's transaction and written as one block of the claim's
// and offer's words.
//
// Plain functions on the caller's connection and thread.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "work/core/ids.h"
#include "work/plans/plan_reads.h"
#include "work/core/records.h"
#include "work/core/requests.h"

namespace kesh::store {
class Db;
}

namespace kesh::work {

// The longest fold chain followed.
inline constexpr int kMaxFoldSteps = 64;
// Texts longer than this many code points are cut in the work's blocks.
inline constexpr size_t kBlockWordsCap = 4000;
inline constexpr std::string_view kCutNote = " …(cut — the full words are on the task's card)";
// How many folded tasks or addenda a block lists; the rest are counted.
inline constexpr size_t kBlockItems = 24;

// The last task of task's fold chain (task itself when it is not folded),
// following at most kMaxFoldSteps steps. A task of the chain that is not on
// file is an error. Error: "work: reading where %s's work went: %w".
[[nodiscard]] Result<std::string> foldEnd(store::Db& q, std::string_view task);

// The refusal for work on a folded task: "%s was folded into %s — %s; its
// work goes on on %s." (task, folded-into, words, folded-into).

// One entry for every task folded into task, directly or through other
// folded tasks (a circle of folds is read once), sorted by task id, each
// with its newest checkpoint and newest answered question; only those that
// carry one or the other. Error: "work: reading what was folded into %s: %w".
[[nodiscard]] Result<std::vector<FromFolded>> foldedEvidence(store::Db& tx, std::string_view task);

// Every addendum of the task, by id; none on a file without the addenda
// table. Error: "work: reading %s's addenda: %w".
[[nodiscard]] Result<std::vector<Addendum>> taskAddenda(store::Db& tx, std::string_view task);

// Ticks off the named finding addenda of task not done yet, each with a
// finding_done event by session; nothing for an empty list. Refuses an id
// that is no finding of the task, and a task without findings.
[[nodiscard]] Status markFindingsDone(store::Db& tx, std::string_view task,
                                      std::string_view session, const std::vector<int64_t>& ids,
                                      Time now);

// ---- carrying a fold over ----

// The open tasks the survivor reaches, read once on first call.
using SurvivorReach = std::function<Result<const std::set<std::string>*>()>;

// Takes every open waiter's task wait off member: dropped when the waiter
// is the survivor or waiting on it would close a circle, else moved to the
// survivor (graph kept in step). Waiters that are members or ended (other
// than the survivor) keep their rows. Errors: "work: reading what waited on
// %s: %w", "work: moving %s's wait on %s to %s: %w", "work: moving %s's wait
// on %s: %w".
[[nodiscard]] Result<std::vector<BlockMove>> moveWaits(store::Db& tx, const SurvivorReach& reach,
                                                       std::string_view member, std::string_view into,
                                                       const std::set<std::string>& members, BlockGraph& graph);
// Whether the step already waits on the survivor: its task's work ends in
// the survivor, or the survivor is among the open tasks it reaches.
[[nodiscard]] Result<bool> stepWaitsOnFoldTarget(store::Db& q, deriveMemo* memo, std::string_view step,
                                                 std::string_view into);
// The member's refs, then its paths by path, recorded on the survivor with
// their own sources and times. Errors: taskRefs', foldTouched', "work:
// reading what %s touched: %w", "work: reading a path's timestamp on %s: %w".
[[nodiscard]] Status copyTouched(store::Db& tx, std::string_view member, std::string_view into);
// The member's own words as a "fold" addendum on the survivor; its id.
// Error: "work: adding %s's words to %s: %w".
[[nodiscard]] Result<int64_t> foldAddendum(store::Db& tx, std::string_view into, std::string_view session,
                                           const Task& member, std::string_view agent, Time at);
// Every addendum of the member onto the survivor in one statement, by id.
// Error: "work: carrying %s's addenda to %s: %w".
[[nodiscard]] Status copyAddenda(store::Db& tx, std::string_view member, std::string_view into);

// The block listing what the tasks folded into task left: empty for an
// empty list; otherwise the last kBlockItems entries, texts cut at
// kBlockWordsCap code points, and a line counting the rest.
std::string FromFoldedText(std::string_view task, const std::vector<FromFolded>& folded);

// " — on branch@sha", " — on branch", " — on sha", or nothing.
std::string checkpointPlace(std::string_view branch, std::string_view sha);
// text cut to kBlockWordsCap code points with kCutNote, when longer.
std::string cutWords(std::string_view text);

}  // namespace kesh::work
