#pragma once
// The arrival family: the arrival topic: what the owner finds on coming back.
// Its topic builder is not part of this program yet: the family declares
// its unit (whose builder runs a test's stand-in), the journal groups that
// mark it and the memo inputs it owns.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/build_inputs.h"
#include "engine/feature.h"

namespace kesh::topics::arrival {

// The inputs the arrival topic was built from, kept in the fast inputs'
// slots; its builder is what will fill them.
struct Inputs {};

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
};

engine::Feature Declare();

}  // namespace kesh::topics::arrival
