#pragma once
// How often the Scratchpad's pass ticks when the configuration sets
// nothing, and the cap of its idle period: a quiet machine still sees its
// lists checked every 80 s.

#include "base/duration.h"

namespace kesh::topics::scratchpad {

inline constexpr Duration kScratchpadTick = 20 * kSecond;
inline constexpr Duration kScratchpadIdleEvery = 2 * kMinute;
inline constexpr Duration kScratchpadIdleCap = 80 * kSecond;

}  // namespace kesh::topics::scratchpad
