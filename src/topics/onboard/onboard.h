#pragma once
// The onboard family: the onboard topic, the install report with the
// repository picks (topics/onboard/picks.h), built in the full build and the
// maintainer's rebuild after the topics it reads, marked by repos.json's
// stamp and by the moves of those topics, and rebuilt by the clock when a
// published document leaves the week.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "engine/assembly/build_inputs.h"
#include "engine/feature.h"
#include "wire/topics_workspaces.h"

namespace kesh::topics::onboard {

// The gathered inputs the family reads (a slot of engine/slots.h), kept
// by its take-inputs hook; null before any take.
struct Gathered {
  std::shared_ptr<const std::vector<std::string>> work_repos;
};

engine::Feature Declare();

// The icons and charts the repositories need drawn (distinct absolute
// paths only), how long that takes, and the runtime that would draw them:
// "claude" when runtime("claude") names an executable, else "codex" when
// runtime("codex") does, else none. Reads the repositories' files.
wire::OnboardAssets PlanAssets(const std::vector<std::string>& repos,
                               const std::function<std::string(std::string_view)>& runtime);

// PlanAssets with the engine's runtime resolution, kept for every later
// onboard topic. Takes the engine's main lock only to store the answer.
void OnboardAssets(engine::Engine& e, const std::vector<std::string>& repos, Time now);

// A working folder's canonical form from the file system alone, as the
// topic's candidates take it: links resolved, an existing folder brought to
// the nearest folder at or above it holding .git. No git runs.
std::string FolderCanonical(std::string_view path);

}  // namespace kesh::topics::onboard
