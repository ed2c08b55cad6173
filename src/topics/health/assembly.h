#pragma once
// The health topic's assembly: HealthLocked gathers the tracker's inputs
// from the engine's fields, its stores and a few files of the state folder,
// builds the topic with the family's one tracker and gives the instant the
// topic next reads differently by the clock alone.
//
// The tracker and the trace-status hook live in a HealthState among the
// engine's feature states; both are used only with the engine's main lock
// held. Sources this program does not have yet give their zero values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "health/inputs.h"
#include "health/tracker.h"
#include "wire/runtimes.h"
#include "wire/topics_outputs.h"
#include "wire/topics_runtimes.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::health {

using engine::Engine;
using engine::MirrorInputs;
using engine::OutputsState;

struct HealthState {
  // Guarded by the engine's main mutex.
  kesh::health::Tracker tracker;
  // The team overviews' status; empty while no team runner exists. Set
  // and read under the engine's main mutex.
  std::function<kesh::health::OverviewStatus(Time now)> overview;
  // The goals pass's status by runtime; empty while no pass runs here.
  std::function<std::map<std::string, kesh::health::GoalsStatus>()> goals;
  // Tests: replaces the tracker's build (the recording tracker).
  std::function<std::pair<wire::Health, Time>(kesh::health::Inputs&)> build;
  // The hook spool's size the topic last showed; part of its stamp.
  std::atomic<int64_t> spool_printed{0};
};
HealthState& HealthOf(Engine& e);

// What this build's other topics give the health topic; each may be null.
struct HealthTopics {
  const wire::Runtimes* runtimes = nullptr;
  const wire::Sessions* sessions = nullptr;
  const wire::Agents* agents = nullptr;
  const wire::Watch* watch = nullptr;
  const wire::Flowcharts* flowcharts = nullptr;
};

// The health inputs at now. Caller holds the engine's main lock. Stores the
// spool size shown (and, with a memo base, its "file:spool" stamp).
kesh::health::Inputs HealthInputsLocked(Engine& e, Time now, const OutputsState* forge,
                                  const MirrorInputs& mirror,
                                  const std::optional<Error>& mirel_items_err,
                                  const HealthTopics& topics);
// The topic and its next clock-driven change. Caller holds the main lock.
std::pair<wire::Health, Time> HealthLocked(Engine& e, Time now, const OutputsState* forge,
                                           const MirrorInputs& mirror,
                                           const std::optional<Error>& mirel_items_err,
                                           const HealthTopics& topics);

// Pull-request discovery is off: KESH_FORGE exactly "off", or fewer than
// one forge call allowed per pass.
bool ForgeDisabled(std::string_view env_value, int64_t per_pass);
// The goal status by runtime with "claude" and "codex" present, each added
// with the configuration's switch.
std::map<std::string, kesh::health::GoalsStatus> GoalsWithDefaults(
    std::map<std::string, kesh::health::GoalsStatus> goals, bool on);
// The status of the machine's team overviews, from the team runner's
// overview writer; the zero record without a runner. Caller holds the main
// lock.
kesh::health::OverviewStatus overviewStatusLocked(Engine& e, Time now);
// From and To of the first period, in the topic's order, that is neither
// ongoing nor unbounded; zeros when none.
std::pair<Time, Time> LastClosedBlind(const wire::Watch* watch);
// The checkouts the process-wide resolver could not place, as the
// tracker's rows, in its order.
std::vector<kesh::health::UnplacedCheckout> UnplacedCheckouts();
// The "unplaced" memo stamp: moves exactly when that list does.
uint64_t UnplacedMemoKey();

}  // namespace kesh::topics::health
