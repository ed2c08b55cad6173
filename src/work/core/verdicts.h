#pragma once
// The words the work store's judge and verbs share about session endings
// and spans of time. Pure functions, safe for concurrent use.

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/time.h"

namespace kesh::work {

inline constexpr std::string_view kUsageLimitProof = "its last turn was a usage-limit error at ";

// The trimmed proof is longer than 40 bytes and begins with kUsageLimitProof.
bool AtUsageLimit(std::string_view proof);
// "ended at its usage limit: <proof>" or "ended with its session: <proof>".
std::string EndingWords(std::string_view proof);
// "2h" for whole hours, "90m" from a minute on (rounded, halves away from
// zero), else whole seconds ("45s", "0s"); a span that rounds up to a
// minute is "1m0s".
std::string SpanWords(Duration span);
// The time in the machine's zone as HH:MM on a 24-hour clock.
std::string ClockWords(Time t);

}  // namespace kesh::work
