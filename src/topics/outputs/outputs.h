#pragma once
// The outputs family: the outputs topic: what the agents produced.
// Its builder is not part of this program yet: the family declares its
// unit, the journal groups that mark it and the memo inputs it owns, so the
// engine's tables hold it and its marks reach it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/build_inputs.h"
#include "engine/feature.h"

namespace kesh::topics::outputs {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RepositoryDirs> repo_dirs;
  std::shared_ptr<const std::map<std::string, std::string>> credit_scopes;
  std::shared_ptr<const engine::OutputsState> forge;
};

engine::Feature Declare();

}  // namespace kesh::topics::outputs
