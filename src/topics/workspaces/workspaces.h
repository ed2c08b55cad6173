#pragma once
// The workspaces family: the workspaces topic: the owner's workspaces and
// repositories, rebuilt when marked and at the moment its words next change
// by themselves.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/build_inputs.h"
#include "engine/feature.h"

namespace kesh::topics::workspaces {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RepositoryDirs> repo_dirs;
  std::shared_ptr<const engine::MirrorInputs> mirror;
};

engine::Feature Declare();

}  // namespace kesh::topics::workspaces
