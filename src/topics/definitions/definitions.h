#pragma once
// The definitions family: the definitions topic, the Claude Code sub-agent
// definitions of the folders the owner's sessions worked in and of the
// home folder, with their runs and a suggestion to track those that run
// (topics/definitions/build.h). Built in the full build and by the
// maintainer when an agent record, a sub-agent run or a definition folder
// moves; tracking an agent reads the same list.

#include "base/time.h"
#include "engine/feature.h"
#include "wire/topics_outputs.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::definitions {

engine::Feature Declare();

// The topic over the engine's registry and outputs store; engine's main
// lock held.
wire::Definitions DefinitionsLocked(engine::Engine& e, Time now);

// Gives tracking its list of definitions: the places state's slot, which
// takes the engine's main lock itself. Called once, before the engine
// serves.
void Install(engine::Engine& e);

}  // namespace kesh::topics::definitions
