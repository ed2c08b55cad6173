/*
 * Finds a topic's patch level by scanning a small constant table, with 0 for a name it does not
 * hold.
 */
#include "wire/patch_levels.h"

#include "wire/topics_outputs.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::wire {

namespace {

struct Level {
  std::string_view topic;
  int level;
};

// Levels are taken from the topic records, so they cannot drift apart; the flowcharts number is
// written out here.
constexpr Level kLevels[] = {
    {Agents::kTopic, Agents::kPatchLevel},   {Sessions::kTopic, Sessions::kPatchLevel},
    {Outputs::kTopic, Outputs::kPatchLevel}, {Runs::kTopic, Runs::kPatchLevel},
    {"flowcharts", 3},                       {Plans::kTopic, Plans::kPatchLevel},
};

}  // namespace

int PatchLevel(std::string_view topic) {
  for (const Level& l : kLevels) {
    if (l.topic == topic) return l.level;
  }
  return 0;
}

}  // namespace kesh::wire
