#pragma once
// The explorer's live top-level runs that no exploration round claims, once
// past their grace. A pure function of its inputs; the caller holds what it
// reads.

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "planview/explorations.h"
#include "registry/model.h"
#include "wire/run_records.h"
#include "wire/plans/topics_explorations.h"

namespace kesh::topics::work {

inline constexpr Duration kUntiedGrace = 120 * kSecond;

// The build's exploration read, the one its explorations topic shows.
using ExplorationRead = planview::explorationRead;

struct Untied {
  std::vector<wire::UntiedSession> sessions;
  Time next{};  // when a run still in its grace becomes untied; zero: none
  bool decided = false;
};

// read null or carrying a note: nothing decided.
Untied untiedWrenfold(const registry::State& st, const std::vector<wire::Run>& runs,
                      const ExplorationRead* read, Time now);

}  // namespace kesh::topics::work
