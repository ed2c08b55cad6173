#pragma once
// The work topic as the app reads it, built from the work store's raw board
// read under the engine's main lock: one row per (agent, repository) queue
// with its tasks, durable questions and drafts, its capacity word, agent id
// and waiting reason, and the board-wide related groups, mirror pauses and
// flow. The build leaves two memos for the team summary: each session's
// capacity word and each task's refs and paths.
//
// The pure steps are free functions; the memos live in the questions
// family's state and are guarded by the engine's main lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/owner_grade.h"
#include "topics/work/board_questions.h"
#include "topics/work/standing.h"
#include "wire/topics_work.h"
#include "work/core/records.h"
#include "work/board/snapshot.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::work {

struct leaseRuns;

// The notes of an unavailable store.
inline constexpr std::string_view kWorkUnavailableNote =
    "the work service is unavailable on this machine — no work is being offered.";
// The note of a kept open or judge error.
std::string workUnavailableNote(const Error& kept);
// The note of a failed read: unreachable, or unreadable.
std::string workNote(const Error& err);

// The mirrored issue as the topic carries it: stale only beside a read time.
std::optional<wire::WorkIssue> workIssue(const std::optional<wire::WorkIssue>& issue);

// The store's fold cards in their wire form, in the store's order.
std::vector<wire::FoldSuggestion> foldSuggestionsWire(const std::vector<kesh::work::FoldCard>& cards);

// (agent name trimmed and lower-cased, repository key; "" for any).
using SeenSet = std::set<std::pair<std::string, std::string>>;

// (reason, waiting repository) of a queue; both empty when nothing waits.
std::pair<std::string, std::string> waitingReason(std::string_view agent, std::string_view repository,
                                                  std::string_view agent_id, bool known,
                                                  const SeenSet& seen,
                                                  const std::vector<std::string>& known_repos);

// The topic from the store's read, without the live questions, agent ids,
// waiting reasons, plan steps and question places. folds null: no sessions
// topic, so no capacity at all. lr null: no standing lines.
// forge: GitHub's answers for the standing lines and questions (may be
// null). spare: task lists of a board no longer held, written over (their
// strings keep their buffers) instead of making each task anew; the lists
// taken are left empty (may be null).
wire::Work workTopicWith(const kesh::work::WorkTopic& t, Time now, const engine::CapacityFolds* folds,
                         const leaseRuns* lr, const ::kesh::outputs::State* forge = nullptr,
                         std::vector<std::vector<wire::WorkTask>>* spare = nullptr);

// Counts the topic's ages (tasks', queues' oldest ready, questions') at now
// from the times it carries: a topic kept since its build would otherwise
// show the ages of that build. An age without its time is left as it is.
void ageWorkAt(wire::Work& w, Time now);

// A task's refs and paths, kept for the team summary.
struct taskAbout {
  std::vector<kesh::work::Ref> Refs;
  std::vector<kesh::work::Path> Touched;
  std::vector<std::string> Paths;
  int64_t PathsMore = 0;
};

// The work topic of a build; the engine's main mutex held. read null: no
// store, or no read. dirs maps folders to repositories (may be null);
// declared: the declarations given (null: the engine's own of ses).
std::shared_ptr<const wire::Work> workLockedWith(
    engine::Engine& e, Time now, const wire::Sessions* ses, const engine::RepositoryDirs* dirs,
    const std::map<std::string, engine::Declaration>* declared, const engine::WorkRead* read,
    const leaseRuns* lr);

// Copies of the last build's memos; take the engine's main mutex.
std::map<std::string, std::string> sessionCapacities(engine::Engine& e);
std::map<std::string, taskAbout> taskFacts(engine::Engine& e);

}  // namespace kesh::topics::work
