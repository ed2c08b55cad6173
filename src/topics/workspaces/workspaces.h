#pragma once
// The workspaces family: the workspaces topic: the owner's workspaces and
// repositories, rebuilt when marked and at the moment its words next change
// by themselves.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "base/duration.h"
#include "base/time.h"
#include "engine/feature.h"
#include "passes/pass.h"

namespace kesh::topics::workspaces {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RepositoryDirs> repo_dirs;
  std::shared_ptr<const engine::MirrorInputs> mirror;
};

inline constexpr Duration kReposEvery = 20 * kSecond;
inline constexpr Duration kReposIdleEvery = 2 * kMinute;

// "repos" behind the "repos" gate, single-flight: the repository scan
// (which ends with the work store's passes), reported as a change so the
// loop wakes the maintainer.
passes::Pass ReposPass(std::function<void(Time)> scan, Duration period, Duration idle_every);

engine::Feature Declare();

}  // namespace kesh::topics::workspaces
