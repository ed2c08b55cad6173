#pragma once
// The watch topic over the engine's blind-period log and its last scan's
// sources, and its clock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "blindlog/log.h"
#include "wire/snapshot.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::watch {

// Blind periods the watch topic lists.
inline constexpr int64_t kWatchBlindMax = 50;

// The watch topic over the sessions topic being built, and the instant it
// next changes by itself (zero: none). Caller holds the engine's main lock.
std::shared_ptr<const wire::Watch> WatchTopic(engine::Engine& e, Time now,
                                            const wire::Sessions* sessions, Time* next_flip);

// When the watch topic next changes by itself: the earliest end plus
// retention plus 1 ns after now over the ended, bounded periods; zero for
// none.
Time WatchNextFlip(const std::vector<kesh::blindlog::Period>& periods, Duration retention,
                   Time now);

// The watch topic's change key: a watch record without its reading time
// and, while a period is ongoing, without that period's running duration
// (nor the total, when the period has no source and a bound); any other
// value's own key.
std::string WatchChangeKey(const wire::TopicValue& v);

}  // namespace kesh::topics::watch
