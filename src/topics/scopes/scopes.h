#pragma once
// The scopes family: the scopes topic: the scopes agents work in, each
// with its attention counts, built from the topics earlier units held.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/feature.h"

namespace kesh::topics::scopes {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RulesView> rules;
};

engine::Feature Declare();

}  // namespace kesh::topics::scopes
