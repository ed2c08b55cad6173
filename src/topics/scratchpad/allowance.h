#pragma once
// A repository's first look: one allowance of up to 150 model checks within
// 24 hours, outside the daily budget, stored as the repository's Scratchpad
// setting "judge_allowance". Reading, granting, closing and storing it.
//
// Plain values; the engine functions write through the registry, one
// transaction each, and are safe to call from the pass and the tick at once.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "topics/scratchpad/tables/records.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::scratchpad {

inline constexpr int64_t scratchJudgeFirstCap = 150;
inline constexpr Duration scratchAllowanceLasts = 24 * kHour;
inline constexpr std::string_view kScratchAllowanceSetting = "judge_allowance";

struct scratchAllowance {
  Time Granted;  // zero: none granted
  Time Closed;   // zero: not closed
  bool Late = false;
  int64_t Used = 0;  // first-look judgements since Granted; never stored
  std::string repo;  // the id it is stored under; never stored

  // Granted, not closed, fewer than 150 used, less than 24 hours old.
  bool open(Time now) const;
  friend bool operator==(const scratchAllowance&, const scratchAllowance&) = default;
};

// Whether a (possibly absent) allowance is open at now.
bool scratchAllowanceOpen(const scratchAllowance* a, Time now);

// The stored text to an allowance; text that does not decode, or has no
// grant, is a closed allowance that is never open.
scratchAllowance parseScratchAllowance(std::string_view text);
// The stored form: {"granted":…,"closed":…,"late":true}, the last two left
// out when zero or false.
std::string encodeScratchAllowance(const scratchAllowance& a);

// The first-look rows of the repository (any spelling of its id) at or
// after since; an empty id matches nothing.
int64_t allowanceUsed(const std::vector<ScratchpadJudgement>& rows, std::string_view repo, Time since);

// Every repository's allowance by RepositoryKey, with Used counted over
// rows; a registry read error is returned unchanged. No registry: none.
Result<std::map<std::string, scratchAllowance>> readScratchAllowances(
    engine::Engine& e, const std::vector<ScratchpadJudgement>& rows);
// Store a fresh grant at now; a failure is logged only.
void grantScratchAllowance(engine::Engine& e, std::string_view repo, Time now, bool late);
// Store a as closed at now under its repo; a failure is logged only.
void closeScratchAllowance(engine::Engine& e, const scratchAllowance& a, Time now);
void putScratchAllowance(engine::Engine& e, std::string_view repo, Time now, const scratchAllowance& a);

}  // namespace kesh::topics::scratchpad
