#pragma once
// Completing handed-off tasks when their own pull request merges: which
// pull request is a task's own, whether tasks sharing one complete together,
// recording the pull request on the task, and the completion itself, with
// failures told once and given up after three tries.
//
// Runs on the outputs tick's thread, which is single-flight: the memos in
// MergeMemo and a mergePass need no lock. The work seam is set before the
// tick runs.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "outputs/state/shelves.h"
#include "topics/outputs/fold.h"
#include "topics/outputs/tell_words.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// One task whose own pull request is settled.
struct ownMerge {
  std::vector<std::string> keys;  // every spelling, the store's own first
  kesh::work::Ref ref;
  std::string heldFor;
  std::vector<std::string> after;  // group partners completed ahead of it
  // Whether any spelling has key's comparison key.
  bool names(std::string_view key) const;
};

// One transition pass's completions.
struct mergePass {
  kesh::work::MergeCompleter* mc = nullptr;
  std::map<std::string, ownMerge> own;
  const kesh::outputs::State* st = nullptr;
  std::map<std::string, completedByMerge> completed;
  std::set<std::string> tried;
  std::set<std::string> ordering;
};

// What the completion asks of the work store; a member left null is an
// operation the store does not offer.
struct MergeWork {
  std::shared_ptr<FoldStore> fold;
  kesh::work::MergeCompleter* mc = nullptr;
  kesh::work::GroupReader* groups = nullptr;
};

// The daemon's memory of warnings said and tries made.
struct MergeMemo {
  std::set<std::string> mergeSaid;
  std::map<std::string, int> mergeTries;
  std::map<std::string, int> mergeRefTries;
  // Unset: the engine's work.db.
  std::function<MergeWork()> work;
};
MergeMemo& MergeMemoOf(engine::Engine& e);
MergeWork MergeWorkOf(engine::Engine& e);

inline constexpr int kMergeTries = 3;

// The first key whose forge answer is "merged", with it; empty and null
// when none.
std::pair<std::string, kesh::outputs::Ref<kesh::outputs::PRState>> mergedKey(
    const kesh::outputs::State* st, const std::vector<std::string>& keys);

using MergeSay = std::function<void(std::string_view line)>;
// Counts a failure; says the first line on try 1 and the give-up line from
// try 3.
void countTry(std::map<std::string, int>& tries, const std::string& task, const std::string& first,
              const std::string& giveUp, const MergeSay& say);

// The after lists of tasks sharing one pull request, and whether they form
// one group.
std::pair<std::map<std::string, std::vector<std::string>>, bool> oneGroup(
    const std::vector<std::string>& tasks, const kesh::work::Groups& groups,
    const std::map<std::string, std::string>& handedBy);

// The task's own pull request: its link and ref, and whether exactly one.
std::tuple<std::string, kesh::work::Ref, bool> ownPullRequest(engine::Engine& e, const kesh::work::HandedOffBranch& b,
                                                        const kesh::outputs::State& st,
                                                        const std::vector<prCandidate>& cands);

// Task id -> its own merge; nothing when the store cannot complete or
// there is no state.
std::optional<std::map<std::string, ownMerge>> ownMerges(engine::Engine& e, const kesh::outputs::State* st,
                                                         Time now);

// Completes one task on its merge; the record and whether it counts as
// completed by the merge.
std::pair<std::optional<completedByMerge>, bool> completeOne(engine::Engine& e, const Context& ctx,
                                                             mergePass& p, const std::string& task);

}  // namespace kesh::topics::outputs
