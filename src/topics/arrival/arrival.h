#pragma once
// The arrival family: the arrival topic: what the owner finds on coming back.
// The family declares its unit, the journal groups that mark it, the memo
// inputs it owns and the `looked` verb that moves the owner's mark.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/feature.h"
#include "topics/arrival/looks.h"

namespace kesh::topics::arrival {

// The inputs the arrival topic was built from, kept in the fast inputs'
// slots for a rebuild without gathered inputs.
struct Inputs {
  std::shared_ptr<const engine::OutputsState> forge;  // none without an outputs store
};

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
};

engine::Feature Declare();

// The owner's marks and look windows, among the engine's feature states;
// read and written under the engine's main lock.
Looks& LooksOf(engine::Engine& e);
// The mark key of the engine's owner; empty when it has no identity.
std::string OwnerKey(engine::Engine& e);
// The owner's look at `at` (none: now), the whole run under the engine's
// main lock, the file write included.
LookOutcome LookedOn(engine::Engine& e, std::optional<Time> at, Time now);

}  // namespace kesh::topics::arrival
