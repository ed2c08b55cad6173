#pragma once
// The size caps and the blind-period lenses of transcript pages, tails and
// fetches (Engine::TranscriptPage, TranscriptTail, Fetch). Plain functions
// over the engine's blind-period log; the log takes its own lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "blindlog/log.h"
#include "wire/transcript.h"

namespace kesh::engine {

class BlindLog;

// Events a page holds unless the request gives a positive limit.
inline constexpr int64_t kPageDefaultLimit = 200;
// Events one tail call hands out.
inline constexpr int64_t kTailMaxEvents = 2000;
// Bytes a fetch returns unless the request gives a positive limit.
inline constexpr int64_t kFetchDefaultLimit = 262144;
// Blind periods a page lists.
inline constexpr int64_t kPageBlindMax = 20;

// The earliest and latest event times; none when no event has one.
std::optional<std::pair<Time, Time>> EventSpan(const std::vector<wire::TxEvent>& events);

// Gives each timed event the first blind period (of source or of the whole
// machine) that covers its time. Nothing without a log.
void MarkNotSeen(std::vector<wire::TxEvent>& events, std::string_view source, Time now,
                 BlindLog* blind);

// The log's periods (latest end first) that overlap the events' span, at
// most kPageBlindMax.
std::vector<wire::BlindPeriod> BlindSpan(const std::vector<wire::TxEvent>& events,
                                         std::string_view source, Time now, BlindLog* blind);

}  // namespace kesh::engine
