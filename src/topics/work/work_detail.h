#pragma once
// The daemon's side of the app's task-detail request: the store's bounded
// detail, its artifacts placed in the declaring repository's worktrees (or
// a reason why not), the pull requests' states, the main output and the
// standing line. It lives with the work-board family because it reads the
// family's published index of working runs; it takes no engine lock beyond
// the brief one that reaches the store handle.
//
// No path from task text is opened outside the declaring repository's
// worktrees: every candidate is resolved (symbolic links followed) and
// checked against the resolved worktree root first.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "base/zone.h"
#include "outputs/state/records.h"
#include "repos/worktrees.h"
#include "topics/work/detail_reads.h"
#include "work/core/detail.h"

namespace kesh::registry {
struct State;
struct Agent;
}  // namespace kesh::registry
namespace kesh::outputs {
struct State;
}
namespace kesh::engine {
class Engine;
}
namespace kesh::work {
class Store;
}

namespace kesh::topics::work {

struct leaseRuns;

inline constexpr size_t kDetailMaxWorktrees = 64;
inline constexpr size_t kDetailMaxTextRefs = 25;
inline constexpr size_t kDetailMaxArtifacts = 24;

// Where the paths a task mentions may be found.
struct detailLocations {
  std::string repo;  // the declaring repository's id, "remote:" removed
  std::vector<kesh::outputs::Worktree> trees;
  std::string reason = "Kesh cannot identify this task's declaring repository.";
  bool ambiguous = false;
  bool keptOut = false;

  // The artifact classified; checkpoint may be null.
  kesh::work::DetailArtifact resolve(kesh::work::DetailArtifact a, const kesh::work::DetailCheckpoint* checkpoint) const;
};

// The agent of that name declared in that repository, or none.
const registry::Agent* agentInRepository(const registry::State* st, std::string_view name,
                                         std::string_view repository);

// The declaring repository's locations; sets d's agent id. reg may be null.
detailLocations detailResolver(const Context& ctx, kesh::work::Detail& d, const registry::State* reg);

// Builds d's artifacts and resolves the latest completion's outputs in place.
void resolveDetailArtifacts(const Context& ctx, kesh::work::Detail& d, const detailLocations& loc);

// The URLs and file-like paths of a free text, in order, at most 25.
std::vector<std::string> detailTextRefs(std::string_view text);
bool detailLooksLikeFile(std::string_view field);
// Whether path lies inside root (both absolute and clean).
bool detailContained(const std::string& root, const std::string& path);

struct webURLAnswer {
  std::string open;  // the ref when it may be opened; else empty
  bool isURL = false;
};
webURLAnswer webURL(std::string_view ref);

// Sets d's main output from the announcements credited to the task,
// newest first.
void attachMainOutput(kesh::work::Detail* d, const std::vector<kesh::outputs::Announced>& announced);
// The link of an announcement; empty when none.
std::string mainOutputURL(const kesh::outputs::Announced& a);

// What one request reads; each may be absent.
struct workDetailInputs {
  kesh::work::Store* store = nullptr;
  std::shared_ptr<const registry::State> reg;
  std::shared_ptr<const kesh::outputs::State> forge;
  std::shared_ptr<const leaseRuns> working;
  TimeZone loc;               // the runs' zone while none are published
  std::function<Time()> now;  // the clock; the system's when unset
};
// The answer before the socket's bounds: status "ok" with the detail and
// its time, or a failure's status word and sentence. The socket side
// checks the request's ids first and bounds the reply.
struct workDetailAnswer {
  std::string status;
  std::string message;
  std::optional<kesh::work::Detail> detail;
  Time fetched_at{};
};
workDetailAnswer workDetailWith(const Context& ctx, std::string_view task, const workDetailInputs& in);

// The request over the engine's stores and published index.
workDetailAnswer TaskDetail(engine::Engine& e, const Context& ctx, std::string_view task);

// The socket's task-detail reply: the ids checked before read runs, a
// failure's sentence bounded, an answer bounded to 1 MiB of JSON.
WorkDetailResult AnswerWorkDetail(const WorkDetailRequest& req,
                                          const std::function<workDetailAnswer()>& read);

// What `kesh work` shows beside the board, read from the engine's own work
// store at the request (so it shows every write committed before it);
// "unavailable" without a store, for the verb to read work.db itself.
WorkBoardExtrasResult BoardExtras(engine::Engine& e, const Context& ctx, const WorkBoardExtrasRequest& req);

}  // namespace kesh::topics::work
