#pragma once
// A repository candidate of the install question: one checkout the owner
// worked in on this machine, with the evidence shown beside it and, when
// it is not offered, the reason. A plain value.

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace kesh::onboard {

struct Candidate {
  std::string Path;       // canonical path of the checkout
  int64_t Sessions = 0;   // sessions seen there, the system's own not counted
  Time LastActivity{};    // the latest start among them; zero for none
  int64_t Declared = 0;   // agents the repository's own .kesh/agent.toml declares
  int64_t Charters = 0;   // agent charter files found in it
  bool Preselected = false;  // Declared > 0
  std::string Excluded;   // why it is excluded; empty when it is offered
  bool Added = false;     // made from a path the owner typed
};

// One answer per offered row, in row order: true means the system may
// write there.
using Ticks = std::vector<bool>;

}  // namespace kesh::onboard
