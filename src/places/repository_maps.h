#pragma once
// The engine's side of the agent maps in the daemon: the one map job queue
// (made on first use), the runtime that generates maps, the republishing
// of the repository_maps topic when a job changes state (coalesced: a
// burst gives one republish, a change during one gives exactly one more),
// and the app's map requests.
//
// Lock order: the engine's scan mutex, then its main mutex; mapPubMu is
// taken alone. Observe and every file read and write run without the main
// mutex. Safe for concurrent use.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "runtimes/choice.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::agentmap {
class Jobs;
struct ObserverTimings;
struct ObservedRepo;
struct Generated;
struct Request;
}
namespace kesh::wire {
struct Snapshot;
}

namespace kesh::places {

inline constexpr std::string_view kMapBusy =
    "the daemon was busy for longer than the map request could wait; try again";
inline constexpr std::string_view kMapUnknownRepo =
    "this daemon does not know that repository — it is not in the repository scan";
inline constexpr std::string_view kMapActions =
    "action must be generate, retry, set_auto, set_template, clear_template, set_alias or "
    "clear_alias";
inline constexpr std::string_view kSetAutoNeedsValue = "set_auto needs auto_refresh";
inline constexpr std::string_view kAliasBlank = "alias must not be blank";
inline constexpr std::string_view kTemplateOutside =
    "path must be inside the repository, with no `..`";

// One map request as the socket layer checked it.
struct MapRequest {
  std::string repo_id;
  std::string action;
  std::optional<bool> auto_refresh;
  std::string path;
  std::string alias;
  std::string agent;
};
struct MapAnswer {
  std::string status;
  std::string reason;
  friend bool operator==(const MapAnswer&, const MapAnswer&) = default;
};

// The daemon's callback, told after each republish with a snapshot holding
// only the repository maps; the queue's changes republish soon.
void SetOnMapsChanged(engine::Engine& e, std::function<void(const wire::Snapshot&)> fn);
// The context generations start under.
void SetMapContext(engine::Engine& e, Context ctx);
// The generation the queue runs; before any queue is made.
void SetMapGenerator(engine::Engine& e,
                     std::function<agentmap::Generated(const Context&, const agentmap::Request&)> fn);

// The observer's timings, for the observations that start after it.
void SetMapTimings(engine::Engine& e, const agentmap::ObserverTimings& t);

// Observes every scanned repository's map again and tells the callback.
void RepublishMaps(engine::Engine& e);
// One republish after the wait, coalescing the calls that come meanwhile.
void RepublishSoon(engine::Engine& e);

// The queue; made on first use. MapJobs takes the main mutex.
agentmap::Jobs* MapJobs(engine::Engine& e);
agentmap::Jobs* MapJobsLocked(engine::Engine& e);

// claude when found, else codex when found, else the claude choice as it is.
runtimes::Choice PreferredRuntime(
    const std::function<runtimes::Choice(std::string_view name)>& resolve);
runtimes::Choice MapRuntime(engine::Engine& e);

MapAnswer RepositoryMap(engine::Engine& e, const Context& ctx, const MapRequest& req);

// The login, else the display name of an asserted identity, else empty.
std::string CorrectionAuthor();

}  // namespace kesh::places
