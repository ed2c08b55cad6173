#pragma once
// The words of the tells about a pull request's merge, close or reopening:
// who the session is to the pull request, what happened and when, how Kesh
// learned it, which held tasks name it and, once it is final, the reminder
// of post-merge steps; and the tell to an asker answered by a merge. Pure
// functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "messaging/automated.h"
#include "outputs/state/records.h"
#include "topics/outputs/recipients.h"
#include "work/core/refstate.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// The receiving session's relation to the pull request.
inline constexpr int kRelOpener = 0;
inline constexpr int kRelHolder = 1;
inline constexpr int kRelBranch = 2;
inline constexpr int kRelCoordinator = 3;

// A task completed on its own pull request's merge.
struct completedByMerge {
  kesh::work::Task task;
  std::string line;     // the change in words
  std::string heldFor;  // whom the task was held for
  std::string told;     // the session told of it
  bool first = false;   // completed ahead of another task of its group
  bool caught = false;  // completed by the catch-up of declared answers
};

// "Pull request #42 (<link>), which this session opened, " and the like.
std::string prAskHead(std::string_view url, int rel, const coordinatorTie* tie);
// "It is named on T-1, T-2 (Docs) and T-3."; empty for no tasks.
std::string namedOnLine(const std::vector<kesh::work::RefTask>& tasks);
// The whole tell of one transition.
std::string prTransitionAsk(std::string_view url, const std::vector<kesh::work::RefTask>& tasks, int rel,
                            std::string_view branch, const coordinatorTie* tie,
                            const kesh::outputs::PRTransition& t);
// The tell to an asker whose question the merge answered.
std::string askFor(const completedByMerge* done, const kesh::work::Answered& a);

}  // namespace kesh::topics::outputs
