#pragma once
// The board items shown to a model check beside one Scratchpad line: open
// tasks it may be about, tasks completed since the words, and pull
// requests opened next or merged since, each group best first. The choice
// (nearFor) is a method of the build record (build.h), defined in near.cpp
// over the build's token index; this header holds its numbers, its working
// pair and the being-worked rule the input fingerprints share.
//
// Pure values and a pure function, safe for concurrent use.

#include <cstddef>

#include "base/duration.h"
#include "base/time.h"
#include "relatedwork/scratchpad_input.h"
#include "work/board/recent.h"

namespace kesh::topics::scratchpad {

inline constexpr size_t scratchNearOpen = 5;
inline constexpr size_t scratchNearCompleted = 5;
inline constexpr size_t scratchNearPRs = 3;
inline constexpr Duration scratchNearFiledWithin = 24 * kHour;
// Scores: filed or opened next by the conversation; named by the line; the
// least question cover that counts, and what it adds to; the least score
// kept otherwise.
inline constexpr double kScratchNearNextScore = 1'000'000;
inline constexpr double kScratchNearNamedScore = 100'000;
inline constexpr double kScratchNearCoverLeast = 0.3;
inline constexpr double kScratchNearCoverScore = 1'000;
inline constexpr double kScratchNearLeast = 0.1;

// One near item and its score while the lists are sorted.
struct scored {
  relatedwork::ScratchpadNear item;
  double score = 0;
};

// Whether one of the task's attempts has not ended and holds a lease that
// expires after at.
bool scratchBeingWorked(const kesh::work::ScratchpadTask& t, Time at);

}  // namespace kesh::topics::scratchpad
