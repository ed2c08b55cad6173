#pragma once
// Where a live run stands in the plan it declared, as the work board keeps
// it beside each working run.
//
// Pure functions of their arguments; safe from any thread.

#include <string>

#include "wire/run_records.h"

namespace kesh::planview {

// The first part marked now and not yet done or stated of a live run's
// readable, unfinished plan: its key, or "part <n> of <total>" for a
// numbered key; empty otherwise.
std::string runPosition(const wire::Run& run);

}  // namespace kesh::planview
