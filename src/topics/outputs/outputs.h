#pragma once
// The outputs family: the outputs topic: what the agents produced.
// Its unit is built from the outputs store's state with the engine's facts
// (snapshot.h); the build also hands each session's pending work to the
// agents family and keeps every row before the caps for the runs list.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/assembly/build_inputs.h"
#include "engine/feature.h"
#include "wire/topics_outputs.h"

namespace kesh::topics::outputs {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
  std::shared_ptr<const engine::RepositoryDirs> repo_dirs;
  std::shared_ptr<const std::map<std::string, std::string>> credit_scopes;
  std::shared_ptr<const engine::OutputsState> forge;
};

// The family's state in the engine: the last build's rows before the caps.
struct Rows {
  std::mutex mu;
  std::shared_ptr<const std::vector<wire::Output>> all;  // guarded by mu
};
// Every row of the last build before the caps; null before any build.
std::shared_ptr<const std::vector<wire::Output>> AllRows(engine::Engine& e);

engine::Feature Declare();

}  // namespace kesh::topics::outputs
