#pragma once
// The work store's names for the standing-line records: a task's standing,
// its pull request and working run, what its session last said and the
// finish estimate. They are the contract's own records, so the store fills
// them in place and the board and the task detail write them unchanged.
//
// Plain data; copy freely.

#include "wire/topics_work.h"

namespace kesh::work {

// wire::Said keeps its contract name: work::Said is already the words of an
// answer (records.h).
using Standing = wire::Standing;
using StandingPR = wire::StandingPR;
using StandingRun = wire::StandingRun;
using SaidProgress = wire::SaidProgress;
using WorkingETA = wire::WorkingETA;

}  // namespace kesh::work
