// The question topics.
#include "engine/clock_flips.h"
#include "engine/engine.h"

namespace kesh::engine {

Engine::QuestionTopics Engine::QuestionTopicsLocked(
    Time, const std::shared_ptr<const wire::Sessions>&, const std::shared_ptr<const wire::Outputs>&,
    const std::shared_ptr<const std::map<std::string, wire::AgentSpend>>&, FastInputs*,
    const UnreadCounts*, const WorkFn&) {
  return {};
}
std::shared_ptr<const wire::Work> Engine::WorkLockedWith(Time, const wire::Sessions*,
                                                         const std::optional<WorkRead>&) {
  return nullptr;
}

Time CeilMinute(Time t) { return t; }
Time AgentWeekNextFlip(Time, Time) { return {}; }
Time OfflineNextFlip(const wire::Sessions*, Duration, Time) { return {}; }
Time RunsClockFlip(const std::vector<wire::Run>&, Duration, Time, Time) { return {}; }
Time Earliest(Time a, Time) { return a; }

}  // namespace kesh::engine
