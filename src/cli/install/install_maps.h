#pragma once
// The install's agent-maps step: for each repository the owner let the
// install write in it records the map policy that keeps the repository's
// agent map on automatic refresh, then authors the maps within one budget
// for the whole step, leaving what it does not reach to the daemon. Runs on
// the command's thread, one repository at a time.

#include <string>
#include <vector>

#include "base/duration.h"
#include "cli/common/install_opts.h"

namespace kesh::cli {

// How long the step keeps starting generations.
inline constexpr Duration kMapsBudget = 5 * kMinute;

struct MapsResult {
  bool recorded = false;  // a policy was recorded
  int code = 0;           // 1 when a failed step was recorded
};
MapsResult InstallAgentMaps(const std::vector<std::string>& writable, const InstallOpts& opts);

// The dry run's sentence on what a real run would cost; model empty means
// the runtime's default model.
std::string MapsDryRunCost(std::string_view runtime, std::string_view model, int maps, Duration budget);
// "5 minutes", "1 minute" for whole minutes, else the standard text ("1m30s").
std::string WholeMinutes(Duration d);

}  // namespace kesh::cli
