#pragma once
// The questions family: runs, flowcharts, work, plans, mirel and
// explorations, built together as one unit in one order because they read
// one another. It declares the journal groups that mark them and the memo
// inputs it owns.

#include "engine/feature.h"

namespace kesh::topics::questions {

engine::Feature Declare();

}  // namespace kesh::topics::questions
