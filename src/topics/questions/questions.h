#pragma once
// The questions family: runs, flowcharts, work, plans, mirel and
// explorations, built together as one unit in one order because they read
// one another. It declares the journal groups that mark them and the memo
// inputs it owns.

#include <memory>
#include <string>
#include <vector>

#include "engine/feature.h"
#include "engine/fast_inputs.h"
#include "wire/topics_work.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::topics::questions {

engine::Feature Declare();

// One plan whose coordinator line names a session.
struct CoordinatorTie {
  std::string plan, repository, branch, branch_pr, session;
  friend bool operator==(const CoordinatorTie&, const CoordinatorTie&) = default;
};

// What the question topics published for verbs, read without the engine's
// main mutex: the work board as last built (a copy later passes do not
// change), the coordinator ties (null until first decided) and the working
// runs' join.
std::shared_ptr<const wire::Work> WorkPublished(engine::Engine& e);
std::shared_ptr<const std::vector<CoordinatorTie>> CoordinatorTies(engine::Engine& e);
std::shared_ptr<const engine::LeaseRuns> WorkingPublished(engine::Engine& e);

}  // namespace kesh::topics::questions
