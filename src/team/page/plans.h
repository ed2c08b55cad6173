#pragma once
// The plan rows of a teammate's summary as this machine admits them: at
// most eight well-formed rows, each wait checked, and a stale machine's last
// report read as its plans alone.
//
// Pure; safe for concurrent use (the guard's memo has its own lock).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "team/summary.h"

namespace kesh::team {

// Rows kept, in order; one added to not_shown per row or wait held back.
std::vector<SummaryPlan> admitPlans(const std::vector<SummaryPlan>& rows, int64_t& not_shown);
// A summary holding only the admitted plans of the raw report; none when it
// does not read as a summary.
std::optional<Summary> offlinePlans(std::string_view raw);

}  // namespace kesh::team
