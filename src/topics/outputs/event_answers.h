#pragma once
// Questions an agent declared answered by a pull request's merge (and plan
// steps' declared checks), answered by the daemon itself once the forge
// reports that state, with the session the task is held for told.
//
// Everything runs on the outputs tick's thread within the transition pass;
// the work store serialises its own writers.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "forge/pr_records.h"
#include "messaging/automated.h"
#include "outputs/state/shelves.h"
#include "work/core/records.h"
#include "work/core/refstate.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::outputs {

// A task the merge pass completed on its own merge, as the answers read and
// mark it.
struct eventCompletion {
  kesh::work::Task task;
  std::string line;     // the change in words
  std::string heldFor;  // whom the task is held for
  bool caught = false;  // its holder was told here
};

// What the answers need of the transition pass: the merge pass's own-merge
// completion and its completed map, and the tells' addressing and wording.
class EventAnswerTells {
 public:
  virtual ~EventAnswerTells() = default;
  // The session's address with Ask empty, and whether the registry knows it.
  virtual std::pair<messaging::AutomatedQuery, bool> AutomatedQueryFor(std::string_view session) = 0;
  // The task completed on its own merge; none when it is not one.
  virtual std::optional<eventCompletion> CompleteOne(const Context& ctx, std::string_view task) = 0;
  // Stores c in the merge pass's completed map under its task.
  virtual void StoreCompleted(const eventCompletion& c) = 0;
  // The text that tells the asker.
  virtual std::string AskFor(const eventCompletion* c, const kesh::work::Answered& a) = 0;
};

// The change a transition records, observed "GitHub" or "the forge".
kesh::work::RefStateChange refStateChange(const kesh::outputs::PendingPRTransition& p, const kesh::work::Ref& ref);
// "GitHub" when the link has GitHub's host followed by a slash.
std::string eventObservedBy(std::string_view url);

struct EventAnswers {
  std::vector<kesh::work::Answered> answered;  // in task order
  std::optional<Error> err;              // the first failure
};
// The questions a merge answers on the tasks naming it (ref, tasks), passing
// over the tasks in skip. Nothing without a store, tasks or a merge.
EventAnswers answerByEvent(engine::Engine& e, kesh::work::EventAnswerer* store, const std::set<std::string>& skip,
                           const kesh::outputs::PendingPRTransition& p, const kesh::work::Ref& ref,
                           const std::vector<std::string>& tasks);

struct EventTold {
  bool told = false;
  std::string why;
  bool transient = false;
};
EventTold tellEventAnswer(engine::Engine& e, EventAnswerTells& tells, std::string_view task, std::string_view session,
                          std::string_view text, Time now);

// The open declared questions whose pull request already reached the
// declared state with no unsettled transition (busy: lower-cased links) to
// carry it; the number of sessions told. Without tells, tasks' questions
// are left open (nobody could be told) and only steps' checks are ended.
int catchUpDeclaredAnswers(engine::Engine& e, const kesh::outputs::State* s, const std::set<std::string>& busy,
                           EventAnswerTells* tells, Time now);

}  // namespace kesh::topics::outputs
