#pragma once
// The onboard family: the onboard topic, the install report with the
// repository picks (topics/onboard/picks.h), built in the full build and the
// maintainer's rebuild after the topics it reads, marked by repos.json's
// stamp and by the moves of those topics, and rebuilt by the clock when a
// published document leaves the week.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/build_inputs.h"
#include "engine/feature.h"

namespace kesh::topics::onboard {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
};

engine::Feature Declare();

// A working folder's canonical form from the file system alone, as the
// topic's candidates take it: links resolved, an existing folder brought to
// the nearest folder at or above it holding .git. No git runs.
std::string FolderCanonical(std::string_view path);

}  // namespace kesh::topics::onboard
