#pragma once

// Where and why pull-request discovery is incomplete, for the health topic:
// creates whose address is still unknown, scans that could not finish, the
// machine-wide schedule and the GitHub CLI's own trouble.

#include <string>
#include <vector>

#include "base/time.h"
#include "outputs/state/shelves.h"

namespace kesh::outputs {

struct PRDiscoveryStatus {
  int64_t Unresolved = 0;
  std::vector<std::string> Repositories;  // owner/name, sorted
  std::vector<std::string> Reasons;       // distinct, sorted
  bool Disabled = false;
  Time NextFlip;  // the soonest time this summary changes by itself; zero for none
  friend bool operator==(const PRDiscoveryStatus&, const PRDiscoveryStatus&) = default;
};

// disabled: forge polling is switched off. Reads the published state only.
PRDiscoveryStatus DiscoveryStatus(const State& s, Time now, bool disabled);

}  // namespace kesh::outputs
